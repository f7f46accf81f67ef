/*
 * Holds one constant table, kControls, that describes the effect's controls in order: each row
 * gives a name, a label, a hint and, where the kind needs them, a default, a range, a menu and the
 * Settings member it feeds. Rows marked kByCode name no member, so other code has to interpret
 * their value. Menu rows store a function instead of texts, and calling it builds the option list
 * from the preset and match tables, so option numbers follow the order of those tables. Callers
 * reach the rows through controlTable, to walk them all, or findControl, to look one up by name.
 */
#include "host/control_table.h"

#include <array>
#include <cstring>

#include "host/presets.h"
#include "match/exposure_prior.h"
#include "match/match_driver.h"

namespace mv {
namespace {

// ---- the menus -------------------------------------------------------------------------------

template <const auto& Texts>
std::vector<std::string> fixedMenu() {
  // Each text becomes its own std::string, so the caller owns the list. Texts is a template
  // argument, which gives every option array its own function without parameters; that lets
  // fixedMenu<kOutputEncodingOptions> stand in a row just as inputMenu does. The array must have
  // begin() and end() members, so a std::array fits and a plain C array does not compile.
  return std::vector<std::string>(Texts.begin(), Texts.end());
}

// Serves two rows, inputEncoding and referenceEncoding, so a change to kInputOptions alters both
// menus. The rows differ in their default: the clip starts at option 1 and the reference still at
// option 0.
std::vector<std::string> inputMenu() {
  std::vector<std::string> out;
  // Option i is the label of kInputOptions[i], with nothing added or skipped, so a chosen number
  // can index that table directly. Inserting a row in the middle renumbers the options after it
  // and can move what the defaults 0 and 1 point to.
  for (const InputOption& row : kInputOptions) out.push_back(row.label);
  return out;
}

// The matchMethod row passes this function itself, not its result: the table is constexpr and
// cannot hold a vector of strings built at run time. The list is therefore made afresh on each
// call.
std::vector<std::string> matchMethodMenu() {
  std::vector<std::string> out;
  // Keeps the order of kMatchMethods, so option i is row i. The matchMethod control has 3 as its
  // default, which means the table needs at least four rows, and reordering them changes which
  // method a new instance starts with.
  for (const MatchMethodInfo& row : kMatchMethods) out.push_back(row.label);
  return out;
}

// Builds one more option than kPalettes has rows, because the off entry comes first. Code that
// turns the chosen number into a palette has to allow for that shift.
std::vector<std::string> paletteMenu() {
  // The off entry takes option 0, which is the default of the palette row, so a new instance
  // starts without a palette.
  std::vector<std::string> out{kPaletteOff};
  // Palettes follow from option 1, so option n stands for kPalettes[n - 1]: option 3 is
  // kPalettes[2]. Using the option number as the index unshifted would pick the next palette and,
  // for the last option, read past the end of the table.
  for (const PalettePreset& p : kPalettes) out.push_back(p.name);
  return out;
}

// Has the same shape as the palette menu, with a "none" entry ahead of the names. The stockLook
// row is tied straight to Settings::stockLook instead of kByCode, so the numbering made here is
// what the code reading that member has to expect.
std::vector<std::string> stockLookMenu() {
  // The none entry must stay first: the row's default is 0, and any other text in this place would
  // become the look a new instance starts with.
  std::vector<std::string> out{kStockLookNone};
  // Look n is kStockLookNames[n - 1], so option 1 is the first name. New names are best added at
  // the end of that array, since one put in earlier shifts the number of every look after it.
  for (const char* n : kStockLookNames) out.push_back(n);
  return out;
}

// Unlike the palette and look menus, the extra entry stands at the end here, so a stock's option
// number is its plain index in kStocks and needs no shift.
std::vector<std::string> grainStockMenu() {
  std::vector<std::string> out;
  // The default of the grainStock row is 0, so the first row of kStocks is the one shown on a new
  // instance. The control rows for grain, halation and bloom have defaults of their own, so that
  // first stock and those defaults have to be kept in step by hand.
  for (const GrainStock& s : kStocks) out.push_back(s.name);
  // The custom entry's number equals the count of stocks: with five rows in kStocks, options 0 to
  // 4 would be stocks and 5 the custom one. It has no row in kStocks, so a chosen number must be
  // compared with the table's size before it is used as an index. Adding a stock also moves this
  // entry up by one.
  out.push_back(kGrainStockCustomName);
  return out;
}

// Gates have no added entry at either end: option i is kGates[i], and the filmGate default of 0
// selects the table's first row.
std::vector<std::string> filmGateMenu() {
  std::vector<std::string> out;
  // Only the name goes into the menu. Anything else a gate row holds has to be fetched from kGates
  // by the chosen number, which is why both must keep the same order.
  for (const FilmGate& g : kGates) out.push_back(g.name);
  return out;
}

// ---- hints shared by several rows -----------------------------------------------------------

constexpr const char* kCurveHint = "Output value at a fixed input position; curves interpolate linearly.";
// Shared by the six hue rows, whose values run from -180 to 180 around a neutral 0. The saturation
// rows beside them run from -1 to 1 and carry no hint.
constexpr const char* kDegrees = "Degrees.";

using S = Settings;
// A null pointer, not an empty text, and typed so that it can stand wherever a row takes a hint.
// Code that reads a hint must test for null before making a std::string of it or measuring its
// length, as both are undefined on a null pointer.
constexpr const char* kNoHint = nullptr;

// clang-format off
constexpr Control kControls[] = {
    // ---- Color Management ----
    group("groupColor", "Color Management", true),
    choice("inputEncoding", "Input", inputMenu, 1,
           "Encoding of the clip arriving at this node. Camera Log options decode to scene-linear ACEScg; "
           "do not pick a Log option for footage that is already viewing-transformed.", kByCode),
    choice("outputEncoding", "Output", fixedMenu<kOutputEncodingOptions>, 1,
           "Display encoding written by the node. Rec.709 here means Rec.709 primaries, D65, pure gamma 2.4.",
           kByCode),
    choice("viewTransform", "Log View Transform", fixedMenu<kViewTransformOptions>, 0,
           "Camera Log inputs only. Manufacturer LUT uses the bundled ARRI LogC3/LogC4, Sony s709 and RED Log "
           "Film LUTs after the scene-linear stages; Blackmagic has no LUT and uses the MV shoulder.", kByCode),

    // ---- Match Reference ----
    group("groupMatch", "Match Reference", true),
    text("referenceFile", "Reference Image", TextMode::FilePath, "",
         "Reference still (JPEG, PNG, TGA, BMP or PSD). Tip: export a still from Resolve's Gallery."),
    button("browseReference", "Browse...", "Choose the reference still."),
    choice("referenceEncoding", "Reference Input", inputMenu, 0, "Encoding of the reference still.", kByCode),
    choice("referenceView", "Reference View", fixedMenu<kReferenceViewOptions>, 0,
           "Show the reference still in the viewer next to the grade, to compare by eye. "
           "Turn it off before rendering.", kByCode),
    number("referenceWipe", "Wipe Position", 0.5, 0, 1,
           "Where the wipe divides the frame (Reference View: Wipe).", field<&S::referenceWipe>),
    choice("matchMethod", "Match Method", matchMethodMenu, 3,
           "Scene Match: shadow/midtone/highlight colour transfer (statistical + covariance + histogram, "
           "weighted by how well each fits) plus region correspondence (ground to ground, sky to sky); keeps "
           "the shot's brightness unless Luminance Match is raised (or Match Depth, for references far darker "
           "than the shot), and keeps dark subjects and highlights clean. Region Match gives each colour "
           "region its partner region's colour. Distribution Match copies the reference's colour distribution "
           "(can over-shift when the frames are composed differently). Classic is the iPad app's match. Shot "
           "Match is for two shots of one scene, from another position, angle, zoom or camera: it takes the "
           "reference's look whole (brightness, contrast and colour, skin included), pairing the points of the "
           "scene both pictures show, or following their exposure and white balance when they share none; its "
           "press turns Protect Skin Tones off. Auto uses Shot Match when the two pictures show the same scene "
           "and Scene Match otherwise, the status says which, and its press sets Luminance Match and Protect "
           "Skin Tones as the chosen method's press would (Scene Match: Luminance Match 0, skin protected). "
           "Press Match Reference again after changing it.", kByCode),
    button("matchReference", "Match Reference",
           "Analyse the current frame, as displayed through the view transform, against the reference: the "
           MV_EXPOSURE_MODEL_VERSION " exposure model as a bounded prior, an Oklab tone curve with locked endpoints, and the "
           "chosen colour transfer."),
    button("clearMatch", "Clear Match", "Remove the stored match."),
    number("matchStrength", "Match Strength", 1, 0, 1, "Zero is an exact bypass of the match.",
           field<&S::matchStrength>),
    number("matchLuminance", "Luminance Match", 1, 0, 1,
           "How much of the reference's brightness and contrast to take: 0 keeps the shot's own brightness "
           "(colour only), 1 is the full tone match. Match Reference sets it to 0 for Scene Match (also when "
           "Auto chooses it) and 1 for the others.", field<&S::matchLuminance>),
    number("matchDepth", "Match Depth", 0, 0, 1,
           "For references far darker or moodier than your shot. 0 is the normal match (unchanged). Raise it "
           "to pull the whole image down toward the reference's own darkness and deep tones - e.g. a "
           "near-black / night / space reference that the normal match keeps too bright. 1 adopts the "
           "reference's full tone range (can crush to near-black), so dial to taste. As it darkens, it also "
           "mutes the colour it darkens - the way real shadows desaturate - so bright clothing does not turn "
           "into an electric / \"burnt\" block of colour. Leave at 0 for ordinary references.",
           field<&S::matchDepth>),
    number("matchColorDepth", "Color Depth", 0, 0, 1,
           "How strongly to lean into the reference's overall dominant colour theme (e.g. a blue night look). "
           "0 is the normal match (unchanged). Raise it to push the whole image's colour toward the "
           "reference's dominant tone, past the normal match's safe limit; 1 pulls fully toward it. Eased on "
           "highlights and deep shadows, and skin is still protected. Pair with Match Depth for a full mood "
           "change. Leave at 0 for a faithful match.", field<&S::matchColorDepth>),
    number("matchRecover", "Recover Detail", 0, 0, 1,
           "Brings back texture a strong match flattened. A heavy match - especially a high Match Depth for a "
           "dark reference - can squash a whole brightness band flat, so fabric folds, foliage and skin lose "
           "their fine detail (e.g. blue trousers going smooth and painted). Raise this to restore that local "
           "contrast while KEEPING the overall darkness / mood you dialled in. 0 is the normal match "
           "(unchanged); 1 restores the most detail. It only reopens contrast - it does not change colour. "
           "Raise it if the image looks flat or plasticky after matching, typically alongside Match Depth.",
           field<&S::matchRecover>),
    toggle("protectSkin", "Protect Skin Tones", true, kNoHint, field<&S::protectSkin>),
    text("matchStatus", "Status", TextMode::Label, "No match yet.", kNoHint).quiet(),
    // The fitted match model as text: saved with the project, never shown.
    text("matchProfile", "Match Profile", TextMode::SingleLine, "", kNoHint).hidden(),

    // ---- Refine (Tavrel) ----
    group("groupRefine", "Refine (Tavrel)", false),
    number("temperature", "Temperature (K)", 6500, 2000, 12000,
           "Relative camera-style white balance; 6500 K is neutral.", field<&S::temperature>),
    number("exposure", "Exposure", 0, -3, 3, "Scene-linear stops.", field<&S::exposure>),
    number("contrast", "Contrast", 0, -1, 1, kNoHint, field<&S::contrast>),
    number("saturation", "Saturation", 0, -1, 1, kNoHint, field<&S::saturation>),
    number("slope", "Slope", 0, -1, 1, kNoHint, field<&S::slope>),
    number("highlightRolloff", "Highlight Rolloff", 0, 0, 1, kNoHint, field<&S::highlightRolloff>),
    number("shadowKnee", "Shadow Knee", 0, 0, 1, kNoHint, field<&S::shadowKnee>),
    color("shadowTint", "Shadows Tint", 0.5, 0.5, 0.5, "Pellix: 0.5 grey is neutral.", field<&S::shadowTint>),
    color("midTint", "Midtones Tint", 0.5, 0.5, 0.5, kNoHint, field<&S::midTint>),
    color("highlightTint", "Highlights Tint", 0.5, 0.5, 0.5, kNoHint, field<&S::highlightTint>),

    // ---- Grade - Primaries: Master, Red, Green, Blue ----
    group("groupPrimaries", "Grade - Primaries", false),
    number("liftMaster", "Lift Master", 0, -1, 1, kNoHint, element<&S::lift, 0>),
    number("liftRed", "Lift Red", 0, -1, 1, kNoHint, element<&S::lift, 1>),
    number("liftGreen", "Lift Green", 0, -1, 1, kNoHint, element<&S::lift, 2>),
    number("liftBlue", "Lift Blue", 0, -1, 1, kNoHint, element<&S::lift, 3>),
    number("gammaMaster", "Gamma Master", 1, 0.1, 3, kNoHint, element<&S::gamma, 0>),
    number("gammaRed", "Gamma Red", 1, 0.1, 3, kNoHint, element<&S::gamma, 1>),
    number("gammaGreen", "Gamma Green", 1, 0.1, 3, kNoHint, element<&S::gamma, 2>),
    number("gammaBlue", "Gamma Blue", 1, 0.1, 3, kNoHint, element<&S::gamma, 3>),
    number("gainMaster", "Gain Master", 1, 0, 3, kNoHint, element<&S::gain, 0>),
    number("gainRed", "Gain Red", 1, 0, 3, kNoHint, element<&S::gain, 1>),
    number("gainGreen", "Gain Green", 1, 0, 3, kNoHint, element<&S::gain, 2>),
    number("gainBlue", "Gain Blue", 1, 0, 3, kNoHint, element<&S::gain, 3>),

    // ---- Grade - Curves: Luma, Red, Green, Blue; knots at 0, 25, 50, 75 and 100 % ----
    group("groupCurves", "Grade - Curves", false),
    number("curveLuma0", "Luma 0%", 0, 0, 1, kCurveHint, element<&S::curves, 0, 0>),
    number("curveLuma1", "Luma 25%", 0.25, 0, 1, kCurveHint, element<&S::curves, 0, 1>),
    number("curveLuma2", "Luma 50%", 0.5, 0, 1, kCurveHint, element<&S::curves, 0, 2>),
    number("curveLuma3", "Luma 75%", 0.75, 0, 1, kCurveHint, element<&S::curves, 0, 3>),
    number("curveLuma4", "Luma 100%", 1, 0, 1, kCurveHint, element<&S::curves, 0, 4>),
    number("curveRed0", "Red 0%", 0, 0, 1, kCurveHint, element<&S::curves, 1, 0>),
    number("curveRed1", "Red 25%", 0.25, 0, 1, kCurveHint, element<&S::curves, 1, 1>),
    number("curveRed2", "Red 50%", 0.5, 0, 1, kCurveHint, element<&S::curves, 1, 2>),
    number("curveRed3", "Red 75%", 0.75, 0, 1, kCurveHint, element<&S::curves, 1, 3>),
    number("curveRed4", "Red 100%", 1, 0, 1, kCurveHint, element<&S::curves, 1, 4>),
    number("curveGreen0", "Green 0%", 0, 0, 1, kCurveHint, element<&S::curves, 2, 0>),
    number("curveGreen1", "Green 25%", 0.25, 0, 1, kCurveHint, element<&S::curves, 2, 1>),
    number("curveGreen2", "Green 50%", 0.5, 0, 1, kCurveHint, element<&S::curves, 2, 2>),
    number("curveGreen3", "Green 75%", 0.75, 0, 1, kCurveHint, element<&S::curves, 2, 3>),
    number("curveGreen4", "Green 100%", 1, 0, 1, kCurveHint, element<&S::curves, 2, 4>),
    number("curveBlue0", "Blue 0%", 0, 0, 1, kCurveHint, element<&S::curves, 3, 0>),
    number("curveBlue1", "Blue 25%", 0.25, 0, 1, kCurveHint, element<&S::curves, 3, 1>),
    number("curveBlue2", "Blue 50%", 0.5, 0, 1, kCurveHint, element<&S::curves, 3, 2>),
    number("curveBlue3", "Blue 75%", 0.75, 0, 1, kCurveHint, element<&S::curves, 3, 3>),
    number("curveBlue4", "Blue 100%", 1, 0, 1, kCurveHint, element<&S::curves, 3, 4>),

    // ---- Grade - Six Vectors: Red, Yellow, Green, Cyan, Blue, Magenta ----
    group("groupVectors", "Grade - Six Vectors", false),
    number("hueRed", "Red Hue", 0, -180, 180, kDegrees, element<&S::hue, 0>),
    number("hueYellow", "Yellow Hue", 0, -180, 180, kDegrees, element<&S::hue, 1>),
    number("hueGreen", "Green Hue", 0, -180, 180, kDegrees, element<&S::hue, 2>),
    number("hueCyan", "Cyan Hue", 0, -180, 180, kDegrees, element<&S::hue, 3>),
    number("hueBlue", "Blue Hue", 0, -180, 180, kDegrees, element<&S::hue, 4>),
    number("hueMagenta", "Magenta Hue", 0, -180, 180, kDegrees, element<&S::hue, 5>),
    number("satRed", "Red Saturation", 0, -1, 1, kNoHint, element<&S::sat, 0>),
    number("satYellow", "Yellow Saturation", 0, -1, 1, kNoHint, element<&S::sat, 1>),
    number("satGreen", "Green Saturation", 0, -1, 1, kNoHint, element<&S::sat, 2>),
    number("satCyan", "Cyan Saturation", 0, -1, 1, kNoHint, element<&S::sat, 3>),
    number("satBlue", "Blue Saturation", 0, -1, 1, kNoHint, element<&S::sat, 4>),
    number("satMagenta", "Magenta Saturation", 0, -1, 1, kNoHint, element<&S::sat, 5>),

    // ---- LUT Import / Export ----
    group("groupLUT", "LUT Import / Export", true),
    button("importLUT", "Import LUT...",
           "Apply a 3D .cube look (2-65 points) after the view transform, before Grade."),
    text("lutFile", "LUT File", TextMode::FilePath, "", "Imported LUT path. Clear it to switch the LUT off."),
    choice("lutEncoding", "LUT Expects", fixedMenu<kLutEncodingOptions>, 1,
           "Display encoding the imported LUT was built for.", kByCode),
    number("lutAmount", "LUT Amount", 1, 0, 1, kNoHint, field<&S::lutAmount>),
    button("clearLUT", "Clear LUT", "Remove the imported LUT."),
    text("lutStatus", "LUT Status", TextMode::Label, "No LUT imported.", kNoHint).quiet(),
    choice("exportType", "Export", fixedMenu<kExportTypeOptions>, 0,
           "Full pipeline bakes the camera input transform too; Look only is for display-encoded footage.",
           kByCode),
    choice("exportSize", "Export Size", fixedMenu<kExportSizeOptions>, 0,
           "65-point follows hard clips and strong looks more closely; many cameras and monitors only "
           "accept 33.", kByCode),
    button("exportLUT", "Export LUT...",
           "Save the current look as a .cube. Grain, halation, bloom and gates are not included."),

    // ---- Looks ----
    group("groupLooks", "Looks", true),
    choice("palette", "Marrowen", paletteMenu, 0,
           "Quenby palettes: editable three-point perceptual Oklab chroma shifts. Not calibrated film emulations.",
           kByCode),
    color("paletteShadows", "Palette Shadows", 0.5, 0.5, 0.5, kNoHint, field<&S::paletteShadows>),
    color("paletteMids", "Palette Midtones", 0.5, 0.5, 0.5, kNoHint, field<&S::paletteMids>),
    color("paletteHighlights", "Palette Highlights", 0.5, 0.5, 0.5, kNoHint, field<&S::paletteHighlights>),
    number("paletteAmount", "Palette Amount", 1, 0, 2, "Above 1 applies a second palette pass.",
           field<&S::paletteAmount>),
    choice("stockLook", "Stock Color Look", stockLookMenu, 0,
           "Film-inspired print looks (artistic, not manufacturer data).", field<&S::stockLook>),
    number("stockLookAmount", "Stock Look Amount", 1, 0, 1, kNoHint, field<&S::stockLookAmount>),

    // ---- Texture ----
    group("groupTexture", "Texture", true),
    choice("grainStock", "Grain Stock", grainStockMenu, 0,
           "Loads the stock's grain, halation and bloom values and its color look.", kByCode),
    number("grainAmount", "Grain Amount", 0, 0, 1, kNoHint, field<&S::grainAmount>),
    number("grainSize", "Grain Size", 1, 0.1, 5, kNoHint, field<&S::grainSize>),
    number("grainSaturation", "Grain Saturation", 1, 0, 1, "0 = monochrome grain.", field<&S::grainSaturation>),
    number("halation", "Halation", 0, 0, 1, kNoHint, field<&S::halation>),
    number("halationThreshold", "Halation Threshold", 0.5, 0, 1, kNoHint, field<&S::halationThreshold>),
    number("bloom", "Bloom", 0, 0, 1, kNoHint, field<&S::bloom>),
    choice("filmGate", "Film Gate", filmGateMenu, 0, kNoHint, kByCode),
    number("gateAspect", "Custom Aspect", 2.39, 0.1, 10, "Width / height of the custom gate.", kByCode),
    number("gateGlow", "Gate Glow Spread", 0.5, 0, 1, kNoHint, field<&S::gateGlow>),
    number("gateOpacity", "Gate Opacity", 1, 0, 1, kNoHint, field<&S::gateOpacity>),
    number("gateRadius", "Gate Corner Radius", 0, 0, 1, kNoHint, field<&S::gateRadius>),
    number("gateTangent", "Gate Corner Tangent", 0.5, 0, 1, kNoHint, field<&S::gateTangent>),
    number("gateBlur", "Gate Blur", 0, 0, 1, kNoHint, field<&S::gateBlur>),
    toggle("grainOverGate", "Grain Affects Gate", false, kNoHint, field<&S::grainOverGate>),
    toggle("animateGrain", "Animate Grain", true,
           "New grain pattern every frame (off = frozen, like the app's stills).", kByCode),
    // A wide accepted range with a short slider.
    integer("grainSeed", "Grain Seed", 0, 0, 1000000, 0, 1000, "Offsets the grain pattern.", kByCode),
};
// clang-format on

}  // namespace

// The count covers every row, including group headings, buttons, the two status labels and the
// hidden matchProfile text, so a caller that wants values must look at the kind of each row. Rows
// come in table order, with a group heading ahead of the controls listed under it. kControls is a
// constant with static storage, so it is ready before any run-time initialisation and lasts until
// the process ends.
ControlTable controlTable() { return {kControls, std::size(kControls)}; }

// Walks the table from the top and compares whole names, case included. It matches the internal
// name and not the label: "liftRed" finds its row, while "Lift Red" gives null. Names have to be
// unique, because the first match wins and a later row with the same name could never be found.
const Control* findControl(const std::string& name) {
  // The loop variable must stay a reference: the address returned is then that of the table's own
  // row, which remains valid for the whole run. With a copy, the pointer would dangle as soon as
  // the function returned.
  for (const Control& c : kControls)
    if (name == c.name) return &c;
  // An unknown name is an ordinary result and raises no error, so callers must check for null
  // before using the row.
  return nullptr;
}

}  // namespace mv
