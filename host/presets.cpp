/*
 * Holds the constant preset tables and fixed menu texts, and turns a choice index from the host
 * into a table row or a label. The ForOption functions return null for an index without a row,
 * which lets WorkspacePlugin::changedParam leave the preset's controls alone; the MenuText
 * functions clamp instead, so a caller gets a text for an index outside the menu too. Palettes and
 * stock looks sit one row below their option number, because option 0 is a word with no row; grain
 * stocks and gates use the option number as the row. Row order is therefore menu order, and moving
 * a row changes what a stored index selects. The pointers handed out refer to these static tables,
 * so callers never free them.
 */
#include "host/presets.h"

#include <cstring>

namespace mv {

// Each colour is the shortest decimal that reads back as the stored float.
const std::array<PalettePreset, kPaletteCount> kPalettes = {{
    {"Arcade colour",
     "Arcade colour/Arcade colour.cube",
     {0.058901995f, 0.11380396f, 0.11380396f},
     {0.66658956f, 0.1999999f, 0.2313726f},
     {0.819531f, 0.8156864f, 0.69411796f}},
    {"B&W",
     "B&W/B&W.cube",
     {0.020320872f, 0.020320872f, 0.020320872f},
     {0.47149792f, 0.47149792f, 0.47149792f},
     {0.72127295f, 0.72127295f, 0.72127295f}},
    {"COLD",
     "COLD/COLD.cube",
     {0.008084468f, 0.24337867f, 0.45116162f},
     {0.12174169f, 0.4184542f, 0.56378317f},
     {0.038997833f, 0.50980383f, 0.4313723f}},
    {"Daylight portrait",
     "Daylight portrait/Daylight portrait.cube",
     {0.03529414f, 0.03529414f, 0.003921569f},
     {0.23152944f, 0.4625883f, 0.62698054f},
     {0.7294119f, 0.6979626f, 0.65482485f}},
    {"Desert warmth",
     "Desert warmth/Desert warmth.cube",
     {0.14901967f, 0.14901967f, 0.14901967f},
     {0.5073432f, 0.5888506f, 0.4667436f},
     {0.9490201f, 0.9450986f, 0.721492f}},
    {"Graphic daylight",
     "Graphic daylight/Graphic daylight.cube",
     {0.57247245f, 0.039292574f, 0.01576317f},
     {0.2472851f, 0.3727753f, 0.42368016f},
     {0.85874635f, 0.81168723f, 0.7646288f}},
    {"Harbour Amber",
     "Harbour Amber/Harbour Amber.cube",
     {0.04005603f, 0.054995343f, 0.058823563f},
     {0.061012346f, 0.17720026f, 0.18422256f},
     {0.575194f, 0.5242132f, 0.35212052f}},
    {"HEAVY FILM",
     "HEAVY FILM/HEAVY FILM.cube",
     {0.5467124f, 0.11274516f, 0.07502886f},
     {0.6139107f, 0.45712188f, 0.30906406f},
     {0.7539073f, 0.6079565f, 0.47468057f}},
    {"HIGH CONTRAST",
     "HIGH CONTRAST/HIGH CONTRAST.cube",
     {0.0011935211f, 0.0014208582f, 0.0013640239f},
     {0.75708896f, 0.41598785f, 0.011463047f},
     {0.9922775f, 1.0f, 0.9961388f}},
    {"HIGHSATURATION",
     "HIGHSATURATION/HIGHSATURATION.cube",
     {0.94267654f, 0.31931973f, 0.09936561f},
     {0.24852212f, 0.7074045f, 0.4569508f},
     {0.8591932f, 0.7207551f, 0.26755458f}},
    {"Interior shadows",
     "Interior shadows/Interior shadows.cube",
     {0.081287f, 0.07508101f, 0.057490937f},
     {0.2954249f, 0.22875825f, 0.15032691f},
     {0.6587466f, 0.5960018f, 0.5293346f}},
    {"Interior shadows - Standard Natural",
     "Interior shadows/Interior shadows - Standard Natural.cube",
     {0.081287f, 0.07508101f, 0.057490937f},
     {0.2954249f, 0.22875825f, 0.15032691f},
     {0.6587466f, 0.5960018f, 0.5293346f}},
    {"LOW CONTRAST",
     "LOW CONTRAST/LOW CONTRAST.cube",
     {0.51390356f, 0.4313722f, 0.25098038f},
     {0.5336844f, 0.47930953f, 0.44787857f},
     {0.6158591f, 0.6940605f, 0.64717436f}},
    {"LOW SATURATION",
     "LOW SATURATION/LOW SATURATION.cube",
     {0.3847963f, 0.45134264f, 0.4043436f},
     {0.71387094f, 0.6276689f, 0.53369635f},
     {0.7720372f, 0.85694736f, 0.76675165f}},
    {"Neon corridor",
     "Neon corridor/Neon corridor.cube",
     {0.011764706f, 0.019607846f, 0.015686275f},
     {0.26003012f, 0.08657622f, 0.20067862f},
     {0.7959243f, 0.10980398f, 0.23921578f}},
    {"Neon corridor - Flat Natural",
     "Neon corridor/Neon corridor - Flat Natural.cube",
     {0.011764706f, 0.019607846f, 0.015686275f},
     {0.26003012f, 0.08657622f, 0.20067862f},
     {0.7959243f, 0.10980398f, 0.23921578f}},
    {"Neon detail",
     "Neon detail/Neon detail.cube",
     {0.0f, 0.0f, 0.0f},
     {0.019992309f, 0.21084197f, 0.27720094f},
     {0.670588f, 0.9214151f, 0.9607078f}},
    {"Olive Control",
     "Olive Control/Olive Control.cube",
     {0.092825845f, 0.13356414f, 0.10412923f},
     {0.22097588f, 0.24441414f, 0.18896489f},
     {0.63812125f, 0.64587307f, 0.5009576f}},
    {"Quiet portrait",
     "Quiet portrait/Quiet portrait.cube",
     {0.008870215f, 0.02763773f, 0.05116716f},
     {0.40784332f, 0.10980395f, 0.11764713f},
     {0.60638404f, 0.5164614f, 0.2195167f}},
    {"Sunlit street",
     "Sunlit street/Sunlit street.cube",
     {0.07843138f, 0.08627456f, 0.13333331f},
     {0.43944216f, 0.34117633f, 0.22368033f},
     {0.8196079f, 0.7332565f, 0.5724724f}},
    {"WARM",
     "WARM/WARM.cube",
     {0.7845586f, 0.25974253f, 0.15386024f},
     {0.9453125f, 0.70231766f, 0.3895899f},
     {0.948736f, 0.7640805f, 0.61045724f}},
}};

// stockLookForStock in workspace_plugin.cpp returns option numbers, not names: 3 is "Mono", 4 is
// "2383-inspired" and 5 is "3513-inspired". Reordering these rows means changing those numbers
// too.
const std::array<const char*, kStockLookCount> kStockLookNames = {{
    "Warm Print",
    "Cool Print",
    "Mono",
    "2383-inspired",
    "3513-inspired",
}};

// The names are also data: stockLookForStock looks for "Tri-X", "T-Max" and "Fuji" in them and
// compares with "Off", so renaming a stock can change the colour look that comes with it. "Kodak
// Tri-X 400" gives look 3, "Fuji Eterna" look 5 and "Kodak Gold" look 4.
const std::array<GrainStock, kStockCount> kStocks = {{
    {"Off", 0.0f, 1.0f, 0.0f, 0.0f},
    {"Kodak 5219", 0.06f, 1.2f, 0.15f, 0.1f},
    {"Kodak Gold", 0.1f, 1.6f, 0.25f, 0.15f},
    {"Kodak Vision3 250D", 0.05f, 1.0f, 0.1f, 0.08f},
    {"Fuji Eterna", 0.04f, 1.3f, 0.08f, 0.05f},
    {"Kodak Portra 400", 0.05f, 1.0f, 0.05f, 0.04f},
    {"Kodak Portra 800", 0.06f, 1.2f, 0.08f, 0.06f},
    {"Kodak Vision3 500T", 0.07f, 1.4f, 0.2f, 0.12f},
    {"CineStill 800T", 0.14f, 1.8f, 0.35f, 0.22f},
    {"Kodak Ektachrome E100", 0.03f, 0.9f, 0.04f, 0.03f},
    {"Kodak Tri-X 400", 0.11f, 1.7f, 0.06f, 0.05f},
    {"Fuji Pro 400H", 0.03f, 0.9f, 0.05f, 0.04f},
    {"Kodak Vision3 200T", 0.05f, 1.1f, 0.15f, 0.1f},
    {"Kodak T-Max 3200", 0.18f, 2.0f, 0.07f, 0.06f},
    {"Kodak Portra 160", 0.04f, 0.9f, 0.04f, 0.03f},
}};

// gather reads the aspect from this table only for options below kGateCustom (12) and takes later
// ones from the gateAspect control. A new gate must go before the custom row, with kGateCustom and
// kGateCount raised to match.
const std::array<FilmGate, kGateCount> kGates = {{
    {"Off", 0.0f},
    {"4-Perf 35mm - Academy 1.33", 1.33f},
    {"4-Perf 35mm - Widescreen 1.78", 1.78f},
    {"4-Perf 35mm - Flat 1.85", 1.85f},
    {"4-Perf 35mm - Scope 2.35", 2.35f},
    {"3-Perf 35mm - 2.35", 2.35f},
    {"2-Perf 35mm - Widescreen 2.35", 2.35f},
    {"Super 16 - 1.66", 1.66f},
    {"Super 8 - 1.44", 1.44f},
    {"VistaVision (8-Perf 35mm) - 1.50", 1.5f},
    {"65mm 5-Perf - 2.20", 2.2f},
    {"65mm 15-Perf / IMAX - 1.41", 1.41f},
    {"Custom aspect ratio", 0.0f},  // aspect taken from the gateAspect control
}};

// colorConfig tests for index 1 to choose Rec.709; any other index means sRGB.
const std::array<const char*, 2> kOutputEncodingOptions = {{"sRGB", "Rec.709 - gamma 2.4"}};

// updateEnabled treats index 0 as the manufacturer LUT when it checks that the LUT can be loaded.
// colorConfig clamps with a literal 3, so a new entry needs that number changed as well.
const std::array<const char*, 3> kViewTransformOptions = {{
    "Manufacturer LUT (ARRI / Sony / RED)",
    "MV SDR shoulder",
    "Clip (no shoulder)",
}};

// Index 0 lets gather skip loading the reference still. gather clamps with a literal 4, which has
// to follow the length of this list.
const std::array<const char*, 4> kReferenceViewOptions = {{
    "Off",
    "Wipe (grade | reference)",
    "Inset (corner)",
    "Reference only",
}};

const std::array<const char*, 2> kLutEncodingOptions = {{"sRGB", "Rec.709 - gamma 2.4"}};

// exportLUT takes index 1 as look only and any other index as the full pipeline.
const std::array<const char*, 2> kExportTypeOptions = {{
    "Full pipeline (Input -> Output)",
    "Look only (Output -> Output)",
}};

// The point counts in these texts are not parsed: exportLUT maps index 1 to 65 and any other index
// to 33.
const std::array<const char*, 2> kExportSizeOptions = {{
    "33-point (cameras / monitors)",
    "65-point (finer, for Resolve)",
}};

const PalettePreset* paletteForOption(int option) {
  // Checked before the shift: option 0 would become -1, which the cast turns into a huge index.
  // Option 1 gives row 0 and option 21 gives row 20.
  if (option < 1 || option > kPaletteCount) return nullptr;
  return &kPalettes[static_cast<std::size_t>(option - 1)];
}

bool paletteIsMono(const PalettePreset& preset) {
  // Four characters are compared, slash included, so the folder must be exactly "B&W", in that
  // case. The preset's name plays no part, and a null path counts as colour.
  return preset.lutPath != nullptr && std::strncmp(preset.lutPath, "B&W/", 4) == 0;
}

const char* paletteMenuText(int option) {
  const int i = clampMenuIndex(option, kPaletteMenuSize);
  // Option 3 reads row 2, "COLD". The test for 0 comes first because "Off" has no row.
  return i == 0 ? kPaletteOff : kPalettes[static_cast<std::size_t>(i - 1)].name;
}

const char* stockLookMenuText(int option) {
  // The clamp uses the menu size, one more than the table's, so the last look stays reachable:
  // option 5 reads row 4.
  const int i = clampMenuIndex(option, kStockLookMenuSize);
  return i == 0 ? kStockLookNone : kStockLookNames[static_cast<std::size_t>(i - 1)];
}

const GrainStock* stockForOption(int option) {
  // Unlike the palette's "Off", option 0 passes and returns a real row, so choosing it writes that
  // row's values to the grain, halation and bloom controls.
  if (option < 0 || option >= kStockCount) return nullptr;
  return &kStocks[static_cast<std::size_t>(option)];
}

const char* grainStockMenuText(int option) {
  const int i = clampMenuIndex(option, kGrainStockMenuSize);
  // "Custom" is index 15, one past the last row, so it must be caught before the table is read.
  return i == kGrainStockCustom ? kGrainStockCustomName : kStocks[static_cast<std::size_t>(i)].name;
}

const char* filmGateMenuText(int option) {
  return kGates[static_cast<std::size_t>(clampMenuIndex(option, kGateCount))].name;
}

}  // namespace mv
