#include "host/workspace_plugin.h"

#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "host/controls.h"
#include "host/file_chooser.h"
#include "lut/creative_lut.h"
#include "lut/lut_export.h"
#include "match/analysis_render.h"
#include "match/match_driver.h"
#include "pipeline/batch_render.h"
#include "pipeline/camera.h"
#include "host/presets.h"

namespace {

const mv::InputOption& inputRow(int index) {
  return mv::kInputOptions[mv::clampMenuIndex(index, static_cast<int>(mv::kInputOptions.size()))];
}

void readRGB(const OFX::RGBParam* p, double t, float out[3]) {
  double r, g, b;
  p->getValueAtTime(t, r, g, b);
  out[0] = static_cast<float>(r);
  out[1] = static_cast<float>(g);
  out[2] = static_cast<float>(b);
}

float readF(const OFX::DoubleParam* p, double t) { return static_cast<float>(p->getValueAtTime(t)); }

// The colour settings of a picture in the encoding of input row `encoding`, shown
// through this instance's output encoding and view.
mv::ColorConfig colorConfig(int encoding, int outputEncoding, int view) {
  const mv::InputOption& in = inputRow(encoding);
  mv::ColorConfig c;
  c.input = static_cast<int>(in.input);
  c.cineGamut = in.cine;
  c.outputRec709 = outputEncoding == 1;
  c.view = mv::clampMenuIndex(view, 3);
  return c;
}

// The handle of a control of the table, fetched as its kind; null for groups and
// buttons, which the instance never reads.
OFX::Param* fetchControl(OFX::ImageEffect& fx, const mv::Control& c) {
  switch (c.kind) {
    case mv::ControlKind::Number:
      return fx.fetchDoubleParam(c.name);
    case mv::ControlKind::Integer:
      return fx.fetchIntParam(c.name);
    case mv::ControlKind::Choice:
      return fx.fetchChoiceParam(c.name);
    case mv::ControlKind::Toggle:
      return fx.fetchBooleanParam(c.name);
    case mv::ControlKind::Color:
      return fx.fetchRGBParam(c.name);
    case mv::ControlKind::Text:
      return fx.fetchStringParam(c.name);
    case mv::ControlKind::Group:
    case mv::ControlKind::Button:
      break;
  }
  return nullptr;
}

}  // namespace

template <class P>
P* WorkspacePlugin::control(const char* name) {
  const mv::Control* row = mv::findControl(name);
  P* p = row ? dynamic_cast<P*>(fetchControl(*this, *row)) : nullptr;
  if (!p) throw std::logic_error(std::string("no control ") + name + " of that kind in the control table");
  return p;
}

WorkspacePlugin::WorkspacePlugin(OfxImageEffectHandle handle)
    : OFX::ImageEffect(handle), outputClip_(fetchClip("Output")), sourceClip_(fetchClip("Source")) {
  for (const mv::Control& c : mv::controlTable()) {
    if (!c.hasValue()) continue;
    OFX::Param* p = fetchControl(*this, c);
    if (c.plain()) plain_.push_back({&c, p});
  }
  // Fetched above already: these hand back the same handles.
  inputEncoding_ = control<OFX::ChoiceParam>("inputEncoding");
  outputEncoding_ = control<OFX::ChoiceParam>("outputEncoding");
  viewTransform_ = control<OFX::ChoiceParam>("viewTransform");
  referenceEncoding_ = control<OFX::ChoiceParam>("referenceEncoding");
  referenceView_ = control<OFX::ChoiceParam>("referenceView");
  matchMethod_ = control<OFX::ChoiceParam>("matchMethod");
  lutEncoding_ = control<OFX::ChoiceParam>("lutEncoding");
  exportType_ = control<OFX::ChoiceParam>("exportType");
  exportSize_ = control<OFX::ChoiceParam>("exportSize");
  palette_ = control<OFX::ChoiceParam>("palette");
  stockLook_ = control<OFX::ChoiceParam>("stockLook");
  grainStock_ = control<OFX::ChoiceParam>("grainStock");
  filmGate_ = control<OFX::ChoiceParam>("filmGate");
  referenceFile_ = control<OFX::StringParam>("referenceFile");
  matchStatus_ = control<OFX::StringParam>("matchStatus");
  matchProfile_ = control<OFX::StringParam>("matchProfile");
  lutFile_ = control<OFX::StringParam>("lutFile");
  lutStatus_ = control<OFX::StringParam>("lutStatus");
  matchStrength_ = control<OFX::DoubleParam>("matchStrength");
  matchLuminance_ = control<OFX::DoubleParam>("matchLuminance");
  paletteAmount_ = control<OFX::DoubleParam>("paletteAmount");
  stockLookAmount_ = control<OFX::DoubleParam>("stockLookAmount");
  grainAmount_ = control<OFX::DoubleParam>("grainAmount");
  grainSize_ = control<OFX::DoubleParam>("grainSize");
  halation_ = control<OFX::DoubleParam>("halation");
  bloom_ = control<OFX::DoubleParam>("bloom");
  gateAspect_ = control<OFX::DoubleParam>("gateAspect");
  protectSkin_ = control<OFX::BooleanParam>("protectSkin");
  animateGrain_ = control<OFX::BooleanParam>("animateGrain");
  paletteShadows_ = control<OFX::RGBParam>("paletteShadows");
  paletteMids_ = control<OFX::RGBParam>("paletteMids");
  paletteHighlights_ = control<OFX::RGBParam>("paletteHighlights");
  grainSeed_ = control<OFX::IntParam>("grainSeed");
  updateEnabled(false);
}

WorkspacePlugin::~WorkspacePlugin() = default;

bool WorkspacePlugin::parseProfile(const std::string& text, mv::PerceptualMatch& out) const {
  std::lock_guard<std::mutex> lock(profileMutex_);
  if (!profileRead_ || text != profileText_) {
    profile_ = mv::PerceptualMatch();
    profileValid_ = mv::PerceptualMatch::parse(text, profile_);
    profileText_ = text;
    profileRead_ = true;
  }
  if (profileValid_) out = profile_;  // a text without a profile leaves out as it is, as parse does
  return profileValid_;
}

mv::Settings WorkspacePlugin::gather(double t, std::string* problems) const {
  mv::Settings s;
  // The plain controls, copied as they are into their slots.
  for (const PlainControl& c : plain_) {
    const mv::Slot& slot = c.row->slot;
    switch (c.row->kind) {
      case mv::ControlKind::Number:
        *slot.number(s) = readF(static_cast<const OFX::DoubleParam*>(c.param), t);
        break;
      case mv::ControlKind::Color:
        readRGB(static_cast<const OFX::RGBParam*>(c.param), t, *slot.color(s));
        break;
      case mv::ControlKind::Choice:
        *slot.index(s) = static_cast<const OFX::ChoiceParam*>(c.param)->getValueAtTime(t);
        break;
      case mv::ControlKind::Integer:
        *slot.index(s) = static_cast<const OFX::IntParam*>(c.param)->getValueAtTime(t);
        break;
      case mv::ControlKind::Toggle:
        *slot.toggle(s) = static_cast<const OFX::BooleanParam*>(c.param)->getValueAtTime(t);
        break;
      case mv::ControlKind::Text:
      case mv::ControlKind::Button:
      case mv::ControlKind::Group:
        break;
    }
  }

  // The rest go through a conversion.
  static_cast<mv::ColorConfig&>(s) = colorConfig(inputEncoding_->getValueAtTime(t), outputEncoding_->getValueAtTime(t),
                                                 viewTransform_->getValueAtTime(t));
  s.hasMatch = parseProfile(matchProfile_->getValue(), s.match);

  const mv::PalettePreset* preset = mv::paletteForOption(palette_->getValueAtTime(t));
  s.paletteOn = preset != nullptr;
  s.paletteMono = preset && mv::paletteIsMono(*preset);

  std::string lutError;
  s.creativeLUT = mv::creativeLUT(lutFile_->getValue(), problems ? &lutError : nullptr);
  if (problems && !lutError.empty()) *problems += "the creative LUT is not used: " + lutError + ". ";
  s.lutRec709 = lutEncoding_->getValueAtTime(t) == 1;

  const int gate = filmGate_->getValueAtTime(t);
  s.gateAspect = gate < mv::kGateCustom ? mv::kGates[gate < 0 ? 0 : gate].aspect : readF(gateAspect_, t);

  // An animated seed moves on every frame; a frozen one keeps the user's seed, and
  // so does a time that is no frame (NaN or infinite, which no seed can follow).
  // The sum is formed in double so no frame time can overflow it; the pipeline
  // uses the low 24 bits of the seed, which the wrap below keeps.
  double seed = grainSeed_->getValueAtTime(t);
  if (animateGrain_->getValueAtTime(t) && std::isfinite(t)) seed += std::round(t);
  s.grainSeed = seed >= 0 ? static_cast<int>(std::fmod(seed, 2147483648.0)) : 0;

  s.referenceView = mv::clampMenuIndex(referenceView_->getValueAtTime(t), 4);
  if (s.referenceView != 0) {
    std::string referenceError;
    s.referencePreview =
        mv::referencePreview(referenceFile_->getValue(),
                             colorConfig(referenceEncoding_->getValueAtTime(t), outputEncoding_->getValueAtTime(t),
                                         viewTransform_->getValueAtTime(t)),
                             problems ? &referenceError : nullptr);
    if (problems && !referenceError.empty()) *problems += "the reference view is not shown: " + referenceError + ". ";
  }
  return s;
}

void WorkspacePlugin::reportFileProblems(const std::string& problems) {
  {
    std::lock_guard<std::mutex> lock(fileProblemsMutex_);
    if (problems == fileProblems_) return;
    fileProblems_ = problems;
  }
  if (!problems.empty())
    sendMessage(OFX::Message::eMessageWarning, "", "Morvane: " + problems + "Choose the file again or restore it.");
}

void WorkspacePlugin::updateEnabled(bool warn) {
  try {
    gateAspect_->setEnabled(filmGate_->getValueAtTime(0) == mv::kGateCustom);
    const mv::CameraInput input = inputRow(inputEncoding_->getValueAtTime(0)).input;
    const bool log = mv::isLog(input);
    viewTransform_->setEnabled(log);
    if (warn && log && viewTransform_->getValueAtTime(0) <= 0 && !mv::viewLUTFileFor(input).empty()) {
      std::string error;
      if (!mv::viewLUTFor(input, &error))
        sendMessage(OFX::Message::eMessageWarning, "",
                    "Morvane: manufacturer view LUT unavailable, using the MV shoulder instead (" + error + ").");
    }
  } catch (...) {
    // The enabled states already set stay; nothing else depends on this.
  }
}

void WorkspacePlugin::updateLUTStatus(const std::string& path) {
  if (path.empty()) {
    lutStatus_->setValue("No LUT imported.");
    return;
  }
  std::string error;
  const auto lut = mv::creativeLUT(path, &error);
  const std::string name = mv::displayName(path);
  if (lut) {
    lutStatus_->setValue(name + " - " + std::to_string(lut->size) + "-point 3D LUT");
    return;
  }
  lutStatus_->setValue("LUT not used: " + error);
  sendMessage(OFX::Message::eMessageError, "", "Morvane: could not import " + name + ": " + error);
}

namespace {

// Checks that a host frame can be matched and gives its size; false with error set
// when there is no frame, it is not float RGBA, or it is empty.
bool frameSize(const OFX::Image* image, int& width, int& height, std::string& error) {
  if (!image) {
    error = "No frame is available at the current time.";
    return false;
  }
  if (image->getPixelDepth() != OFX::eBitDepthFloat || image->getPixelComponents() != OFX::ePixelComponentRGBA) {
    error = "Only 32-bit float RGBA frames are supported.";
    return false;
  }
  const OfxRectI b = image->getBounds();
  width = b.x2 - b.x1;
  height = b.y2 - b.y1;
  if (width < 1 || height < 1) {
    error = "The frame is empty.";
    return false;
  }
  return true;
}

}  // namespace

bool WorkspacePlugin::copyImage(const OFX::Image* image, std::vector<float>& out, int& width, int& height,
                                std::string& error) {
  int w = 0, h = 0;
  if (!frameSize(image, w, h, error)) return false;
  const OfxRectI b = image->getBounds();
  const std::size_t rowFloats = static_cast<std::size_t>(w) * 4;
  out.resize(rowFloats * h);
  for (int i = 0; i < h; ++i) {
    const void* row = image->getPixelAddress(b.x1, b.y1 + i);
    if (!row) {
      error = "Could not read the frame.";
      return false;
    }
    std::memcpy(out.data() + i * rowFloats, row, rowFloats * sizeof(float));
  }
  width = w;
  height = h;
  return true;
}

void WorkspacePlugin::runMatch(double time) {
  try {
    const int output = outputEncoding_->getValueAtTime(time);
    const int view = viewTransform_->getValueAtTime(time);
    const mv::ColorConfig frameConfig = colorConfig(inputEncoding_->getValueAtTime(time), output, view);
    std::string error;
    // Both pictures are shown through the CPU path renders use: the same values as
    // the scalar kernel's, several pixels at a time.
    const mv::DisplayRenderer display = mv::chosenCpuPath().display;
    mv::AnalysisImage shot;
    {
      const std::unique_ptr<OFX::Image> image(sourceClip_->fetchImage(time));
      int width = 0, height = 0;
      if (!frameSize(image.get(), width, height, error)) throw std::runtime_error(error);
      // Rows the host lays out bottom up at one positive stride are read where they
      // are; any other layout is copied into packed rows first.
      const OfxRectI b = image->getBounds();
      const auto* first = static_cast<const char*>(image->getPixelAddress(b.x1, b.y1));
      const auto* last = static_cast<const char*>(image->getPixelAddress(b.x1, b.y2 - 1));
      const long rowBytes = image->getRowBytes();
      if (first && last && rowBytes >= static_cast<long>(width) * 16 && rowBytes % 16 == 0 &&
          last == first + rowBytes * (height - 1)) {
        shot = mv::makeAnalysisImage(reinterpret_cast<const float*>(first), width, height,
                                     static_cast<std::size_t>(rowBytes) / 4, true, frameConfig, 1600, display);
      } else {
        std::vector<float> frame;
        if (!copyImage(image.get(), frame, width, height, error)) throw std::runtime_error(error);
        shot = mv::makeAnalysisImage(frame.data(), width, height, static_cast<std::size_t>(width) * 4, true,
                                     frameConfig, 1600, display);
      }
    }

    const mv::MatchMethod chosen =
        static_cast<mv::MatchMethod>(mv::clampMenuIndex(matchMethod_->getValue(), mv::kMatchMethodCount));
    // The methods that register the two views find the shot's features while the
    // reference still is read.
    std::future<mv::ViewFeatures> shotFeatures = mv::startShotFeatures(shot, chosen);

    const std::string path = referenceFile_->getValue();
    if (path.empty()) throw std::runtime_error("Choose a reference still (Reference Image) before matching.");
    mv::AnalysisImage reference;
    if (!mv::loadAnalysisImageFile(path, colorConfig(referenceEncoding_->getValueAtTime(time), output, view), reference,
                                   error, 1600, display))
      throw std::runtime_error(error);

    const mv::MatchOutcome outcome = mv::runMatch(shot, reference, chosen, &shotFeatures);

    matchProfile_->setValue(outcome.match.serialize());
    matchStrength_->setValue(1.0);
    const mv::MatchMethodInfo& fitted = mv::matchMethodInfo(outcome.fitted);
    matchLuminance_->setValue(fitted.keepsShotLightness ? 0.0 : 1.0);
    // Shot Match takes the look whole: the reference's skin is the same skin under the
    // wanted look, and holding it back at 30 % of the match leaves faces (and warm wood,
    // fur and coffee inside the skin box) off the reference. Auto's press sets skin
    // protection as its choice wants it, so its picture never depends on what an
    // earlier press left; the older methods' presses leave it to the user.
    if (mv::matchMethodInfo(chosen).pressSetsSkin) protectSkin_->setValue(fitted.protectsSkin);
    std::string name = mv::matchMethodName(outcome.fitted);
    if (chosen == mv::MatchMethod::Auto) name = std::string(mv::matchMethodName(chosen)) + ": " + name;
    matchStatus_->setValue(outcome.aiExposure ? "Matched (" + name + ", AI exposure prior)"
                                              : "Matched (" + name + ") - " + outcome.description);
  } catch (const std::bad_alloc&) {
    // The press fails as an action: the profile and the controls it sets stay as they
    // were, and the same press works once memory is free again.
    try {
      matchStatus_->setValue("Match failed: not enough memory.");
      sendMessage(OFX::Message::eMessageError, "",
                  "Morvane match failed: not enough memory to analyse the frame and the reference still. Free "
                  "memory (close other applications) and press Match Reference again.");
    } catch (...) {
      // The failing status below still tells the host.
    }
    OFX::throwSuiteStatusException(kOfxStatErrMemory);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    try {
      matchStatus_->setValue("Match failed: " + what);
    } catch (...) {
      // The message below still tells the user.
    }
    sendMessage(OFX::Message::eMessageError, "", "Morvane match failed: " + what);
  }
}

void WorkspacePlugin::exportLUT(double time) {
  // Its own snapshot, block and cube cache: no control and no render state changes.
  const mv::Settings settings = gather(time);
  const mv::LUTExport kind =
      exportType_->getValueAtTime(time) == 1 ? mv::LUTExport::LookOnly : mv::LUTExport::FullPipeline;
  const std::string path =
      mv::chooseFileToSave("Export the current look as a LUT", "Cube LUT", "cube", mv::exportFileName(settings, kind));
  if (path.empty()) return;
  const int size = exportSize_->getValueAtTime(time) == 1 ? 65 : 33;
  // The cubes the renders sampled, copied: a look on screen is not sampled again,
  // and the export never writes to the instance's cache.
  mv::CubeCache cubes;
  {
    std::lock_guard<std::mutex> lock(paramsMutex);
    cubes = cubeCache_;
  }
  std::string error;
  bool written = false;
  try {
    written = mv::exportCube(settings, kind, path, error, size, std::move(cubes), mv::chosenCpuPath().render);
  } catch (const std::bad_alloc&) {
    // A failed export leaves no file behind, not even a temporary one.
    try {
      sendMessage(OFX::Message::eMessageError, "",
                  "Morvane: LUT export failed: not enough memory for the " + std::to_string(size) +
                      "-point lattice; nothing was written. Free memory (or choose 33 points) and export again.");
    } catch (...) {
      // The failing status below still tells the host.
    }
    OFX::throwSuiteStatusException(kOfxStatErrMemory);
  }
  if (written)
    sendMessage(OFX::Message::eMessageMessage, "",
                "Morvane: LUT exported to " + path + "\n(Grain, halation and gates are not included.)");
  else
    sendMessage(OFX::Message::eMessageError, "", "Morvane: LUT export failed: " + error);
}

int stockLookForStock(const std::string& name) {
  if (name == "Off" || name == "Custom") return 0;
  if (name.find("Tri-X") != std::string::npos || name.find("T-Max") != std::string::npos) return 3;
  if (name.find("Fuji") != std::string::npos) return 5;
  return 4;
}

void WorkspacePlugin::changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) {
  const bool user = args.reason == OFX::eChangeUserEdit;
  if (name == "matchReference") {
    runMatch(args.time);
  } else if (name == "browseReference") {
    const std::string path =
        mv::chooseFileToOpen("Choose a reference still", "Images", {"jpg", "jpeg", "png", "tga", "bmp", "psd"});
    if (!path.empty()) referenceFile_->setValue(path);
  } else if (name == "importLUT") {
    const std::string path = mv::chooseFileToOpen("Import a 3D LUT", "Cube LUT", {"cube"});
    if (!path.empty()) {
      lutFile_->setValue(path);
      updateLUTStatus(path);
    }
  } else if (name == "clearLUT") {
    lutFile_->setValue("");
    lutStatus_->setValue("No LUT imported.");
  } else if (name == "lutFile") {
    // Import LUT and Clear LUT show the status of the file they set themselves; the
    // host's echo of that edit must not report the same file a second time.
    if (args.reason != OFX::eChangePluginEdit) updateLUTStatus(lutFile_->getValue());
  } else if (name == "exportLUT") {
    exportLUT(args.time);
  } else if (name == "clearMatch") {
    matchProfile_->setValue("");
    matchStatus_->setValue("No match. Choose a reference still and press Match Reference.");
  } else if (name == "palette") {
    if (!user) return;
    const mv::PalettePreset* p = mv::paletteForOption(palette_->getValueAtTime(args.time));
    if (!p) return;
    paletteShadows_->setValue(p->shadows[0], p->shadows[1], p->shadows[2]);
    paletteMids_->setValue(p->mids[0], p->mids[1], p->mids[2]);
    paletteHighlights_->setValue(p->highlights[0], p->highlights[1], p->highlights[2]);
    paletteAmount_->setValue(1.0);
  } else if (name == "grainStock") {
    if (!user) return;
    const mv::GrainStock* stock = mv::stockForOption(grainStock_->getValueAtTime(args.time));
    if (stock) {
      grainAmount_->setValue(stock->grainAmount);
      grainSize_->setValue(stock->grainSize);
      halation_->setValue(stock->halation);
      bloom_->setValue(stock->bloom);
    }
    stockLook_->setValue(stockLookForStock(stock ? stock->name : mv::kGrainStockCustomName));
    stockLookAmount_->setValue(1.0);
  } else if (name == "filmGate" || name == "inputEncoding" || name == "viewTransform") {
    updateEnabled(user);
  }
}
