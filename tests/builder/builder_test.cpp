// The parameter-block builder and the creative LUT cache: which stages a snapshot
// switches on, how controls combine into block values, when the sampled cubes are
// reused, and how the LUT cache follows the file on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lut/creative_lut.h"
#include "core/analysis_image.h"
#include "match/analysis_render.h"
#include "core/perceptual_match.h"
#include "pipeline/builder.h"
#include "pipeline/camera.h"
#include "core/mv_kernel.h"
#include "host/presets.h"
#include "support/temp_dir.h"

namespace {

// A NaN compares unequal to everything, itself included, so no expected value below can be a NaN.
// Cases that feed one in check a flag, a zero or finiteness instead.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Slots that must hold exactly 0 or 1 whatever the settings, walked by the NaN test. Slots such as
// MV_P_SHOULDER or MV_P_REF_MODE stay out because they carry values (0.7 or 2 in the tests below).
const int kFlags[] = {MV_P_TONE,       MV_P_MATCH_ON,   MV_P_SKIN,          MV_P_KELVIN_ON,       MV_P_REFINE_ON,
                      MV_P_GRADE_ON,   MV_P_PALETTE_ON, MV_P_PALETTE_MONO,  MV_P_PALETTE_NEUTRAL, MV_P_STOCK_ON,
                      MV_P_STOCK_MONO, MV_P_TEX_ON,     MV_P_TEX_OVER_GATE, MV_P_OUT_709,         MV_P_VIEW_TONE,
                      MV_P_CLUT_ON,    MV_P_CLUT_709};

// Starts from an empty cube cache on each call, so no sampled cube carries over between builds.
// Tests about reuse or keys call mv::buildParams with a cache they hold themselves.
std::vector<float> build(const mv::Settings& s, int w = 16, int h = 8) {
  mv::CubeCache cache;
  std::vector<float> b;
  mv::buildParams(s, w, h, cache, b);
  return b;
}

// A usable match: lightness 0.1..0.9, a brighter middle and a warm midtone push.
mv::PerceptualMatch sampleMatch() {
  mv::PerceptualMatch m;
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = 0.1f + 0.1f * i;
    // Knots 1 to 7 are raised by 0.04 and the two ends stay put: knot 4 maps 0.5 to 0.54, while
    // 0.1 and 0.9 map to themselves.
    m.dstL[i] = m.srcL[i] + (i > 0 && i < 8 ? 0.04f : 0.0f);
  }
  m.midAB[0] = 0.02f;
  m.midAB[1] = 0.03f;
  m.refL[4] = 0.35f;
  // The reference colour offset must not be zero: the colour depth adjustment needs a direction,
  // and one match case below clears this pair to show the adjustment then does nothing.
  m.refAB[0] = -0.02f;
  m.refAB[1] = -0.04f;
  return m;
}

// A non-zero `floats` overrides the data length, which makes a LUT whose size and data disagree.
// With 0 the length is n * n * n * 3, so lattice(3) holds 81 floats.
std::shared_ptr<const mv::ViewLUT> lattice(int n, bool threeD = true, size_t floats = 0) {
  auto lut = std::make_shared<mv::ViewLUT>();
  lut->threeD = threeD;
  lut->size = n;
  lut->data.resize(floats ? floats : size_t(n) * n * n * 3);
  // Values cycle through 0, 1/7 .. 6/7, so neighbours differ and a shifted copy shows. The first
  // float is 0, so a check that nothing was copied has to look at the second.
  for (size_t i = 0; i < lut->data.size(); ++i) lut->data[i] = float(i % 7) / 7.0f;
  return lut;
}

TEST(Builder, DefaultSnapshotTurnsEveryStageOff) {
  const std::vector<float> b = build(mv::Settings());
  // A literal, not the constant, so a change to the block's layout fails here. The count is below
  // 2^24, so the float slot that repeats it holds it exactly.
  ASSERT_EQ(b.size(), size_t(1159788));
  EXPECT_EQ(b[MV_P_TOTAL_FLOATS], 1159788.0f);
  for (int f : {MV_P_KELVIN_ON, MV_P_REFINE_ON, MV_P_GRADE_ON, MV_P_PALETTE_ON, MV_P_STOCK_ON, MV_P_TEX_ON,
                MV_P_MATCH_ON, MV_P_CLUT_ON, MV_P_SHOULDER, MV_P_TOE, MV_P_REF_MODE, MV_P_TONE})
    EXPECT_EQ(b[f], 0.0f) << f;
  // Tints are stored as their distance from 0.5, which is why neutral ones read 0 here and a tint
  // of 0.75 reads 0.25 in the table further down.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(b[MV_P_TINTS + i], 0.0f);
  // Neutral grade values and texture values are written whatever the flags.
  for (int c = 0; c < 3; ++c) {
    // Gain and gamma multiply, so their neutral value is 1; a zeroed slot would not be neutral.
    EXPECT_EQ(b[MV_P_GAIN + c], 1.0f);
    EXPECT_EQ(b[MV_P_GAMMA + c], 1.0f);
  }
  // The curves lie one after another, five knots each: 5 * 3 + 2 is the middle knot of the fourth
  // curve, 0.5 on a straight line.
  EXPECT_EQ(b[MV_P_CURVES + 5 * 3 + 2], 0.5f);
  EXPECT_EQ(b[MV_P_TEX_SIZE], 1.0f);
  EXPECT_EQ(b[MV_P_TEX_THRESHOLD], 0.5f);
  EXPECT_EQ(b[MV_P_TEX_OPACITY], 1.0f);
  EXPECT_EQ(b[MV_P_TEX_TANGENT], 0.5f);
  // Nothing reaches the cube areas.
  for (int at : {MV_MATCH_CUBE, MV_PALETTE_CUBE + 500, MV_VIEW_CUBE, MV_CLUT, MV_DATA_FLOATS - 1})
    EXPECT_EQ(b[at], 0.0f) << at;
}

// One control moved from its default: the slots it must reach.
struct SlotCase {
  const char* what;
  // Changes a default snapshot in place; whatever it leaves alone keeps its default.
  std::function<void(mv::Settings&)> set;
  // Pairs of slot and value, compared exactly. Slots that are not listed are not checked.
  std::vector<std::pair<int, float>> expect;
};

TEST(Builder, ControlsReachTheirSlots) {
  // The table takes its matrix entries from the same function, narrowed to float as the block
  // stores them; the literals after the loop tie that function to fixed numbers.
  const mv::Mat3 k3200 = mv::kelvinMatrix(3200.0f);
  // Temperature is off only at exactly 6500 or when not finite, and then its matrix entries read
  // 0; half a degree switches it on. The grain seed keeps its low 24 bits, the range in which a
  // float holds each integer exactly: 16777217 is 2^24 + 1 and becomes 1, while 16777215 passes
  // through.
  const SlotCase cases[] = {
      {"temperature 6500 is neutral", [](mv::Settings& s) { s.temperature = 6500.0f; }, {{MV_P_KELVIN_ON, 0}}},
      {"temperature 6500.5", [](mv::Settings& s) { s.temperature = 6500.5f; }, {{MV_P_KELVIN_ON, 1}}},
      {"temperature NaN", [](mv::Settings& s) { s.temperature = kNaN; }, {{MV_P_KELVIN_ON, 0}, {MV_P_KELVIN_MAT, 0}}},
      {"temperature infinite",
       [](mv::Settings& s) { s.temperature = INFINITY; },
       {{MV_P_KELVIN_ON, 0}, {MV_P_KELVIN_MAT + 8, 0}}},
      {"temperature 3200",
       [](mv::Settings& s) { s.temperature = 3200.0f; },
       {{MV_P_KELVIN_ON, 1}, {MV_P_KELVIN_MAT, float(k3200[0])}, {MV_P_KELVIN_MAT + 8, float(k3200[8])}}},
      {"gain master x red",
       [](mv::Settings& s) {
         // Index 0 is the master and 1 to 3 are red, green and blue, while the block has three
         // slots. Red gets 1.2 * 0.5 = 0.6; green and blue get 1.2 * 1.
         s.gain[0] = 1.2f;
         s.gain[1] = 0.5f;
       },
       {{MV_P_GRADE_ON, 1}, {MV_P_GAIN, 1.2f * 0.5f}, {MV_P_GAIN + 1, 1.2f}, {MV_P_GAIN + 2, 1.2f}}},
      {"lift master + green",
       [](mv::Settings& s) {
         // Lift combines by adding, unlike gain and gamma: green becomes 0.1 - 0.05 = 0.05 and the
         // other two channels keep the master's 0.1.
         s.lift[0] = 0.1f;
         s.lift[2] = -0.05f;
       },
       {{MV_P_GRADE_ON, 1}, {MV_P_LIFT, 0.1f}, {MV_P_LIFT + 1, 0.1f + -0.05f}, {MV_P_LIFT + 2, 0.1f}}},
      {"gamma master x blue",
       [](mv::Settings& s) {
         // Blue is 2.0 * 0.25 = 0.5, and red shows the master alone.
         s.gamma[0] = 2.0f;
         s.gamma[3] = 0.25f;
       },
       {{MV_P_GRADE_ON, 1}, {MV_P_GAMMA, 2.0f}, {MV_P_GAMMA + 2, 0.5f}}},
      {"green curve knot 3",
       [](mv::Settings& s) { s.curves[2][3] = 0.6f; },
       {{MV_P_GRADE_ON, 1}, {MV_P_CURVES + 13, 0.6f}}},
      {"luma curve knot 0 NaN", [](mv::Settings& s) { s.curves[0][0] = kNaN; }, {{MV_P_GRADE_ON, 1}}},
      {"blue hue", [](mv::Settings& s) { s.hue[4] = 30.0f; }, {{MV_P_GRADE_ON, 1}, {MV_P_HUE + 4, 30.0f}}},
      {"magenta saturation", [](mv::Settings& s) { s.sat[5] = -0.5f; }, {{MV_P_GRADE_ON, 1}, {MV_P_HSAT + 5, -0.5f}}},
      {"exposure", [](mv::Settings& s) { s.exposure = 1.0f; }, {{MV_P_REFINE_ON, 1}, {MV_P_EXPOSURE, 1.0f}}},
      {"slope NaN", [](mv::Settings& s) { s.slope = kNaN; }, {{MV_P_REFINE_ON, 1}}},
      {"shadow tint blue",
       [](mv::Settings& s) { s.shadowTint[2] = 0.75f; },
       {{MV_P_REFINE_ON, 1}, {MV_P_TINTS + 2, 0.25f}, {MV_P_TINTS + 6, 0.0f}}},
      {"highlight tint green",
       [](mv::Settings& s) { s.highlightTint[1] = 0.25f; },
       {{MV_P_REFINE_ON, 1}, {MV_P_TINTS + 7, -0.25f}}},
      {"rolloff and knee",
       [](mv::Settings& s) {
         // Both values go straight to their own slots and must not switch the refine stage on.
         s.highlightRolloff = 0.7f;
         s.shadowKnee = 0.3f;
       },
       {{MV_P_SHOULDER, 0.7f}, {MV_P_TOE, 0.3f}, {MV_P_REFINE_ON, 0}}},
      {"grain seed wraps at 24 bits", [](mv::Settings& s) { s.grainSeed = 16777217; }, {{MV_P_TEX_SEED, 1}}},
      {"largest grain seed", [](mv::Settings& s) { s.grainSeed = 16777215; }, {{MV_P_TEX_SEED, 16777215.0f}}},
      {"grain", [](mv::Settings& s) { s.grainAmount = 0.2f; }, {{MV_P_TEX_ON, 1}, {MV_P_TEX_AMOUNT, 0.2f}}},
      {"halation", [](mv::Settings& s) { s.halation = 0.1f; }, {{MV_P_TEX_ON, 1}, {MV_P_TEX_HALATION, 0.1f}}},
      {"bloom", [](mv::Settings& s) { s.bloom = 0.1f; }, {{MV_P_TEX_ON, 1}, {MV_P_TEX_BLOOM, 0.1f}}},
      {"narrow gate", [](mv::Settings& s) { s.gateAspect = 0.2f; }, {{MV_P_TEX_ON, 1}, {MV_P_TEX_ASPECT, 0.2f}}},
      {"texture values without the stage",
       [](mv::Settings& s) {
         // None of these three turns the texture stage on by itself, yet their values are still
         // written.
         s.grainSize = 2.5f;
         s.gateBlur = 0.3f;
         s.grainOverGate = true;
       },
       {{MV_P_TEX_ON, 0}, {MV_P_TEX_SIZE, 2.5f}, {MV_P_TEX_BLUR, 0.3f}, {MV_P_TEX_OVER_GATE, 1}}},
      {"photo input", [](mv::Settings& s) { s.input = 0; }, {{MV_P_INPUT_MODE, 0}, {MV_P_TONE, 0}}},
      {"log input, MV shoulder",
       [](mv::Settings& s) {
         // The tone flag needs the log input and a view other than clip: the photo input above
         // leaves it 0. View 1 also raises the view tone flag and leaves the view mode at 0.
         s.input = 2;
         s.view = 1;
       },
       {{MV_P_INPUT_MODE, 2}, {MV_P_TONE, 1}, {MV_P_VIEW_TONE, 1}, {MV_P_VIEW_MODE, 0}}},
      {"log input, clip view",
       [](mv::Settings& s) {
         // Input 9 is out of range and is held at 2. View 2 clears both tone flags although the
         // input is log.
         s.input = 9;
         s.view = 2;
       },
       {{MV_P_INPUT_MODE, 2}, {MV_P_TONE, 0}, {MV_P_VIEW_TONE, 0}}},
      {"sRGB output", [](mv::Settings& s) { s.outputRec709 = false; }, {{MV_P_OUT_709, 0}}},
  };
  for (const SlotCase& c : cases) {
    // A fresh snapshot for each case, so a control moved by one case cannot reach the slots
    // checked by the next.
    mv::Settings s;
    c.set(s);
    const std::vector<float> b = build(s);
    for (const auto& [slot, value] : c.expect) EXPECT_EQ(b[slot], value) << c.what << ", slot " << slot;
  }
  mv::Settings warm;
  warm.temperature = 3200.0f;
  const std::vector<float> b = build(warm);
  // Fixed numbers for the two ends of the diagonal at 3200: blue is raised and red lowered. The
  // tolerance allows for rounding in the last digits.
  EXPECT_NEAR(b[MV_P_KELVIN_MAT + 8], 2.604046, 1e-5);
  EXPECT_NEAR(b[MV_P_KELVIN_MAT], 0.836273, 1e-5);
  // The table's expected value is the same float product the builder forms; this compares the
  // result with the literal 0.6, within a few units in the last place.
  EXPECT_FLOAT_EQ(build([] {
                    mv::Settings s;
                    s.gain[0] = 1.2f;
                    s.gain[1] = 0.5f;
                    return s;
                  }())[MV_P_GAIN],
                  0.6f);
}

TEST(Builder, FrameSizeIsAtLeastOne) {
  // Each pair is the size asked for and the size expected in the slots; zero and negative sizes
  // become 1, and larger ones pass unchanged.
  const int cases[][2] = {{0, 1}, {1, 1}, {-7, 1}, {2, 2}, {1920, 1920}};
  for (const auto& c : cases) {
    const std::vector<float> b = build(mv::Settings(), c[0], c[0]);
    EXPECT_EQ(b[MV_P_FRAME_W], float(c[1])) << c[0];
    EXPECT_EQ(b[MV_P_FRAME_H], float(c[1])) << c[0];
  }
}

TEST(Builder, ReferencePreviewIsAppendedWhenItsSizeAgrees) {
  // Kept through a pointer that allows changes, because the snapshot shares this image and the end
  // of the test shortens its pixels.
  auto preview = std::make_shared<mv::AnalysisImage>();
  preview->width = 4;
  preview->height = 3;
  for (int i = 0; i < 12; ++i)
    for (float v : {0.1f * i, 0.2f, 0.3f, 1.0f}) preview->pixels.push_back(v);
  mv::Settings s;
  s.referenceView = 2;
  // Out of range on purpose: the wipe is held at 1.
  s.referenceWipe = 7.0f;
  s.referencePreview = preview;
  std::vector<float> b = build(s);
  // The preview adds 4 * 3 pixels of three floats, 36 in all: 1159788 + 36 = 1159824. The total
  // slot has to follow the real length.
  ASSERT_EQ(b.size(), 1159824u);
  EXPECT_EQ(b[MV_P_TOTAL_FLOATS], 1159824.0f);
  EXPECT_EQ(b[MV_P_REF_MODE], 2.0f);
  EXPECT_EQ(b[MV_P_REF_W], 4.0f);
  EXPECT_EQ(b[MV_P_REF_H], 3.0f);
  EXPECT_EQ(b[MV_P_REF_WIPE], 1.0f);
  EXPECT_EQ(b[MV_REF_DATA + 3 * 5], 0.5f);  // pixel 5's red, alpha dropped
  EXPECT_EQ(b[MV_REF_DATA + 3 * 5 + 2], 0.3f);

  // The view off, or pixels that disagree with the size: no preview, view off.
  s.referenceView = 0;
  // With the view off the block returns to its fixed length, even though the snapshot still holds
  // a valid preview.
  EXPECT_EQ(build(s).size(), size_t(MV_DATA_FLOATS));
  s.referenceView = 1;
  // Leaves 47 floats where 4 x 3 pixels of four floats need 48. The snapshot sees the change
  // because it points at the same image.
  preview->pixels.pop_back();
  b = build(s);
  EXPECT_EQ(b.size(), size_t(MV_DATA_FLOATS));
  EXPECT_EQ(b[MV_P_REF_MODE], 0.0f);
}

TEST(Builder, StockLookTable) {
  // The rows share values: look 3 is look 1 with no saturation and the mono flag, look 4 is look 1
  // with contrast 0.65, and look 5 is look 2 with contrast 0.4.
  struct Row {
    int look;
    float contrast, sat, tint[3], mono;
  } rows[] = {
      {1, 0.25f, 1.04f, {0.016f, 0.002f, -0.014f}, 0}, {2, 0.25f, 0.92f, {-0.014f, 0.008f, 0.012f}, 0},
      {3, 0.25f, 0.0f, {0.016f, 0.002f, -0.014f}, 1},  {4, 0.65f, 1.04f, {0.016f, 0.002f, -0.014f}, 0},
      {5, 0.4f, 0.92f, {-0.014f, 0.008f, 0.012f}, 0},
  };
  for (const Row& r : rows) {
    mv::Settings s;
    s.stockLook = r.look;
    s.stockLookAmount = 0.4f;
    const std::vector<float> b = build(s);
    // Looks count from 1 because 0 means off, while the name table counts from 0.
    SCOPED_TRACE(mv::kStockLookNames[r.look - 1]);
    EXPECT_EQ(b[MV_P_STOCK_ON], 1.0f);
    // The amount travels in its own slot. The look's contrast, saturation and tint are written
    // unscaled, so look 1 still reads 0.25 at an amount of 0.4.
    EXPECT_EQ(b[MV_P_STOCK_AMOUNT], 0.4f);
    EXPECT_EQ(b[MV_P_STOCK_CONTRAST], r.contrast);
    EXPECT_EQ(b[MV_P_STOCK_SAT], r.sat);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(b[MV_P_STOCK_TINT + c], r.tint[c]);
    EXPECT_EQ(b[MV_P_STOCK_MONO], r.mono);
  }
  // Off outside 1..5 and without an amount; an amount above 1 is held at 1.
  const std::pair<int, float> off[] = {{0, 1.0f}, {6, 1.0f}, {-1, 1.0f}, {1000, 1.0f}, {2, 0.0f}, {2, kNaN}};
  for (const auto& [look, amount] : off) {
    mv::Settings s;
    s.stockLook = look;
    s.stockLookAmount = amount;
    const std::vector<float> b = build(s);
    EXPECT_EQ(b[MV_P_STOCK_ON], 0.0f) << look << " " << amount;
    // A look that is off leaves no parameters behind, so an out-of-range look must not index the
    // table.
    EXPECT_EQ(b[MV_P_STOCK_CONTRAST], 0.0f) << look;
  }
  mv::Settings s;
  s.stockLook = 4;
  s.stockLookAmount = 1.7f;
  EXPECT_EQ(build(s)[MV_P_STOCK_AMOUNT], 1.0f);
}

TEST(Builder, CreativeLUTNeedsAUsable3DLattice) {
  // The stage runs for a 3D lattice of at most 65 points with exactly size^3 * 3 floats and an
  // amount above 0. Each failing row breaks one of these: 80 floats where 81 are needed, 3 where
  // 192 are, or a NaN amount.
  struct Case {
    const char* what;
    std::shared_ptr<const mv::ViewLUT> lut;
    float amount;
    bool on;
  } cases[] = {
      {"3-point lattice", lattice(3), 0.6f, true},
      {"65-point lattice, amount above 1", lattice(65), 1.5f, true},
      {"1D table", lattice(3, false, 9), 1.0f, false},
      {"data of the wrong size", lattice(3, true, 80), 1.0f, false},
      {"no data", lattice(4, true, 3), 1.0f, false},
      {"66 points", lattice(66), 1.0f, false},
      {"amount 0", lattice(3), 0.0f, false},
      {"amount NaN", lattice(3), kNaN, false},
      {"no LUT", nullptr, 1.0f, false},
  };
  for (const Case& c : cases) {
    mv::Settings s;
    s.creativeLUT = c.lut;
    s.lutAmount = c.amount;
    s.lutRec709 = true;
    const std::vector<float> b = build(s);
    SCOPED_TRACE(c.what);
    // The LUT is copied into an area of constant size, so the block is as long with 3 points as
    // with 65. A 66-point lattice would need 862488 floats against 823875 for 65.
    ASSERT_EQ(b.size(), size_t(MV_DATA_FLOATS));
    EXPECT_EQ(b[MV_P_CLUT_ON], c.on ? 1.0f : 0.0f);
    if (!c.on) {
      EXPECT_EQ(b[MV_P_CLUT_N], 0.0f);
      // Looks at the second float because the test lattice's first one is 0 anyway.
      EXPECT_EQ(b[MV_CLUT + 1], 0.0f);
      continue;
    }
    EXPECT_EQ(b[MV_P_CLUT_N], float(c.lut->size));
    EXPECT_EQ(b[MV_P_CLUT_709], 1.0f);
    // The amount is held at 1, so 1.5 reads 1.0.
    EXPECT_EQ(b[MV_P_CLUT_AMOUNT], std::fmin(c.amount, 1.0f));
    const size_t n = c.lut->data.size();
    // The first, second, middle and last floats catch a copy that is shifted or stops early.
    for (size_t i : {size_t(0), size_t(1), n / 2, n - 1}) EXPECT_EQ(b[MV_CLUT + i], c.lut->data[i]) << i;
  }
}

// The text the builder keys the match cube by is the adjusted model's profile, with
// the adjustments made in their fixed order.
TEST(Builder, MatchIsAdjustedAndSampled) {
  const mv::PerceptualMatch base = sampleMatch();
  mv::PerceptualMatch noDirection = base;
  // With no colour offset there is nothing for colour depth to push towards, so the model must
  // come out unchanged.
  noDirection.refAB[0] = noDirection.refAB[1] = 0.0f;
  struct Case {
    const char* what;
    mv::PerceptualMatch model;
    // The values that change nothing are 1 for luminance and 0 for the other three; a NaN in one
    // of them also leaves the model as it was.
    float luminance, depth, colorDepth, recover;
    // Builds the model the builder should arrive at, starting from the unadjusted one.
    std::function<mv::PerceptualMatch(const mv::PerceptualMatch&)> expected;
  } cases[] = {
      {"unadjusted", base, 1, 0, 0, 0, [](const mv::PerceptualMatch& m) { return m; }},
      {"luminance, depth, recover", base, 0.5f, 0.6f, 0, 0.3f,
       [](const mv::PerceptualMatch& m) { return m.withLuminance(0.5f).withDepth(0.6f).withRecover(0.3f); }},
      {"colour depth held to 1", base, 1, 0, 3.0f, 0,
       [](const mv::PerceptualMatch& m) {
         // Colour depth is set directly on a copy, unlike the adjustments that have a with...
         // method. The 3.0 asked for is held at 1.
         mv::PerceptualMatch r = m;
         r.cdepth = 1.0f;
         return r;
       }},
      {"colour depth before recover", base, 1, 0.2f, 0.4f, 1.0f,
       [](const mv::PerceptualMatch& m) {
         // Depth comes first, then colour depth, and recover last. Recover has to see the model
         // with its colour depth already set.
         mv::PerceptualMatch r = m.withDepth(0.2f);
         r.cdepth = 0.4f;
         return r.withRecover(1.0f);
       }},
      {"colour depth NaN", base, 1, 0, kNaN, 0, [](const mv::PerceptualMatch& m) { return m; }},
      {"colour depth without a direction", noDirection, 1, 0, 0.5f, 0, [](const mv::PerceptualMatch& m) { return m; }},
      {"NaN adjustments", base, kNaN, kNaN, 0, kNaN, [](const mv::PerceptualMatch& m) { return m; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mv::Settings s;
    s.hasMatch = true;
    s.match = c.model;
    // Above the range, so the strength slot must read 1.
    s.matchStrength = 1.5f;
    s.protectSkin = false;
    s.matchLuminance = c.luminance;
    s.matchDepth = c.depth;
    s.matchColorDepth = c.colorDepth;
    s.matchRecover = c.recover;
    // Held here, not inside build(), because the key is part of what is checked.
    mv::CubeCache cache;
    std::vector<float> b;
    mv::buildParams(s, 16, 8, cache, b);
    const mv::PerceptualMatch expected = c.expected(c.model);
    // The text covers the whole model at once, so a skipped adjustment shows here even where the
    // sampled nodes would agree.
    EXPECT_EQ(cache.matchKey, expected.serialize());
    EXPECT_EQ(b[MV_P_MATCH_ON], 1.0f);
    // The black and white points come from the match as given, before any adjustment.
    EXPECT_EQ(b[MV_P_MATCH_BLACK], c.model.srcL[0]);
    EXPECT_EQ(b[MV_P_MATCH_WHITE], c.model.srcL[8]);
    EXPECT_EQ(b[MV_P_MATCH_STRENGTH], 1.0f);
    EXPECT_EQ(b[MV_P_SKIN], 0.0f);
    // Lattice node (i, j, k) holds the model at (i, j, k) / 32, red fastest.
    for (const auto& n : {std::array<int, 3>{0, 0, 0}, {16, 8, 24}, {5, 20, 11}, {32, 32, 32}}) {
      // 0.03125 is 1/32 and exact in binary, so the node coordinates carry no rounding and the
      // results can be compared for equality.
      const auto want = expected.apply({n[0] * 0.03125f, n[1] * 0.03125f, n[2] * 0.03125f});
      // Three floats per node, 33 nodes per axis. Node (16, 8, 24) starts at ((24 * 33 + 8) * 33 +
      // 16) * 3 = 79248 within the cube, and (32, 32, 32) is the last node.
      const int at = MV_MATCH_CUBE + ((n[2] * 33 + n[1]) * 33 + n[0]) * 3;
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(b[at + ch], want[ch]) << n[0] << "," << n[1] << "," << n[2];
    }
  }
}

TEST(Builder, MatchIsIgnoredWhenUnusable) {
  mv::PerceptualMatch narrow;
  for (int i = 0; i < 9; ++i) narrow.srcL[i] = narrow.dstL[i] = 0.3f + 0.00375f * i;  // span 0.03
  mv::PerceptualMatch nanBlack = sampleMatch();
  // A NaN end point makes the span NaN as well, and the match must then be refused, not treated as
  // wide enough.
  nanBlack.srcL[0] = kNaN;
  struct Case {
    const char* what;
    mv::PerceptualMatch model;
    bool hasMatch;
    float strength;
  } cases[] = {
      {"span 0.03", narrow, true, 1},         {"NaN black point", nanBlack, true, 1},
      {"strength 0", sampleMatch(), true, 0}, {"strength NaN", sampleMatch(), true, kNaN},
      {"no match", sampleMatch(), false, 1},
  };
  for (const Case& c : cases) {
    mv::Settings s;
    s.hasMatch = c.hasMatch;
    s.match = c.model;
    s.matchStrength = c.strength;
    mv::CubeCache cache;
    std::vector<float> b;
    mv::buildParams(s, 16, 8, cache, b);
    EXPECT_EQ(b[MV_P_MATCH_ON], 0.0f) << c.what;
    // The sample match has its white point at 0.9, so a 0 here shows that an ignored match writes
    // nothing.
    EXPECT_EQ(b[MV_P_MATCH_WHITE], 0.0f) << c.what;
    // The cube must not even be sampled when the stage is off.
    EXPECT_TRUE(cache.matchCube.empty()) << c.what;
  }
}

// A value planted in a cached cube shows whether the next build reused the cube.
TEST(Builder, CubesAreSampledOnlyWhenTheirModelChanges) {
  mv::Settings s;
  s.hasMatch = true;
  s.match = sampleMatch();
  s.paletteOn = true;
  // Only the shadows come from the preset; mids and highlights keep their defaults. One step below
  // then changes a mid colour.
  std::copy(mv::kPalettes[0].shadows, mv::kPalettes[0].shadows + 3, s.paletteShadows);
  mv::CubeCache cache;
  std::vector<float> b;
  mv::buildParams(s, 16, 8, cache, b);
  ASSERT_EQ(cache.matchCube.size(), size_t(MV_CUBE_FLOATS));
  ASSERT_EQ(cache.paletteCube.size(), size_t(MV_CUBE_FLOATS));
  // Kept for the end of the test, where the first settings return and must give these values
  // again.
  const float sampledMatch = cache.matchCube[0], sampledPalette = cache.paletteCube[0];
  // The builder copies the cached cubes into the block, so a planted value turns up there if the
  // cube was reused and vanishes if it was sampled. The two markers differ to keep the cubes
  // apart.
  const auto plant = [&] {
    cache.matchCube[0] = -7.0f;
    cache.paletteCube[0] = -9.0f;
  };

  struct Step {
    const char* what;
    std::function<void(mv::Settings&)> change;
    // Whether the step should cause a new sampling, for each cube separately. Changes pile up on
    // one snapshot, so each step is judged against the one before it.
    bool matchResampled, paletteResampled;
  } steps[] = {
      {"nothing", [](mv::Settings&) {}, false, false},
      {"grain controls only",
       [](mv::Settings& x) {
         x.grainAmount = 0.3f;
         x.grainSeed = 12;
         x.grainSize = 2;
         x.gateAspect = 1.85f;
       },
       false, false},
      {"strength, skin and palette amount",
       [](mv::Settings& x) {
         // Strength, skin protection and palette amount have slots of their own and are no part of
         // either cube, so dragging them must not cost a new sampling.
         x.matchStrength = 0.5f;
         x.protectSkin = false;
         x.paletteAmount = 1.5f;
       },
       false, false},
      {"luminance match", [](mv::Settings& x) { x.matchLuminance = 0.4f; }, true, false},
      {"recover detail", [](mv::Settings& x) { x.matchRecover = 0.4f; }, true, false},
      {"a palette colour", [](mv::Settings& x) { x.paletteMids[2] = 0.1f; }, false, true},
      {"a new match", [](mv::Settings& x) { x.match.dstL[4] += 0.01f; }, true, false},
  };
  for (const Step& st : steps) {
    // Planted again for each step, since a step that samples a cube overwrites its marker.
    plant();
    st.change(s);
    mv::buildParams(s, 16, 8, cache, b);
    EXPECT_EQ(b[MV_MATCH_CUBE] != -7.0f, st.matchResampled) << st.what;
    EXPECT_EQ(b[MV_PALETTE_CUBE] != -9.0f, st.paletteResampled) << st.what;
  }

  // Going back to the first settings samples again and gives the first cubes.
  mv::Settings first;
  // The cache remembers one model per cube, so the earlier result is gone by now and has to be
  // computed afresh. Sampling is deterministic, hence the exact comparison.
  first.hasMatch = true;
  first.match = sampleMatch();
  first.paletteOn = true;
  std::copy(mv::kPalettes[0].shadows, mv::kPalettes[0].shadows + 3, first.paletteShadows);
  mv::buildParams(first, 16, 8, cache, b);
  EXPECT_EQ(b[MV_MATCH_CUBE], sampledMatch);
  EXPECT_EQ(b[MV_PALETTE_CUBE], sampledPalette);

  // A cube of the wrong length is sampled again even under a matching key.
  cache.matchCube.resize(10);
  cache.paletteCube.clear();
  // The keys still match these settings, so the length of each cube is the only thing that can
  // trigger the sampling.
  mv::buildParams(first, 16, 8, cache, b);
  EXPECT_EQ(cache.matchCube.size(), size_t(MV_CUBE_FLOATS));
  EXPECT_EQ(cache.paletteCube.size(), size_t(MV_CUBE_FLOATS));
  EXPECT_EQ(b[MV_MATCH_CUBE], sampledMatch);
  EXPECT_EQ(b[MV_PALETTE_CUBE], sampledPalette);
}

TEST(Builder, PaletteNeutralMonoAndAmount) {
  const mv::PalettePreset* bw = &mv::kPalettes[1];
  const mv::PalettePreset* tinted = &mv::kPalettes[0];
  // The presets are picked by position; if the table is reordered the test stops here before
  // checking the wrong colours.
  ASSERT_STREQ(bw->name, "B&W");
  struct Case {
    const char* what;
    bool mono;
    const mv::PalettePreset* colours;  // null: the 0.5 defaults
    float amount;
    // The values expected in the on, neutral and amount slots.
    float on, neutral, amountSlot;
    // Whether a palette cube is sampled. The neutral path needs both the mono flag and grey
    // colours, and it does without the cube; either one alone still goes through it.
    bool cube;
  } cases[] = {
      {"B&W preset", true, bw, 1.0f, 1, 1, 1.0f, false},
      {"grey colours without mono", false, bw, 1.0f, 1, 0, 1.0f, true},
      {"mono with tinted colours", true, tinted, 1.0f, 1, 0, 1.0f, true},
      {"amount above 2", true, bw, 3.5f, 1, 1, 2.0f, false},
      {"amount 0", false, nullptr, 0.0f, 0, 0, 0.0f, false},
      {"amount NaN", false, nullptr, kNaN, 0, 0, 0.0f, false},
  };
  for (const Case& c : cases) {
    mv::Settings s;
    s.paletteOn = true;
    s.paletteMono = c.mono;
    s.paletteAmount = c.amount;
    // Nine floats in the order shadows, mids, highlights, the layout that
    // mv::PerceptualMatch::palette is given below.
    float rgb[9] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    if (c.colours) {
      std::copy(c.colours->shadows, c.colours->shadows + 3, rgb);
      std::copy(c.colours->mids, c.colours->mids + 3, rgb + 3);
      std::copy(c.colours->highlights, c.colours->highlights + 3, rgb + 6);
    }
    std::copy(rgb, rgb + 3, s.paletteShadows);
    std::copy(rgb + 3, rgb + 6, s.paletteMids);
    std::copy(rgb + 6, rgb + 9, s.paletteHighlights);
    mv::CubeCache cache;
    std::vector<float> b;
    mv::buildParams(s, 16, 8, cache, b);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(b[MV_P_PALETTE_ON], c.on);
    EXPECT_EQ(b[MV_P_PALETTE_NEUTRAL], c.neutral);
    EXPECT_EQ(b[MV_P_PALETTE_MONO], c.on > 0 && c.mono ? 1.0f : 0.0f);
    // The palette amount runs up to 2, not 1: 3.5 is held at 2, and a NaN becomes 0.
    EXPECT_EQ(b[MV_P_PALETTE_AMOUNT], c.amountSlot);
    EXPECT_EQ(cache.paletteCube.size(), c.cube ? size_t(MV_CUBE_FLOATS) : size_t(0));
    // Key and cube go together: without a cube there must be no key that a later build could
    // match.
    EXPECT_EQ(cache.paletteKey.empty(), !c.cube);
    if (c.cube) {
      // Node (16, 8, 24) holds the palette model at (0.5, 0.25, 0.75).
      const auto want = mv::PerceptualMatch::palette(rgb).apply({0.5f, 0.25f, 0.75f});
      const int at = MV_PALETTE_CUBE + ((24 * 33 + 8) * 33 + 16) * 3;
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(b[at + ch], want[ch]);
    } else {
      // Red of node 1000, well inside the area, shows that the block's palette cube was left at
      // zero.
      EXPECT_EQ(b[MV_PALETTE_CUBE + 3 * 1000], 0.0f);
    }
  }
}

// Every float of the snapshot NaN (first with the stages' amounts NaN too, then with
// the amounts that gate the stages set to 1): the flags stay 0 or 1, the stages that
// run get finite amounts and cubes, and the frame slots stay usable.
TEST(Builder, NaNSettingsGiveAUsableBlock) {
  // The first pass shows that NaN amounts close the stages; the second opens them so that the NaN
  // colours and model fields reach the sampling code.
  for (bool gatesOpen : {false, true}) {
    SCOPED_TRACE(gatesOpen ? "stages on" : "all NaN");
    mv::Settings s;
    s.hasMatch = true;
    s.match = sampleMatch();
    s.paletteOn = true;
    s.paletteMono = true;
    s.creativeLUT = lattice(3);
    s.stockLook = 2;
    // The seed is an integer and cannot be NaN; it must arrive unharmed among the rest.
    s.grainSeed = 5;
    for (float* f : {&s.matchStrength,    &s.matchLuminance, &s.matchDepth,    &s.matchColorDepth,   &s.matchRecover,
                     &s.temperature,      &s.exposure,       &s.contrast,      &s.saturation,        &s.slope,
                     &s.highlightRolloff, &s.shadowKnee,     &s.paletteAmount, &s.lutAmount,         &s.stockLookAmount,
                     &s.grainAmount,      &s.grainSize,      &s.halation,      &s.halationThreshold, &s.bloom,
                     &s.grainSaturation,  &s.gateAspect,     &s.gateGlow,      &s.gateOpacity,       &s.gateRadius,
                     &s.gateTangent,      &s.gateBlur,       &s.referenceWipe})
      *f = kNaN;
    for (float* a : {s.shadowTint, s.midTint, s.highlightTint, s.paletteShadows, s.paletteMids, s.paletteHighlights})
      std::fill(a, a + 3, kNaN);
    // Four floats each: the master and the three channels.
    for (float* a : {s.lift, s.gamma, s.gain}) std::fill(a, a + 4, kNaN);
    // Four curves of five knots, contiguous in memory and filled as one run of 20.
    std::fill(&s.curves[0][0], &s.curves[0][0] + 20, kNaN);
    std::fill(s.hue, s.hue + 6, kNaN);
    std::fill(s.sat, s.sat + 6, kNaN);
    // The model's own fields, all but the black and white points.
    for (int i = 1; i < 8; ++i) s.match.srcL[i] = kNaN;
    std::fill(s.match.dstL, s.match.dstL + 9, kNaN);
    std::fill(s.match.refL, s.match.refL + 9, kNaN);
    s.match.midAB[0] = s.match.refAB[1] = s.match.highlightChroma = kNaN;
    // Opens only the four stages gated by an amount. Temperature, grain and the remaining controls
    // stay NaN in both passes.
    if (gatesOpen) s.matchStrength = s.paletteAmount = s.lutAmount = s.stockLookAmount = 1.0f;

    mv::CubeCache cache;
    std::vector<float> b;
    mv::buildParams(s, 16, 8, cache, b);
    ASSERT_EQ(b.size(), size_t(MV_DATA_FLOATS));
    // Written as two equalities because a NaN flag fails both of them.
    for (int f : kFlags) EXPECT_TRUE(b[f] == 0.0f || b[f] == 1.0f) << f;
    EXPECT_EQ(b[MV_P_KELVIN_ON], 0.0f);
    // Refine and grade treat a NaN as a control moved from its default and switch on, whereas
    // temperature and texture treat it as off. Both behaviours are fixed here.
    EXPECT_EQ(b[MV_P_REFINE_ON], 1.0f);
    EXPECT_EQ(b[MV_P_GRADE_ON], 1.0f);
    EXPECT_EQ(b[MV_P_TEX_ON], 0.0f);
    EXPECT_EQ(b[MV_P_TEX_SEED], 5.0f);
    EXPECT_EQ(b[MV_P_FRAME_W], 16.0f);
    EXPECT_EQ(b[MV_P_TOTAL_FLOATS], float(MV_DATA_FLOATS));
    // The matrix has to be finite even though its stage is off.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(b[MV_P_KELVIN_MAT + i]));
    const float on = gatesOpen ? 1.0f : 0.0f;
    EXPECT_EQ(b[MV_P_MATCH_ON], on);
    EXPECT_EQ(b[MV_P_PALETTE_ON], on);
    EXPECT_EQ(b[MV_P_CLUT_ON], on);
    EXPECT_EQ(b[MV_P_STOCK_ON], on);
    for (int slot : {MV_P_MATCH_STRENGTH, MV_P_PALETTE_AMOUNT, MV_P_CLUT_AMOUNT, MV_P_STOCK_AMOUNT})
      EXPECT_EQ(b[slot], on) << slot;
    if (gatesOpen) {
      // NaN colours are not grey: the palette cube is built from their 0.5 stand-ins.
      EXPECT_EQ(b[MV_P_PALETTE_NEUTRAL], 0.0f);
      for (int area : {MV_MATCH_CUBE, MV_PALETTE_CUBE}) {
        int bad = 0;
        // Counting first gives one failure per cube instead of one for each bad float.
        for (int i = 0; i < MV_CUBE_FLOATS; ++i) bad += !std::isfinite(b[area + i]);
        EXPECT_EQ(bad, 0) << area;
      }
    }
  }
}

// ---- the creative LUT cache ---------------------------------------------------------

std::string scratch() {
  // Removed with its files when the program exits.
  static const TempDir dir;
  // All the LUT tests share this directory, and the cache also outlives a single test, so each
  // test uses file names of its own.
  return dir.path();
}

// A complete .cube text with red rising along its axis up to `scale` and the other channels 0. n
// must be at least 2, since n - 1 is a divisor. Different sizes make it easy to tell which version
// of a file was read.
std::string cubeText(int n, float scale) {
  std::ostringstream s;
  s << "LUT_3D_SIZE " << n << "\n";
  for (int i = 0; i < n * n * n; ++i) s << scale * (i % n) / (n - 1) << " 0 0\n";
  return s.str();
}

// Writes the file and gives it the modification time `seconds` (since the epoch).
void writeAt(const std::string& path, const std::string& text, long seconds) {
  // The temporary stream is flushed and closed at the end of this statement. It has to be, because
  // a later write would replace the time set below.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CreativeLUT, EmptyPathTouchesNothing) {
  std::string error = "untouched";
  // An empty path means no LUT was chosen, which is not an error, so the message stays as the
  // caller left it.
  EXPECT_EQ(mv::creativeLUT("", &error), nullptr);
  EXPECT_EQ(error, "untouched");
}

TEST(CreativeLUT, FollowsTheFileByItsModificationTime) {
  const std::string path = scratch() + "/look.cube";
  writeAt(path, cubeText(2, 1.0f), 1000000);
  std::string error;
  const auto first = mv::creativeLUT(path, &error);
  ASSERT_NE(first, nullptr) << error;
  EXPECT_EQ(first->size, 2);
  EXPECT_TRUE(first->threeD);
  EXPECT_TRUE(first->name.empty());
  // Compares pointers: the same object must come back, not merely an equal LUT.
  EXPECT_EQ(mv::creativeLUT(path), first) << "an unchanged file is not read again";

  // New content under the same time is not looked at: the key is path and time.
  writeAt(path, cubeText(3, 1.0f), 1000000);
  EXPECT_EQ(mv::creativeLUT(path), first);

  // A rewrite (new time) is read.
  writeAt(path, cubeText(4, 0.5f), 1000100);
  const auto rewritten = mv::creativeLUT(path);
  ASSERT_NE(rewritten, nullptr);
  EXPECT_EQ(rewritten->size, 4);
  // The cache swaps in a new object for the new file, so a caller still holding the earlier one is
  // not disturbed.
  EXPECT_EQ(first->size, 2) << "a handle keeps its own LUT";

  // Deleted: off with a message; restored with a new time: back.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // Cleared so that the message can only come from the next call.
  error.clear();
  EXPECT_EQ(mv::creativeLUT(path, &error), nullptr);
  EXPECT_EQ(error, "LUT file not found: " + path);
  writeAt(path, cubeText(5, 1.0f), 1000200);
  const auto restored = mv::creativeLUT(path, &error);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->size, 5);
}

// One entry per file: going back to an earlier time reads the file again. The cache
// holds at most kCreativeLUTsKept files and empties itself on a miss when full (new
// content under an unchanged time shows whether the entry was still there).
TEST(CreativeLUT, KeepsOneEntryPerFileAndEmptiesWhenFull) {
  const std::string path = scratch() + "/kept.cube";
  writeAt(path, cubeText(2, 1.0f), 2000000);
  ASSERT_EQ(mv::creativeLUT(path)->size, 2);
  writeAt(path, cubeText(4, 1.0f), 2000100);
  ASSERT_EQ(mv::creativeLUT(path)->size, 4);
  // This time was seen before, with a 2-point file. Had the old entry survived beside the newer
  // one, the size would be 2, not 3.
  writeAt(path, cubeText(3, 1.0f), 2000000);
  EXPECT_EQ(mv::creativeLUT(path)->size, 3) << "back to an earlier time: read again";

  // The size now tells the state of the cache: 3 while the entry lives, 5 once it has been dropped
  // and the file is read again.
  writeAt(path, cubeText(5, 1.0f), 2000000);
  ASSERT_EQ(mv::creativeLUT(path)->size, 3);
  int misses = 0;
  // Each round asks for another missing file, and such failures take up entries too. When the
  // cache is full the next miss empties it, and the lookup in the loop condition then reads the
  // 5-point text and ends the loop.
  while (mv::creativeLUT(path)->size == 3) {
    // The limit turns a cache that never empties into a failure instead of an endless loop.
    ASSERT_LT(misses, mv::kCreativeLUTsKept) << "the cache never emptied itself";
    mv::creativeLUT(scratch() + "/missing" + std::to_string(misses++) + ".cube");
  }
  EXPECT_EQ(mv::creativeLUT(path)->size, 5);
}

TEST(CreativeLUT, FailuresAreKeptWithTheReadersMessage) {
  struct Case {
    const char* file;
    std::string text;
    // The exact text expected. The oversized file has no rows at all, so its size line alone must
    // be enough to refuse it.
    std::string message;
  } cases[] = {
      {"garbage.cube", "LUT_3D_SIZE 2\nthis is not a LUT\n", "malformed LUT row in " + scratch() + "/garbage.cube"},
      {"curve1d.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n", "1D LUTs are not supported for import; use a 3D .cube"},
      {"huge.cube", "LUT_3D_SIZE 66\n", "3D LUT size must be 2 to 65 points"},
      {"empty.cube", "", "no LUT size in " + scratch() + "/empty.cube"},
  };
  for (const Case& c : cases) {
    const std::string path = scratch() + "/" + c.file;
    writeAt(path, c.text, 2000000);
    std::string error;
    EXPECT_EQ(mv::creativeLUT(path, &error), nullptr) << c.file;
    EXPECT_EQ(error, c.message);
    // Made valid under the same time: the failure is remembered.
    writeAt(path, cubeText(2, 1.0f), 2000000);
    error.clear();
    EXPECT_EQ(mv::creativeLUT(path, &error), nullptr) << c.file;
    EXPECT_EQ(error, c.message);
    // One second later is a new key, and the remembered failure gives way to the LUT.
    writeAt(path, cubeText(2, 1.0f), 2000001);
    EXPECT_NE(mv::creativeLUT(path), nullptr) << c.file;
  }
}

// A LUT is never taken part-way while its file is being written. A text that stops
// short of a line end, written just now, may end in a number its writer has not
// finished: it is refused until it has been left alone for a while (a file whose
// writer leaves out the last line end is taken once it is that old). A writer that
// rewrites the file in small pieces while it is read never hands out a LUT that is
// neither the old text nor the new.
TEST(CreativeLUT, AFileBeingWrittenIsNeverTakenPartWay) {
  const std::string path = scratch() + "/being-written.cube";
  // A 2-point LUT needs 8 rows: seven whole ones and an eighth that already parses as three
  // numbers. The row count is therefore complete, and only the missing line end gives the cut
  // away.
  std::string cut = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 7; ++i) cut += "0.5 0.5 0.5\n";
  cut += "0.5 0.5 0.12";  // of "0.123456\n", the writer not done yet
  {
    // Written without writeAt, so the file carries the current time and counts as just written.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cut;
  }
  std::string error;
  EXPECT_EQ(mv::creativeLUT(path, &error), nullptr);
  EXPECT_EQ(error, mv::kChangedWhileRead + path);
  writeAt(path, cut, 3000000);  // the same text, left alone long ago: a writer without a last line end
  const auto old = mv::creativeLUT(path, &error);
  ASSERT_NE(old, nullptr) << error;
  // The last number is taken as it stands once the file is old enough.
  EXPECT_FLOAT_EQ(old->data.back(), 0.12f);

  // Two versions of one look, every number different, rewritten in place in pieces.
  const std::string texts[2] = {cubeText(3, 0.7654321f), cubeText(3, 0.3456789f)};
  std::vector<float> wanted[2];
  for (int v = 0; v < 2; ++v) {
    mv::ViewLUT lut;
    std::string e;
    // The expected data goes through the same parser as the cache's, so both round alike and can
    // be compared exactly.
    ASSERT_TRUE(mv::parseCubeText(texts[v], path, lut, e, false)) << e;
    wanted[v] = lut.data;
  }
  writeAt(path, texts[0], 3000100);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Starts at 1 so that the first rewrite replaces texts[0], already on disk, with texts[1].
    for (int round = 1; !stop; ++round) {
      const std::string& text = texts[round % 2];
      // Truncates and rewrites the file in place instead of renaming a finished one over it, so a
      // reader can meet it empty or half full.
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return;
      // Pieces of five bytes end in the middle of numbers and rows.
      for (std::size_t at = 0; at < text.size(); at += 5)
        if (::write(fd, text.data() + at, std::min<std::size_t>(5, text.size() - at)) < 0) break;
      ::close(fd);
    }
  });
  int taken = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) {
    const auto lut = mv::creativeLUT(path);
    // Null is an allowed answer while the writer is at work; the caller simply gets no LUT this
    // time.
    if (!lut) {
      ++refused;
      continue;
    }
    ++taken;
    // The whole data must equal one of the two versions, so a mix of old and new rows fails as
    // surely as a short read.
    ASSERT_TRUE(lut->data == wanted[0] || lut->data == wanted[1]) << "a LUT read part-way";
  }
  stop = true;
  // The writer has to be finished before the file is written below, or it could replace the
  // settled text.
  writer.join();
  // At least one refusal proves that reads and writes really overlapped. The number taken depends
  // on timing and is only printed.
  EXPECT_GT(refused, 0);
  // The writer may have stopped on either version, so the file gets a known text and a time of its
  // own before the last check.
  writeAt(path, texts[1], 3000200);
  const auto settled = mv::creativeLUT(path);
  ASSERT_NE(settled, nullptr);
  EXPECT_EQ(settled->data, wanted[1]);
  std::printf("while written: %d taken whole, %d refused\n", taken, refused);
}

TEST(CreativeLUT, DisplayName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/look.cube", "look.cube"},
      {"C:\\luts\\warm.cube", "warm.cube"},
      {"dir/sub\\x.cube", "x.cube"},
      {"look.cube", "look.cube"},
      {"/trailing/", ""},
  };
  // The name is what follows the last slash or backslash, whichever comes later: dir/sub\x.cube
  // gives x.cube. A path that ends in a separator gives an empty name.
  for (const auto& [path, name] : cases) EXPECT_EQ(mv::displayName(path), name) << path;
}

}  // namespace
