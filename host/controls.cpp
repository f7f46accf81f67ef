#include "host/controls.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "ofx/ofxs_support.h"
#include "pipeline/camera.h"
#include "match/match_driver.h"
#include "host/presets.h"

namespace mv {
namespace {

// Joins two texts: cat("lift", "Master") is "liftMaster".
std::string cat(const std::string& a, const std::string& b) { return a + b; }

// Defines controls with the settings every control of its kind shares, as the
// child of the current group, and adds each to the page in definition order.
// A null hint leaves the control without one.
class Ui {
 public:
  Ui(OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page) : _desc(desc), _page(page) {}

  void beginGroup(const std::string& name, const std::string& label, bool open) {
    OFX::GroupParamDescriptor* g = _desc.defineGroupParam(name);
    g->setLabels(label, label, label);
    g->setOpen(open);
    _page.addChild(*g);
    _group = g;
  }

  OFX::GroupParamDescriptor* currentGroup() const { return _group; }

  void number(const std::string& name, const std::string& label, double def, double min, double max,
              const char* hint = nullptr) {
    OFX::DoubleParamDescriptor* p = _desc.defineDoubleParam(name);
    p->setDefault(def);
    p->setRange(min, max);
    p->setDisplayRange(min, max);
    p->setIncrement((max - min) / 200.0);
    p->setDigits(3);
    p->setDoubleType(OFX::eDoubleTypePlain);
    finish(*p, label, hint);
  }

  void choice(const std::string& name, const std::string& label, const std::vector<std::string>& options,
              int def, const char* hint) {
    OFX::ChoiceParamDescriptor* p = _desc.defineChoiceParam(name);
    for (const std::string& o : options) p->appendOption(o);
    p->setDefault(def);
    p->setAnimates(false);
    finish(*p, label, hint);
  }

  void toggle(const std::string& name, const std::string& label, bool def, const char* hint) {
    OFX::BooleanParamDescriptor* p = _desc.defineBooleanParam(name);
    p->setDefault(def);
    p->setAnimates(false);
    finish(*p, label, hint);
  }

  OFX::StringParamDescriptor* text(const std::string& name, const std::string& label, OFX::StringTypeEnum mode,
                                   const std::string& def, const char* hint) {
    OFX::StringParamDescriptor* p = _desc.defineStringParam(name);
    p->setStringType(mode);
    p->setDefault(def);
    p->setAnimates(false);
    finish(*p, label, hint);
    return p;
  }

  void color(const std::string& name, const std::string& label, double r, double g, double b,
             const char* hint) {
    OFX::RGBParamDescriptor* p = _desc.defineRGBParam(name);
    p->setDefault(r, g, b);
    p->setRange(0, 0, 0, 1, 1, 1);
    p->setDisplayRange(0, 0, 0, 1, 1, 1);
    finish(*p, label, hint);
  }

  void button(const std::string& name, const std::string& label, const char* hint) {
    OFX::PushButtonParamDescriptor* p = _desc.definePushButtonParam(name);
    finish(*p, label, hint);
  }

 private:
  void finish(OFX::ParamDescriptor& p, const std::string& label, const char* hint) {
    p.setLabels(label, label, label);
    if (hint) p.setHint(hint);
    if (_group) p.setParent(*_group);
    _page.addChild(p);
  }

  OFX::ImageEffectDescriptor& _desc;
  OFX::PageParamDescriptor& _page;
  OFX::GroupParamDescriptor* _group = nullptr;
};

template <std::size_t N>
std::vector<std::string> menu(const std::array<const char*, N>& texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

std::vector<std::string> matchMethodMenu() {
  std::vector<std::string> out;
  for (const auto& row : mv::kMatchMethods) out.push_back(row.label);
  return out;
}

std::vector<std::string> inputMenu() {
  std::vector<std::string> out;
  for (const auto& row : kInputOptions) out.push_back(row.label);
  return out;
}

std::vector<std::string> paletteMenu() {
  std::vector<std::string> out{kPaletteOff};
  for (const PalettePreset& p : kPalettes) out.push_back(p.name);
  return out;
}

std::vector<std::string> stockLookMenu() {
  std::vector<std::string> out{kStockLookNone};
  for (const char* n : kStockLookNames) out.push_back(n);
  return out;
}

std::vector<std::string> grainStockMenu() {
  std::vector<std::string> out;
  for (const GrainStock& s : kStocks) out.push_back(s.name);
  out.push_back(kGrainStockCustomName);
  return out;
}

std::vector<std::string> filmGateMenu() {
  std::vector<std::string> out;
  for (const FilmGate& g : kGates) out.push_back(g.name);
  return out;
}

void describeColor(Ui& ui) {
  ui.beginGroup("groupColor", "Color Management", true);
  ui.choice("inputEncoding", "Input", inputMenu(), 1,
            "Encoding of the clip arriving at this node. Camera Log options decode to scene-linear ACEScg; "
            "do not pick a Log option for footage that is already viewing-transformed.");
  ui.choice("outputEncoding", "Output", menu(kOutputEncodingOptions), 1,
            "Display encoding written by the node. Rec.709 here means Rec.709 primaries, D65, pure gamma 2.4.");
  ui.choice("viewTransform", "Log View Transform", menu(kViewTransformOptions), 0,
            "Camera Log inputs only. Manufacturer LUT uses the bundled ARRI LogC3/LogC4, Sony s709 and RED Log "
            "Film LUTs after the scene-linear stages; Blackmagic has no LUT and uses the MV shoulder.");
}

void describeMatch(Ui& ui) {
  ui.beginGroup("groupMatch", "Match Reference", true);
  ui.text("referenceFile", "Reference Image", OFX::eStringTypeFilePath, "",
          "Reference still (JPEG, PNG, TGA, BMP or PSD). Tip: export a still from Resolve's Gallery.");
  ui.button("browseReference", "Browse...", "Choose the reference still.");
  ui.choice("referenceEncoding", "Reference Input", inputMenu(), 0, "Encoding of the reference still.");
  ui.choice("referenceView", "Reference View", menu(kReferenceViewOptions), 0,
            "Show the reference still in the viewer next to the grade, to compare by eye. "
            "Turn it off before rendering.");
  ui.number("referenceWipe", "Wipe Position", 0.5, 0, 1,
            "Where the wipe divides the frame (Reference View: Wipe).");
  ui.choice("matchMethod", "Match Method", matchMethodMenu(), 3,
            "Scene Match: shadow/midtone/highlight colour transfer (statistical + covariance + histogram, "
            "weighted by how well each fits) plus region correspondence (ground to ground, sky to sky); keeps "
            "the shot's brightness unless Luminance Match is raised (or Match Depth, for references far darker "
            "than the shot), and keeps dark subjects and highlights clean. Region Match gives each colour "
            "region its partner region's colour. Distribution Match copies the reference's colour distribution "
            "(can over-shift when the frames are composed differently). Classic is the iPad app's match. Shot "
            "Match is for two shots of one scene: it takes the reference's look whole (brightness, contrast and "
            "colour, skin included), pairing the two pictures by position where they overlap. Auto uses Shot "
            "Match when the two pictures show the same scene and Scene Match otherwise, and the status says "
            "which. Press Match Reference again after changing it.");
  ui.button("matchReference", "Match Reference",
            "Analyse the current frame, as displayed through the view transform, against the reference: the "
            "v1.2.1 exposure model as a bounded prior, an Oklab tone curve with locked endpoints, and the "
            "chosen colour transfer.");
  ui.button("clearMatch", "Clear Match", "Remove the stored match.");
  ui.number("matchStrength", "Match Strength", 1, 0, 1, "Zero is an exact bypass of the match.");
  ui.number("matchLuminance", "Luminance Match", 1, 0, 1,
            "How much of the reference's brightness and contrast to take: 0 keeps the shot's own brightness "
            "(colour only), 1 is the full tone match. Match Reference sets it to 0 for Scene Match (also when "
            "Auto chooses it) and 1 for the others.");
  ui.number("matchDepth", "Match Depth", 0, 0, 1,
            "For references far darker or moodier than your shot. 0 is the normal match (unchanged). Raise it "
            "to pull the whole image down toward the reference's own darkness and deep tones - e.g. a "
            "near-black / night / space reference that the normal match keeps too bright. 1 adopts the "
            "reference's full tone range (can crush to near-black), so dial to taste. As it darkens, it also "
            "mutes the colour it darkens - the way real shadows desaturate - so bright clothing does not turn "
            "into an electric / \"burnt\" block of colour. Leave at 0 for ordinary references.");
  ui.number("matchColorDepth", "Color Depth", 0, 0, 1,
            "How strongly to lean into the reference's overall dominant colour theme (e.g. a blue night look). "
            "0 is the normal match (unchanged). Raise it to push the whole image's colour toward the "
            "reference's dominant tone, past the normal match's safe limit; 1 pulls fully toward it. Eased on "
            "highlights and deep shadows, and skin is still protected. Pair with Match Depth for a full mood "
            "change. Leave at 0 for a faithful match.");
  ui.number("matchRecover", "Recover Detail", 0, 0, 1,
            "Brings back texture a strong match flattened. A heavy match - especially a high Match Depth for a "
            "dark reference - can squash a whole brightness band flat, so fabric folds, foliage and skin lose "
            "their fine detail (e.g. blue trousers going smooth and painted). Raise this to restore that local "
            "contrast while KEEPING the overall darkness / mood you dialled in. 0 is the normal match "
            "(unchanged); 1 restores the most detail. It only reopens contrast - it does not change colour. "
            "Raise it if the image looks flat or plasticky after matching, typically alongside Match Depth.");
  ui.toggle("protectSkin", "Protect Skin Tones", true, nullptr);
  // Status line written by the plug-in; writing it must not trigger a render.
  ui.text("matchStatus", "Status", OFX::eStringTypeLabel, "No match yet.", nullptr)->setEvaluateOnChange(false);
  // The fitted match model as text: saved with the project, never shown.
  ui.text("matchProfile", "Match Profile", OFX::eStringTypeSingleLine, "", nullptr)->setIsSecret(true);
}

void describeRefine(Ui& ui) {
  ui.beginGroup("groupRefine", "Refine (Tavrel)", false);
  ui.number("temperature", "Temperature (K)", 6500, 2000, 12000,
            "Relative camera-style white balance; 6500 K is neutral.");
  ui.number("exposure", "Exposure", 0, -3, 3, "Scene-linear stops.");
  ui.number("contrast", "Contrast", 0, -1, 1);
  ui.number("saturation", "Saturation", 0, -1, 1);
  ui.number("slope", "Slope", 0, -1, 1);
  ui.number("highlightRolloff", "Highlight Rolloff", 0, 0, 1);
  ui.number("shadowKnee", "Shadow Knee", 0, 0, 1);
  ui.color("shadowTint", "Shadows Tint", 0.5, 0.5, 0.5, "Pellix: 0.5 grey is neutral.");
  ui.color("midTint", "Midtones Tint", 0.5, 0.5, 0.5, nullptr);
  ui.color("highlightTint", "Highlights Tint", 0.5, 0.5, 0.5, nullptr);
}

void describePrimaries(Ui& ui) {
  ui.beginGroup("groupPrimaries", "Grade - Primaries", false);
  for (const char* ch : kChannelKeys) ui.number(cat("lift", ch), cat("Lift ", ch), 0, -1, 1);
  for (const char* ch : kChannelKeys) ui.number(cat("gamma", ch), cat("Gamma ", ch), 1, 0.1, 3);
  for (const char* ch : kChannelKeys) ui.number(cat("gain", ch), cat("Gain ", ch), 1, 0, 3);
}

void describeCurves(Ui& ui) {
  static const char* const kKnotLabels[5] = {"0%", "25%", "50%", "75%", "100%"};
  ui.beginGroup("groupCurves", "Grade - Curves", false);
  for (const char* ch : kCurveKeys) {
    for (int k = 0; k < 5; ++k) {
      ui.number("curve" + std::string(ch) + std::to_string(k), std::string(ch) + " " + kKnotLabels[k], k * 0.25,
                0, 1, "Output value at a fixed input position; curves interpolate linearly.");
    }
  }
}

void describeVectors(Ui& ui) {
  ui.beginGroup("groupVectors", "Grade - Six Vectors", false);
  for (const char* c : kVectorKeys) ui.number(cat("hue", c), cat(c, " Hue"), 0, -180, 180, "Degrees.");
  for (const char* c : kVectorKeys) ui.number(cat("sat", c), cat(c, " Saturation"), 0, -1, 1);
}

void describeLUT(Ui& ui) {
  ui.beginGroup("groupLUT", "LUT Import / Export", true);
  ui.button("importLUT", "Import LUT...",
            "Apply a 3D .cube look (2-65 points) after the view transform, before Grade.");
  ui.text("lutFile", "LUT File", OFX::eStringTypeFilePath, "",
          "Imported LUT path. Clear it to switch the LUT off.");
  ui.choice("lutEncoding", "LUT Expects", menu(kLutEncodingOptions), 1,
            "Display encoding the imported LUT was built for.");
  ui.number("lutAmount", "LUT Amount", 1, 0, 1);
  ui.button("clearLUT", "Clear LUT", "Remove the imported LUT.");
  // Status line written by the plug-in; writing it must not trigger a render.
  ui.text("lutStatus", "LUT Status", OFX::eStringTypeLabel, "No LUT imported.", nullptr)->setEvaluateOnChange(false);
  ui.choice("exportType", "Export", menu(kExportTypeOptions), 0,
            "Full pipeline bakes the camera input transform too; Look only is for display-encoded footage.");
  ui.choice("exportSize", "Export Size", menu(kExportSizeOptions), 0,
            "65-point follows hard clips and strong looks more closely; many cameras and monitors only "
            "accept 33.");
  ui.button("exportLUT", "Export LUT...",
            "Save the current look as a .cube. Grain, halation, bloom and gates are not included.");
}

void describeLooks(Ui& ui) {
  ui.beginGroup("groupLooks", "Looks", true);
  ui.choice("palette", "Marrowen", paletteMenu(), 0,
            "Quenby palettes: editable three-point perceptual Oklab chroma shifts. Not calibrated film emulations.");
  ui.color("paletteShadows", "Palette Shadows", 0.5, 0.5, 0.5, nullptr);
  ui.color("paletteMids", "Palette Midtones", 0.5, 0.5, 0.5, nullptr);
  ui.color("paletteHighlights", "Palette Highlights", 0.5, 0.5, 0.5, nullptr);
  ui.number("paletteAmount", "Palette Amount", 1, 0, 2, "Above 1 applies a second palette pass.");
  ui.choice("stockLook", "Stock Color Look", stockLookMenu(), 0,
            "Film-inspired print looks (artistic, not manufacturer data).");
  ui.number("stockLookAmount", "Stock Look Amount", 1, 0, 1);
}

void describeTexture(Ui& ui, OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page) {
  ui.beginGroup("groupTexture", "Texture", true);
  ui.choice("grainStock", "Grain Stock", grainStockMenu(), 0,
            "Loads the stock's grain, halation and bloom values and its color look.");
  ui.number("grainAmount", "Grain Amount", 0, 0, 1);
  ui.number("grainSize", "Grain Size", 1, 0.1, 5);
  ui.number("grainSaturation", "Grain Saturation", 1, 0, 1, "0 = monochrome grain.");
  ui.number("halation", "Halation", 0, 0, 1);
  ui.number("halationThreshold", "Halation Threshold", 0.5, 0, 1);
  ui.number("bloom", "Bloom", 0, 0, 1);
  ui.choice("filmGate", "Film Gate", filmGateMenu(), 0, nullptr);
  ui.number("gateAspect", "Custom Aspect", 2.39, 0.1, 10, "Width / height of the custom gate.");
  ui.number("gateGlow", "Gate Glow Spread", 0.5, 0, 1);
  ui.number("gateOpacity", "Gate Opacity", 1, 0, 1);
  ui.number("gateRadius", "Gate Corner Radius", 0, 0, 1);
  ui.number("gateTangent", "Gate Corner Tangent", 0.5, 0, 1);
  ui.number("gateBlur", "Gate Blur", 0, 0, 1);
  ui.toggle("grainOverGate", "Grain Affects Gate", false, nullptr);
  ui.toggle("animateGrain", "Animate Grain", true,
            "New grain pattern every frame (off = frozen, like the app's stills).");

  // The one integer control: a wide accepted range with a short slider, and
  // animatable like the doubles (the host's default).
  OFX::IntParamDescriptor* seed = desc.defineIntParam("grainSeed");
  seed->setDefault(0);
  seed->setRange(0, 1000000);
  seed->setDisplayRange(0, 1000);
  seed->setLabels("Grain Seed", "Grain Seed", "Grain Seed");
  seed->setHint("Offsets the grain pattern.");
  seed->setParent(*ui.currentGroup());
  page.addChild(*seed);
}

}  // namespace

void describeControls(OFX::ImageEffectDescriptor& desc, OFX::PageParamDescriptor& page) {
  Ui ui(desc, page);
  describeColor(ui);
  describeMatch(ui);
  describeRefine(ui);
  describePrimaries(ui);
  describeCurves(ui);
  describeVectors(ui);
  describeLUT(ui);
  describeLooks(ui);
  describeTexture(ui, desc, page);
}

}  // namespace mv
