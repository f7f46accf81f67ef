#include "host/workspace_plugin.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "host/controls.h"
#include "host/file_chooser.h"
#include "lut/creative_lut.h"
#include "lut/lut_export.h"
#include "match/match_driver.h"
#include "pipeline/batch_render.h"
#include "pipeline/camera.h"
#include "pipeline/presets.h"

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

}  // namespace

WorkspacePlugin::WorkspacePlugin(OfxImageEffectHandle handle)
    : OFX::ImageEffect(handle), outputClip_(fetchClip("Output")), sourceClip_(fetchClip("Source")) {
  inputEncoding_ = fetchChoiceParam("inputEncoding");
  outputEncoding_ = fetchChoiceParam("outputEncoding");
  viewTransform_ = fetchChoiceParam("viewTransform");
  referenceEncoding_ = fetchChoiceParam("referenceEncoding");
  palette_ = fetchChoiceParam("palette");
  stockLook_ = fetchChoiceParam("stockLook");
  grainStock_ = fetchChoiceParam("grainStock");
  filmGate_ = fetchChoiceParam("filmGate");
  referenceView_ = fetchChoiceParam("referenceView");
  matchMethod_ = fetchChoiceParam("matchMethod");
  referenceWipe_ = fetchDoubleParam("referenceWipe");
  protectSkin_ = fetchBooleanParam("protectSkin");
  grainOverGate_ = fetchBooleanParam("grainOverGate");
  animateGrain_ = fetchBooleanParam("animateGrain");
  referenceFile_ = fetchStringParam("referenceFile");
  matchStatus_ = fetchStringParam("matchStatus");
  matchProfile_ = fetchStringParam("matchProfile");
  lutFile_ = fetchStringParam("lutFile");
  lutStatus_ = fetchStringParam("lutStatus");
  lutEncoding_ = fetchChoiceParam("lutEncoding");
  exportType_ = fetchChoiceParam("exportType");
  exportSize_ = fetchChoiceParam("exportSize");
  lutAmount_ = fetchDoubleParam("lutAmount");
  matchStrength_ = fetchDoubleParam("matchStrength");
  matchLuminance_ = fetchDoubleParam("matchLuminance");
  matchDepth_ = fetchDoubleParam("matchDepth");
  matchColorDepth_ = fetchDoubleParam("matchColorDepth");
  matchRecover_ = fetchDoubleParam("matchRecover");
  temperature_ = fetchDoubleParam("temperature");
  exposure_ = fetchDoubleParam("exposure");
  contrast_ = fetchDoubleParam("contrast");
  saturation_ = fetchDoubleParam("saturation");
  slope_ = fetchDoubleParam("slope");
  highlightRolloff_ = fetchDoubleParam("highlightRolloff");
  shadowKnee_ = fetchDoubleParam("shadowKnee");
  shadowTint_ = fetchRGBParam("shadowTint");
  midTint_ = fetchRGBParam("midTint");
  highlightTint_ = fetchRGBParam("highlightTint");
  for (int c = 0; c < 4; ++c) {
    lift_[c] = fetchDoubleParam(std::string("lift") + mv::kChannelKeys[c]);
    gamma_[c] = fetchDoubleParam(std::string("gamma") + mv::kChannelKeys[c]);
    gain_[c] = fetchDoubleParam(std::string("gain") + mv::kChannelKeys[c]);
  }
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 5; ++k) curves_[c][k] = fetchDoubleParam(std::string("curve") + mv::kCurveKeys[c] + std::to_string(k));
  for (int v = 0; v < 6; ++v) {
    hue_[v] = fetchDoubleParam(std::string("hue") + mv::kVectorKeys[v]);
    sat_[v] = fetchDoubleParam(std::string("sat") + mv::kVectorKeys[v]);
  }
  paletteShadows_ = fetchRGBParam("paletteShadows");
  paletteMids_ = fetchRGBParam("paletteMids");
  paletteHighlights_ = fetchRGBParam("paletteHighlights");
  paletteAmount_ = fetchDoubleParam("paletteAmount");
  stockLookAmount_ = fetchDoubleParam("stockLookAmount");
  grainAmount_ = fetchDoubleParam("grainAmount");
  grainSize_ = fetchDoubleParam("grainSize");
  grainSaturation_ = fetchDoubleParam("grainSaturation");
  halation_ = fetchDoubleParam("halation");
  halationThreshold_ = fetchDoubleParam("halationThreshold");
  bloom_ = fetchDoubleParam("bloom");
  gateAspect_ = fetchDoubleParam("gateAspect");
  gateGlow_ = fetchDoubleParam("gateGlow");
  gateOpacity_ = fetchDoubleParam("gateOpacity");
  gateRadius_ = fetchDoubleParam("gateRadius");
  gateTangent_ = fetchDoubleParam("gateTangent");
  gateBlur_ = fetchDoubleParam("gateBlur");
  grainSeed_ = fetchIntParam("grainSeed");
  updateEnabled(false);
}

WorkspacePlugin::~WorkspacePlugin() = default;

mv::Settings WorkspacePlugin::gather(double t) const {
  mv::Settings s;
  const mv::InputOption& in = inputRow(inputEncoding_->getValueAtTime(t));
  s.input = static_cast<int>(in.input);
  s.cineGamut = in.cine;
  s.outputRec709 = outputEncoding_->getValueAtTime(t) == 1;
  s.view = mv::clampMenuIndex(viewTransform_->getValueAtTime(t), 3);

  s.hasMatch = mv::PerceptualMatch::parse(matchProfile_->getValue(), s.match);

  s.matchStrength = readF(matchStrength_, t);
  s.matchLuminance = readF(matchLuminance_, t);
  s.matchDepth = readF(matchDepth_, t);
  s.matchColorDepth = readF(matchColorDepth_, t);
  s.matchRecover = readF(matchRecover_, t);
  s.protectSkin = protectSkin_->getValueAtTime(t);

  s.temperature = readF(temperature_, t);
  s.exposure = readF(exposure_, t);
  s.contrast = readF(contrast_, t);
  s.saturation = readF(saturation_, t);
  s.slope = readF(slope_, t);
  s.highlightRolloff = readF(highlightRolloff_, t);
  s.shadowKnee = readF(shadowKnee_, t);
  readRGB(shadowTint_, t, s.shadowTint);
  readRGB(midTint_, t, s.midTint);
  readRGB(highlightTint_, t, s.highlightTint);
  for (int c = 0; c < 4; ++c) {
    s.lift[c] = readF(lift_[c], t);
    s.gamma[c] = readF(gamma_[c], t);
    s.gain[c] = readF(gain_[c], t);
    for (int k = 0; k < 5; ++k) s.curves[c][k] = readF(curves_[c][k], t);
  }
  for (int v = 0; v < 6; ++v) {
    s.hue[v] = readF(hue_[v], t);
    s.sat[v] = readF(sat_[v], t);
  }

  const mv::PalettePreset* preset = mv::paletteForOption(palette_->getValueAtTime(t));
  s.paletteOn = preset != nullptr;
  s.paletteMono = preset && mv::paletteIsMono(*preset);
  readRGB(paletteShadows_, t, s.paletteShadows);
  readRGB(paletteMids_, t, s.paletteMids);
  readRGB(paletteHighlights_, t, s.paletteHighlights);
  s.paletteAmount = readF(paletteAmount_, t);

  s.creativeLUT = mv::creativeLUT(lutFile_->getValue());
  s.lutRec709 = lutEncoding_->getValueAtTime(t) == 1;
  s.lutAmount = readF(lutAmount_, t);

  s.stockLook = stockLook_->getValueAtTime(t);
  s.stockLookAmount = readF(stockLookAmount_, t);

  s.grainAmount = readF(grainAmount_, t);
  s.grainSize = readF(grainSize_, t);
  s.grainSaturation = readF(grainSaturation_, t);
  s.halation = readF(halation_, t);
  s.halationThreshold = readF(halationThreshold_, t);
  s.bloom = readF(bloom_, t);

  const int gate = filmGate_->getValueAtTime(t);
  s.gateAspect = gate < mv::kGateCustom ? mv::kGates[gate < 0 ? 0 : gate].aspect : readF(gateAspect_, t);
  s.gateGlow = readF(gateGlow_, t);
  s.gateOpacity = readF(gateOpacity_, t);
  s.gateRadius = readF(gateRadius_, t);
  s.gateTangent = readF(gateTangent_, t);
  s.gateBlur = readF(gateBlur_, t);
  s.grainOverGate = grainOverGate_->getValueAtTime(t);

  // An animated seed moves on every frame; a frozen one keeps the user's seed, and
  // so does a time that is no frame (NaN or infinite, which no seed can follow).
  // The sum is formed in double so no frame time can overflow it; the pipeline
  // uses the low 24 bits of the seed, which the wrap below keeps.
  double seed = grainSeed_->getValueAtTime(t);
  if (animateGrain_->getValueAtTime(t) && std::isfinite(t)) seed += std::round(t);
  s.grainSeed = seed >= 0 ? static_cast<int>(std::fmod(seed, 2147483648.0)) : 0;

  s.referenceView = mv::clampMenuIndex(referenceView_->getValueAtTime(t), 4);
  s.referenceWipe = readF(referenceWipe_, t);
  if (s.referenceView != 0)
    s.referencePreview = mv::referencePreview(
        referenceFile_->getValue(),
        colorConfig(referenceEncoding_->getValueAtTime(t), outputEncoding_->getValueAtTime(t),
                    viewTransform_->getValueAtTime(t)),
        nullptr);
  return s;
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

    const std::string path = referenceFile_->getValue();
    if (path.empty()) throw std::runtime_error("Choose a reference still (Reference Image) before matching.");
    mv::AnalysisImage reference;
    if (!mv::loadAnalysisImageFile(path, colorConfig(referenceEncoding_->getValueAtTime(time), output, view),
                                   reference, error, 1600, display))
      throw std::runtime_error(error);

    const mv::MatchMethod chosen =
        static_cast<mv::MatchMethod>(mv::clampMenuIndex(matchMethod_->getValue(), mv::kMatchMethodCount));
    const mv::MatchOutcome outcome = mv::runMatch(shot, reference, chosen);

    matchProfile_->setValue(outcome.match.serialize());
    matchStrength_->setValue(1.0);
    matchLuminance_->setValue(mv::matchMethodInfo(outcome.fitted).keepsShotLightness ? 0.0 : 1.0);
    // Shot Match takes the look whole: the reference's skin is the same skin under the
    // wanted look, and holding it back at 30 % of the match leaves faces (and warm wood,
    // fur and coffee inside the skin box) off the reference. The user can turn it back on.
    if (outcome.fitted == mv::MatchMethod::Shot) protectSkin_->setValue(false);
    std::string name = mv::matchMethodName(outcome.fitted);
    if (chosen == mv::MatchMethod::Auto) name = std::string(mv::matchMethodName(chosen)) + ": " + name;
    matchStatus_->setValue(outcome.aiExposure ? "Matched (" + name + ", AI exposure prior)"
                                              : "Matched (" + name + ") - " + outcome.description);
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
  const mv::LUTExport kind = exportType_->getValueAtTime(time) == 1 ? mv::LUTExport::LookOnly
                                                                     : mv::LUTExport::FullPipeline;
  const std::string path = mv::chooseFileToSave("Export the current look as a LUT", "Cube LUT", "cube",
                                                mv::exportFileName(settings, kind));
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
  if (mv::exportCube(settings, kind, path, error, size, std::move(cubes), mv::chosenCpuPath().render))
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
