// Built-in preset tables and the option texts of the effect's choice menus.
//
// The control descriptions, the settings snapshot and the control reactions index
// these tables by a choice index that comes from the host. Such an index may be anything a project file holds, so every
// user goes through the look-up helpers below (or clampMenuIndex), which never
// index past the end of a table.
#ifndef MV_HOST_PRESETS_H
#define MV_HOST_PRESETS_H

#include <array>
#include <cstddef>

#include "core/menu_index.h"
#include "core/settings.h"
#include "pipeline/camera.h"

namespace mv {

// ---- Inputs ("Input" and "Reference Input" menus) ------------------------------------------
// One row of the input menu: the label, the input it selects, and whether
// Sony footage is in S-Gamut3.Cine (true) or S-Gamut3 (false); true without
// effect for every other camera.
struct InputOption {
  const char* label;
  CameraInput input;
  bool cine;
};

inline constexpr std::array<InputOption, 10> kInputOptions{{
    {"Photo / sRGB", kInputPhotoSRGB, true},
    {"Rec.709 - gamma 2.4", kInputRec709, true},
    {"ARRI ALEXA - LogC3 EI 800 / AWG3", kInputLogC3, true},
    {"ARRI ALEXA - LogC4 / AWG4", kInputLogC4, true},
    {"Sony VENICE - S-Log3 / S-Gamut3.Cine", kInputVenice, true},
    {"Sony VENICE - S-Log3 / S-Gamut3", kInputVenice, false},
    {"Sony FX3 / FX30 / FX6 - S-Log3 / S-Gamut3.Cine", kInputFX3, true},
    {"Sony FX3 / FX30 / FX6 - S-Log3 / S-Gamut3", kInputFX3, false},
    {"Blackmagic - Film Gen 5 / WG Gen 4/5", kInputBMDFilm5, true},
    {"RED - Log Film (Rec.709 primaries assumed)", kInputRedLogFilm, true},
}};

// ---- Palette presets ("Marrowen" menu) ------------------------------------------------

// One palette preset: the menu name, the relative path of the look LUT the
// preset was derived from (only its "B&W/" prefix is ever read) and the three
// colours given to paletteShadows, paletteMids and paletteHighlights.
struct PalettePreset {
  const char* name;
  const char* lutPath;
  float shadows[3];
  float mids[3];
  float highlights[3];
};

constexpr int kPaletteCount = 21;
// Row r (0-based) is palette menu option r + 1; menu option 0 is kPaletteOff.
extern const std::array<PalettePreset, kPaletteCount> kPalettes;

constexpr const char* kPaletteOff = "Off";
constexpr int kPaletteMenuSize = kPaletteCount + 1;  // "Off" then the 21 presets

// The preset chosen by palette menu option `option`, or null for "Off" and for
// any index outside 1..21.
const PalettePreset* paletteForOption(int option);

// Whether the preset's look LUT path marks it as a black-and-white look
// (its path begins with "B&W/").
bool paletteIsMono(const PalettePreset& preset);

// The text of palette menu option `option` (clamped into the menu).
const char* paletteMenuText(int option);

// ---- Stock colour looks ("Stock Color Look" menu) --------------------------------------

// The look names of menu options 1..5, in menu order.
extern const std::array<const char*, kStockLookCount> kStockLookNames;

constexpr const char* kStockLookNone = "None";
constexpr int kStockLookMenuSize = kStockLookCount + 1;  // "None" then the five looks

// The text of stock look menu option `option` (clamped into the menu).
const char* stockLookMenuText(int option);

// ---- Grain stocks ("Grain Stock" menu) ---------------------------------------------------

// One grain stock: the menu name and the values given to grainAmount,
// grainSize, halation and bloom.
struct GrainStock {
  const char* name;
  float grainAmount;
  float grainSize;
  float halation;
  float bloom;
};

constexpr int kStockCount = 15;
// Row s is grain stock menu option s; option kGrainStockCustom has no row.
extern const std::array<GrainStock, kStockCount> kStocks;

constexpr const char* kGrainStockCustomName = "Custom";
constexpr int kGrainStockCustom = kStockCount;        // index 15
constexpr int kGrainStockMenuSize = kStockCount + 1;  // the 15 stocks then "Custom"

// The stock chosen by grain stock menu option `option`, or null for "Custom"
// and for any index outside 0..14.
const GrainStock* stockForOption(int option);

// The text of grain stock menu option `option` (clamped into the menu).
const char* grainStockMenuText(int option);

// ---- Film gates ("Film Gate" menu) ---------------------------------------------------------

// One film gate: the menu name and its aspect ratio (width over height).
// Row 0 ("Off") has aspect 0, meaning no gate. The last row, "Custom aspect
// ratio", also stores 0: its aspect comes from the gateAspect control.
struct FilmGate {
  const char* name;
  float aspect;
};

constexpr int kGateCount = 13;
// Row g is film gate menu option g.
extern const std::array<FilmGate, kGateCount> kGates;

constexpr int kGateOff = 0;
constexpr int kGateCustom = 12;  // "Custom aspect ratio"

// The text of film gate menu option `option` (clamped into the menu).
const char* filmGateMenuText(int option);

// ---- Fixed menus ------------------------------------------------------------------------------

// "Output" (outputEncoding).
extern const std::array<const char*, 2> kOutputEncodingOptions;
// "Log View Transform" (viewTransform): 0 manufacturer LUT, 1 MV shoulder, 2 clip.
extern const std::array<const char*, 3> kViewTransformOptions;
// "Reference View" (referenceView): 0 off, 1 wipe, 2 inset, 3 reference only.
extern const std::array<const char*, 4> kReferenceViewOptions;
// "LUT Expects" (lutEncoding).
extern const std::array<const char*, 2> kLutEncodingOptions;
// "Export" (exportType).
extern const std::array<const char*, 2> kExportTypeOptions;
// "Export Size" (exportSize).
extern const std::array<const char*, 2> kExportSizeOptions;

// The entry of a fixed menu at a clamped index.
template <std::size_t N>
const char* menuText(const std::array<const char*, N>& menu, int option) {
  static_assert(N > 0, "a menu has at least one option");
  return menu[static_cast<std::size_t>(clampMenuIndex(option, static_cast<int>(N)))];
}

}  // namespace mv

#endif
