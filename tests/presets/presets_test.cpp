// Guards the built-in preset tables against transcription slips (a mistyped
// digit, swapped channels, a lost or duplicated row) and checks that the menu
// look-ups never index past a table.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "host/presets.h"

namespace {

// Sum of value x (flat position + 1) over a table, in double. Every product and
// partial sum is exact in double for these float tables, so any changed digit,
// or two values swapped, moves the result; the expected figures are computed
// from the catalogue's own decimal values read as 32-bit floats.
double paletteChecksum() {
  double sum = 0;
  int w = 1;
  for (const mv::PalettePreset& p : mv::kPalettes) {
    for (const float* colour : {p.shadows, p.mids, p.highlights})
      for (int c = 0; c < 3; ++c) sum += static_cast<double>(colour[c]) * w++;
  }
  return sum;
}

TEST(Presets, TableValuesMatchTheirChecksums) {
  EXPECT_EQ(paletteChecksum(), 6902.432676474331);

  double stocks = 0;
  int w = 1;
  for (const mv::GrainStock& s : mv::kStocks) {
    for (float v : {s.grainAmount, s.grainSize, s.halation, s.bloom}) stocks += static_cast<double>(v) * w++;
  }
  EXPECT_EQ(stocks, 698.059998575598);

  double gates = 0;
  w = 1;
  for (const mv::FilmGate& g : mv::kGates) gates += static_cast<double>(g.aspect) * w++;
  EXPECT_EQ(gates, 140.05999875068665);
}

TEST(Presets, MenusHaveTheirSizesAndUniqueNames) {
  EXPECT_EQ(mv::kPalettes.size(), 21u);
  EXPECT_EQ(mv::kStocks.size(), 15u);
  EXPECT_EQ(mv::kGates.size(), 13u);
  EXPECT_EQ(mv::kStockLookNames.size(), 5u);
  EXPECT_EQ(mv::kPaletteMenuSize, 22);
  EXPECT_EQ(mv::kGrainStockMenuSize, 16);
  EXPECT_EQ(mv::kStockLookMenuSize, 6);

  std::set<std::string> palettes, stocks, gates;
  for (const auto& p : mv::kPalettes) palettes.insert(p.name);
  for (const auto& s : mv::kStocks) stocks.insert(s.name);
  for (const auto& g : mv::kGates) gates.insert(g.name);
  EXPECT_EQ(palettes.size(), mv::kPalettes.size());
  EXPECT_EQ(stocks.size(), mv::kStocks.size());
  EXPECT_EQ(gates.size(), mv::kGates.size());
}

TEST(Presets, OnlyTheBlackAndWhitePaletteIsMono) {
  int mono = 0;
  for (int option = 1; option <= mv::kPaletteCount; ++option) {
    const mv::PalettePreset* p = mv::paletteForOption(option);
    ASSERT_NE(p, nullptr);
    if (mv::paletteIsMono(*p)) {
      ++mono;
      EXPECT_EQ(option, 2);
      EXPECT_STREQ(p->name, "B&W");
    }
  }
  EXPECT_EQ(mono, 1);

  // The B&W preset is neutral grey in every channel.
  const mv::PalettePreset& bw = *mv::paletteForOption(2);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(bw.shadows[c], 0.020320872f);
    EXPECT_EQ(bw.mids[c], 0.47149792f);
    EXPECT_EQ(bw.highlights[c], 0.72127295f);
  }
}

TEST(Presets, NaturalVariantsRepeatTheirBasePalette) {
  const auto same = [](const mv::PalettePreset& a, const mv::PalettePreset& b) {
    return std::memcmp(a.shadows, b.shadows, sizeof a.shadows) == 0 &&
           std::memcmp(a.mids, b.mids, sizeof a.mids) == 0 &&
           std::memcmp(a.highlights, b.highlights, sizeof a.highlights) == 0;
  };
  EXPECT_STREQ(mv::paletteForOption(12)->name, "Interior shadows - Standard Natural");
  EXPECT_TRUE(same(*mv::paletteForOption(11), *mv::paletteForOption(12)));
  EXPECT_STREQ(mv::paletteForOption(16)->name, "Neon corridor - Flat Natural");
  EXPECT_TRUE(same(*mv::paletteForOption(15), *mv::paletteForOption(16)));
}

TEST(Presets, RowsSitAtTheirMenuIndices) {
  const mv::GrainStock* cine = mv::stockForOption(8);
  ASSERT_NE(cine, nullptr);
  EXPECT_STREQ(cine->name, "CineStill 800T");
  EXPECT_EQ(cine->grainAmount, 0.14f);
  EXPECT_EQ(cine->grainSize, 1.8f);
  EXPECT_EQ(cine->halation, 0.35f);
  EXPECT_EQ(cine->bloom, 0.22f);
  EXPECT_STREQ(mv::stockForOption(0)->name, "Off");

  EXPECT_EQ(mv::kGates[mv::kGateOff].aspect, 0.0f);
  EXPECT_EQ(mv::kGates[1].aspect, 1.33f);
  EXPECT_STREQ(mv::kGates[mv::kGateCustom].name, "Custom aspect ratio");
  for (int g = 1; g < mv::kGateCustom; ++g) EXPECT_GT(mv::kGates[g].aspect, 1.0f) << g;

  // Stock reactions select looks 3, 4 and 5 by index.
  EXPECT_STREQ(mv::stockLookMenuText(0), "None");
  EXPECT_STREQ(mv::stockLookMenuText(3), "Mono");
  EXPECT_STREQ(mv::stockLookMenuText(4), "2383-inspired");
  EXPECT_STREQ(mv::stockLookMenuText(5), "3513-inspired");
}

TEST(Presets, OutOfRangeIndicesNeverReadPastATable) {
  for (int bad : {-1000, -1, 0, 22, 1 << 30}) EXPECT_EQ(mv::paletteForOption(bad), nullptr) << bad;
  for (int bad : {-1, 15, 16, 1 << 30}) EXPECT_EQ(mv::stockForOption(bad), nullptr) << bad;

  EXPECT_STREQ(mv::paletteMenuText(-5), "Off");
  EXPECT_STREQ(mv::paletteMenuText(99), "WARM");
  EXPECT_STREQ(mv::grainStockMenuText(15), "Custom");
  EXPECT_STREQ(mv::grainStockMenuText(1 << 30), "Custom");
  EXPECT_STREQ(mv::grainStockMenuText(-3), "Off");
  EXPECT_STREQ(mv::stockLookMenuText(6), "3513-inspired");
  EXPECT_STREQ(mv::filmGateMenuText(13), "Custom aspect ratio");
  EXPECT_STREQ(mv::filmGateMenuText(-1), "Off");
  EXPECT_STREQ(mv::menuText(mv::kReferenceViewOptions, 7), "Reference only");
  EXPECT_STREQ(mv::menuText(mv::kViewTransformOptions, -2), "Manufacturer LUT (ARRI / Sony / RED)");
}

}  // namespace
