// The grading stages of the per-pixel pipeline, checked against the double-precision
// reference of the pipeline (tests/support), written independently of its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/mv_kernel.h"
#include "support/pipeline_reference.h"

namespace {

using mvref::clamp01;
using mvref::clampD;
using mvref::D3;
using mvref::luma709;
using mvref::lumaAP1;
using mvref::mix3;
using mvref::oklabL;
using mvref::rec709ToSrgb;
using mvref::skinMask;
using mvref::srgbTo709;

using Fn3 = std::function<D3(D3)>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Multilinear in each input, so a trilinear lattice sampled from it reproduces it
// exactly; different per axis, so a lattice written in the wrong order shows. Its
// outputs stay inside 0..1, so a second lookup of them needs no clamping.
D3 warp(D3 c) { return {0.1 + 0.8 * c.g * c.b, 0.9 * c.r + 0.05, 0.9 - 0.7 * c.b * c.r + 0.1 * c.g}; }

// GoogleTest constructs a fresh fixture for each test, so no slot carries over from one test to
// the next. Inside a test the block persists between cases, and each loop therefore rewrites the
// slots that its cases vary.
class Stages : public ::testing::Test {
 protected:
  std::vector<float> P = std::vector<float>(MV_DATA_FLOATS, 0.0f);

  // An n-point lattice at `offset` sampled from f: red fastest, blue slowest.
  void fillLattice(int offset, int n, const Fn3& f) {
    // Needs n of at least 2, since the sample positions divide by n - 1. The first and last points
    // then fall exactly on 0 and 1.
    for (int bi = 0; bi < n; ++bi)
      for (int gi = 0; gi < n; ++gi)
        for (int ri = 0; ri < n; ++ri) {
          D3 o = f({ri / double(n - 1), gi / double(n - 1), bi / double(n - 1)});
          // Three floats per point: with n = 2, the point red 1, green 0, blue 1 starts at ((1 x 2
          // + 0) x 2 + 1) x 3 = 15 floats past the offset.
          std::size_t at = offset + ((std::size_t(bi) * n + gi) * n + ri) * 3;
          P[at] = float(o.r);
          P[at + 1] = float(o.g);
          P[at + 2] = float(o.b);
        }
  }
  void set3(int slot, double a, double b, double c) {
    P[slot] = float(a);
    P[slot + 1] = float(b);
    P[slot + 2] = float(c);
  }
  // Gain 1, lift 0, gamma 1, identity curves, no vectors.
  void gradeDefaults() {
    set3(MV_P_GAIN, 1, 1, 1);
    set3(MV_P_GAMMA, 1, 1, 1);
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 5; ++k) P[MV_P_CURVES + c * 5 + k] = 0.25f * k;
  }
  // Points into P itself, so the stage under test sees whatever was written to the block just
  // before the call.
  const float* p() const { return P.data(); }
};

// Narrows to the pipeline's float precision; the reference keeps the double value, and the
// tolerances absorb the difference.
MVV3 v3(D3 c) { return mv_v3(float(c.r), float(c.g), float(c.b)); }

// The tolerance is absolute and applies to each channel separately. The label names the table row,
// as the checks run in loops and the source position alone would not tell which case failed.
void expectNear(MVV3 got, D3 want, double tol, const char* what) {
  EXPECT_NEAR(got.x, want.r, tol) << what << " (red)";
  EXPECT_NEAR(got.y, want.g, tol) << what << " (green)";
  EXPECT_NEAR(got.z, want.b, tol) << what << " (blue)";
}

// ---- refine ---------------------------------------------------------------------------

struct RefineCase {
  const char* name;
  double exposure, slope, contrast, saturation;
  // A switch, not a value: true selects the nine tint values shared by the test, false selects
  // nine zeros.
  bool tints;
  D3 in;
};

// Splits the flat list into three triples in the same order in which the test writes it to the
// block, so both sides work from the same numbers.
D3 refineRef(const RefineCase& k, const double tints[9]) {
  return mvref::refine(k.in, {k.exposure,
                              k.slope,
                              k.contrast,
                              k.saturation,
                              {tints[0], tints[1], tints[2]},
                              {tints[3], tints[4], tints[5]},
                              {tints[6], tints[7], tints[8]}});
}

TEST_F(Stages, RefineMatchesFormula) {
  // No two of these values are equal, so exchanging two slots changes the parameters that the
  // stage gets.
  const double tints[9] = {0.02, -0.01, 0.03, -0.04, 0.05, 0.01, 0.06, 0.0, -0.05};
  const RefineCase cases[] = {
      {"exposure", 1.0, 0, 0, 0, false, {0.18, 0.05, 0.9}},
      {"slope", 0, 1.0, 0, 0, false, {0.36, 0.18, 0.09}},
      {"negative keeps sign", 0, 0.5, 0, 0, false, {-0.1, 0.2, -0.02}},
      {"contrast", 0, 0, 0.4, 0, false, {0.05, 0.18, 0.6}},
      {"saturation", 0, 0, 0, -0.5, false, {0.7, 0.2, 0.1}},
      {"shadow tints", 0, 0, 0, 0, true, {0.05, 0.04, 0.03}},
      {"mid tints", 0, 0, 0, 0, true, {0.5, 0.45, 0.4}},
      {"highlight tints", 0, 0, 0, 0, true, {1.2, 1.1, 0.9}},
      {"all together", -0.5, -0.3, 0.2, 0.3, true, {0.3, 0.25, 0.4}},
  };
  const double none[9] = {0};
  // Every control is written for every case, zeros included; otherwise the exposure of the first
  // row would leak into the slope row.
  for (const RefineCase& k : cases) {
    P[MV_P_EXPOSURE] = float(k.exposure);
    P[MV_P_SLOPE] = float(k.slope);
    P[MV_P_CONTRAST] = float(k.contrast);
    P[MV_P_SATURATION] = float(k.saturation);
    for (int i = 0; i < 9; ++i) P[MV_P_TINTS + i] = float(k.tints ? tints[i] : 0.0);
    expectNear(mv_refine(p(), v3(k.in)), refineRef(k, k.tints ? tints : none), 2e-5, k.name);
  }
}

// Literal results that do not depend on the reference code. One unit of exposure doubles the
// light, 0.18 to 0.36. Slope 1 multiplies a channel by its ratio to middle grey: 0.36 is twice
// 0.18 and becomes 0.72, 0.18 stays, and 0 stays 0.
TEST_F(Stages, RefineExposureAndSlopeAboutMiddleGrey) {
  P[MV_P_EXPOSURE] = 1.0f;
  expectNear(mv_refine(p(), mv_v3(0.18f, 0.18f, 0.18f)), {0.36, 0.36, 0.36}, 1e-6, "exposure 1");
  // Exposure has to go back to 0 first, or the slope result would be doubled as well.
  P[MV_P_EXPOSURE] = 0.0f;
  P[MV_P_SLOPE] = 1.0f;
  expectNear(mv_refine(p(), mv_v3(0.36f, 0.18f, 0.0f)), {0.72, 0.18, 0.0}, 1e-6, "slope 1");
}

// ---- tone response ----------------------------------------------------------------------

TEST_F(Stages, ToneResponseScalesByOneLuminanceRatio) {
  struct Case {
    const char* name;
    double shoulder, toe;
    D3 in;
    // Expected luminance after the stage; -1 asks for the value from the reference formula instead
    // of a literal.
    double outLuma;
  } cases[] = {
      {"shoulder 1 above the pivot", 1, 0, {1.18, 1.18, 1.18}, 0.18 + 1.0 / 3.0},
      {"toe 1 in the shadows", 0, 1, {0.09, 0.09, 0.09}, 0.135},
      {"shoulder held at 1", 5, 0, {1.18, 1.18, 1.18}, 0.18 + 1.0 / 3.0},
      {"pivot unchanged", 1, 1, {0.18, 0.18, 0.18}, 0.18},
      {"toe leaves highlights", 0, 1, {0.5, 0.5, 0.5}, 0.5},
      {"luma 0 unchanged", 1, 1, {0.0, 0.0, 0.0}, 0.0},
      {"negative luma unchanged", 1, 1, {-0.2, -0.1, 0.3}, lumaAP1({-0.2, -0.1, 0.3})},
      {"half shoulder, coloured", 0.5, 0, {2.0, 0.8, 0.3}, -1},
      {"toe, coloured", 0, 0.6, {0.12, 0.03, 0.01}, -1},
  };
  for (const Case& k : cases) {
    P[MV_P_SHOULDER] = float(k.shoulder);
    P[MV_P_TOE] = float(k.toe);
    double y = lumaAP1(k.in);
    double want = k.outLuma < 0 ? mvref::toneTarget(y, k.shoulder, k.toe) : k.outLuma;  // from the formulas
    // At or below 1e-6 the ratio is 1 whatever the target was. That covers black, where a division
    // by zero would follow, and negative luminance, whose target is not used.
    double ratio = y > 1e-6 ? want / y : 1.0;
    expectNear(mv_toneResponse(p(), v3(k.in)), {k.in.r * ratio, k.in.g * ratio, k.in.b * ratio}, 2e-6, k.name);
  }
}

// ---- reference match -----------------------------------------------------------------------

TEST_F(Stages, MatchBlendsTowardTheCubeInsideItsLightnessRange) {
  // With the cube sampled from warp, the expected lookup can be computed directly, without a
  // second interpolator in the test.
  fillLattice(MV_MATCH_CUBE, MV_CUBE_N, warp);
  const D3 skin = {0.46, 0.35, 0.23};
  // The skin rows expect a blend of 0.3, that is 1 - 0.7, which only holds if the mask is exactly
  // 1 for this colour.
  ASSERT_DOUBLE_EQ(skinMask(skin), 1.0);
  const D3 mid = {0.5, 0.3, 0.7};
  // The limits are set 1e-4 to either side of this lightness, so the rows test the comparison
  // itself. The black limit is exclusive: a colour of lightness 0 with black at 0 is left alone.
  const double midL = oklabL(mid);
  struct Case {
    const char* name;
    D3 view;
    // Strength is held to 0..1, and skin protection takes away up to 0.7 of it: the blend is
    // strength x (1 - mask x 0.7 x amount).
    double black, white, strength, skinAmount;
    double t;  // expected blend toward the cube; -1 means untouched
  } cases[] = {
      {"black at lightness 0 exactly", {0, 0, 0}, 0, 1, 1, 0, -1},
      {"negative view has lightness 0", {-0.3, -0.1, -0.2}, 0, 1, 1, 0, -1},
      {"just above black", mid, midL - 1e-4, 1, 1, 0, 1},
      {"just below black", mid, midL + 1e-4, 1, 1, 0, -1},
      {"just below white", mid, 0, midL + 1e-4, 1, 0, 1},
      {"just above white", mid, 0, midL - 1e-4, 1, 0, -1},
      {"strength 0", mid, 0, 1, 0, 0, -1},
      {"strength negative", mid, 0, 1, -0.5, 0, -1},
      {"strength half", mid, 0, 1, 0.5, 1, 0.5 * (1 - skinMask(mid) * 0.7)},
      {"strength held at 1", mid, 0, 1, 3, 0, 1},
      {"skin fully protected", skin, 0, 1, 1, 1, 0.3},
      {"skin unprotected", skin, 0, 1, 1, 0, 1},
      {"skin edge", {0.8, 0.6, 0.5}, 0, 1, 1, 1, 1 - skinMask({0.8, 0.6, 0.5}) * 0.7},
      {"skin edge, half protection", {0.9, 0.6, 0.45}, 0, 1, 0.8, 0.5, 0.8 * (1 - skinMask({0.9, 0.6, 0.45}) * 0.35)},
      {"view above 1 looks up clamped, blends unclamped", {1.3, 0.2, 0.4}, 0, 1, 0.5, 0, 0.5},
  };
  for (const Case& k : cases) {
    P[MV_P_MATCH_BLACK] = float(k.black);
    P[MV_P_MATCH_WHITE] = float(k.white);
    P[MV_P_MATCH_STRENGTH] = float(k.strength);
    P[MV_P_SKIN] = float(k.skinAmount);
    // Only the lookup is clamped. For the view (1.3, 0.2, 0.4) the cube is read at red 1 and gives
    // red 0.1 + 0.8 x 0.2 x 0.4 = 0.164; blending half way from the unclamped 1.3 gives 0.732.
    D3 want = k.t < 0 ? k.view : mix3(k.view, warp(clamp01(k.view)), k.t);
    expectNear(mv_applyMatch(p(), v3(k.view)), want, 2e-6, k.name);
  }
}

// ---- creative LUT ------------------------------------------------------------------------------

TEST_F(Stages, CreativeLUTLooksUpAndBlends) {
  struct Case {
    const char* name;
    int n;
    bool rec709;
    double amount;
    D3 in;
  } cases[] = {
      {"2 points, full", 2, false, 1, {0.3, 0.6, 0.8}},
      {"5 points, half", 5, false, 0.5, {0.1, 0.45, 0.95}},
      {"65 points, amount held at 1", 65, false, 4, {0.7, 0.2, 0.33}},
      {"amount below 0", 17, false, -1, {0.7, 0.2, 0.33}},
      {"outside 0..1", 9, false, 0.75, {-0.2, 0.5, 1.3}},
      {"Rec.709 code values", 9, true, 1, {0.2, 0.5, 0.9}},
      {"Rec.709, half, negative input", 9, true, 0.5, {-0.1, 0.02, 0.6}},
  };
  for (const Case& k : cases) {
    // The lattice is resampled for each size because the stride depends on n. After the 65-point
    // case old values remain beyond the smaller lattices, where a correct lookup does not reach.
    fillLattice(MV_CLUT, k.n, warp);
    P[MV_P_CLUT_N] = float(k.n);
    P[MV_P_CLUT_709] = k.rec709 ? 1.0f : 0.0f;
    P[MV_P_CLUT_AMOUNT] = float(k.amount);
    D3 v = clamp01(k.in);
    D3 o;
    if (k.rec709) {
      // In this mode the lattice is addressed by Rec.709 code values and also holds them, so the
      // input is converted before the lookup and the result is converted back to sRGB.
      D3 w = warp({srgbTo709(v.r), srgbTo709(v.g), srgbTo709(v.b)});
      o = {rec709ToSrgb(w.r), rec709ToSrgb(w.g), rec709ToSrgb(w.b)};
    } else {
      o = warp(v);
    }
    // The blend starts from the raw input, not from the clamped copy, so at amount 0 a value
    // outside 0..1 comes through as it was. The amount itself is held to 0..1: 4 acts as 1 and -1
    // as 0.
    expectNear(mv_creativeLUT(p(), v3(k.in)), mix3(k.in, o, clampD(k.amount, 0, 1)), 2e-5, k.name);
  }
}

TEST_F(Stages, CreativeLUTRec709IdentityReturnsTheInput) {
  // An identity lattice leaves just the two conversions, which have to cancel. Inputs such as 0.01
  // and its half lie on the linear segment of the sRGB curve, the larger ones on its power part.
  fillLattice(MV_CLUT, 33, [](D3 c) { return c; });
  P[MV_P_CLUT_N] = 33;
  P[MV_P_CLUT_709] = 1;
  P[MV_P_CLUT_AMOUNT] = 1;
  for (double v : {0.0, 0.01, 0.2, 0.5, 0.77, 1.0})
    expectNear(mv_creativeLUT(p(), v3({v, 1 - v, v * 0.5})), {v, 1 - v, v * 0.5}, 1e-5, "identity");
}

TEST_F(Stages, CreativeLUTWithoutAUsableLatticeLeavesTheColour) {
  // Sizes below 2 (or not a number) cannot be interpolated and would index
  // before the area; such a block leaves the colour as it was.
  fillLattice(MV_CLUT, 2, warp);
  // Full amount, so that a lookup that did take place would show in the result.
  P[MV_P_CLUT_AMOUNT] = 1;
  // NaN is a case of its own: each ordered comparison with it is false, so a plain test for "less
  // than 2" would let it through.
  for (double n : {1.0, 0.0, -3.0, kNaN}) {
    P[MV_P_CLUT_N] = float(n);
    MVV3 out = mv_creativeLUT(p(), mv_v3(0.3f, 0.6f, 0.8f));
    // Exact equality, since the colour has to be passed through and not recomputed.
    EXPECT_EQ(out.x, 0.3f);
    EXPECT_EQ(out.y, 0.6f);
    EXPECT_EQ(out.z, 0.8f);
  }
}

// ---- grade ------------------------------------------------------------------------------------------

using GradeSetup = mvref::Grade;

class Grade : public Stages {
 protected:
  // Writes every control of the stage, so a second call in the same test leaves nothing of the
  // first setup behind.
  void apply(const GradeSetup& g) {
    for (int i = 0; i < 3; ++i) {
      P[MV_P_GAIN + i] = float(g.gain[i]);
      P[MV_P_LIFT + i] = float(g.lift[i]);
      P[MV_P_GAMMA + i] = float(g.gamma[i]);
    }
    // Four curves of five points each, one after the other: point 3 of curve 2 lies at offset 2 x
    // 5 + 3 = 13.
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 5; ++k) P[MV_P_CURVES + c * 5 + k] = float(g.curves[c][k]);
    for (int i = 0; i < 6; ++i) {
      P[MV_P_HUE + i] = float(g.hue[i]);
      P[MV_P_HSAT + i] = float(g.sat[i]);
    }
  }
};

// Each curve value equals its own position (0, 0.25, 0.5, 0.75, 1), which makes the curves the
// identity. Tests copy this setup and change single fields, so that only those can move the
// result.
const GradeSetup kNeutral = {
    {1, 1, 1},
    {0, 0, 0},
    {1, 1, 1},
    {{0, 0.25, 0.5, 0.75, 1}, {0, 0.25, 0.5, 0.75, 1}, {0, 0.25, 0.5, 0.75, 1}, {0, 0.25, 0.5, 0.75, 1}},
    {0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0}};

TEST_F(Grade, DefaultsReturnTheInput) {
  apply(kNeutral);
  // Includes the corner cases for a hue-based stage: black and the greys have no hue of their own,
  // and pure red has two channels at 0.
  const D3 colours[] = {{0, 0, 0},        {1, 1, 1},       {0.5, 0.5, 0.5}, {1, 0, 0},       {0.2, 0.9, 0.4},
                        {0.7, 0.1, 0.95}, {0.3, 0.3, 0.8}, {0.6, 0.6, 0.1}, {0.05, 0.4, 0.4}};
  for (const D3& c : colours) expectNear(mv_grade(p(), v3(c)), c, 2e-6, "defaults");
}

TEST_F(Grade, VectorsShiftHueAndSaturation) {
  GradeSetup g = kNeutral;
  // Hue is in degrees. Pure red sits at 0, and 30 is half way to yellow at 60, so green rises to
  // 0.5 while red keeps its full value.
  g.hue[0] = 30;  // red toward yellow
  apply(g);
  expectNear(mv_grade(p(), mv_v3(1, 0, 0)), {1, 0.5, 0}, 1e-6, "red +30 degrees");
  // A grey has hue 0 and saturation 0: it stays grey even under the red vector.
  expectNear(mv_grade(p(), mv_v3(0.4f, 0.4f, 0.4f)), {0.4, 0.4, 0.4}, 1e-6, "grey");

  // Starting again from neutral removes the hue shift, which would otherwise still turn the reds
  // below.
  g = kNeutral;
  g.sat[0] = -1;  // red fully desaturated keeps its value
  g.sat[4] = 5;   // blue over-saturated is held at full saturation
  apply(g);
  expectNear(mv_grade(p(), mv_v3(0.8f, 0.2f, 0.2f)), {0.8, 0.8, 0.8}, 1e-6, "red desaturated");
  // The input has saturation 0.5 and value 0.6. At saturation 1 red and green reach 0 and blue
  // keeps 0.6; without the limit they would go negative.
  expectNear(mv_grade(p(), mv_v3(0.3f, 0.3f, 0.6f)), {0, 0, 0.6}, 1e-6, "blue saturation held at 1");
}

// All controls act at once here, with different values per channel and per vector, so a mixed-up
// index or order of steps can show where the single-control tests would miss it. The colours are
// spread around the hue circle, with one grey.
TEST_F(Grade, MatchesFormula) {
  const GradeSetup g = {
      {1.2, 0.9, 1.05},
      {0.05, -0.02, 0.1},
      {1.3, 0.8, 1.0},
      {{0, 0.3, 0.55, 0.8, 1}, {0.02, 0.22, 0.5, 0.78, 0.97}, {0, 0.25, 0.5, 0.75, 1}, {0.05, 0.3, 0.5, 0.7, 0.9}},
      {15, -10, 20, 0, -25, 40},
      {0.3, -0.2, 0.1, 0.5, -0.4, 0.2}};
  apply(g);
  const D3 colours[] = {{0.6, 0.3, 0.2}, {0.2, 0.7, 0.3},  {0.25, 0.3, 0.75}, {0.8, 0.75, 0.2},
                        {0.9, 0.4, 0.7}, {0.1, 0.55, 0.6}, {0.5, 0.5, 0.5}};
  for (const D3& c : colours) expectNear(mv_grade(p(), v3(c)), mvref::grade(c, g), 5e-5, "full grade");

  // Gamma 0 is held at 0.01 (a power of 100), not a division by zero.
  GradeSetup z = kNeutral;
  // Zero and a negative value must land on the same floor. The inputs are near 1 so that something
  // is left to compare: 0.99 to the power 100 is about 0.366 and 0.98 about 0.133, whereas 0.5
  // would vanish. Blue keeps gamma 1.
  z.gamma[0] = 0;
  z.gamma[1] = -2;
  apply(z);
  D3 in = {0.99, 0.98, 0.5};
  MVV3 out = mv_grade(p(), v3(in));
  expectNear(out, mvref::grade(in, z), 5e-5, "gamma at its floor");
  EXPECT_TRUE(std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z));
}

// ---- palette -------------------------------------------------------------------------------------------

TEST_F(Stages, PaletteAmountBlendsOneOrTwoPasses) {
  fillLattice(MV_PALETTE_CUBE, MV_CUBE_N, warp);
  const D3 c = {0.35, 0.6, 0.2};
  const double y = luma709(c);
  const D3 grey = {y, y, y};
  struct Case {
    const char* name;
    // Runs from 0 to 2. Up to 1 it blends the input toward one pass through the cube; from 1 to 2
    // it blends that result toward a second pass, so 1.5 is half way between the two.
    double amount;
    // Mono feeds the luminance grey into the cube, but a blend below 1 still starts from the
    // coloured input. Neutral drops the cube: the colour stays as it is or, with mono, moves
    // toward grey and stops there, as a second pass has nothing to add.
    bool mono, neutral;
    D3 want;
  } cases[] = {
      {"amount 0", 0, false, false, c},
      {"amount 0.5", 0.5, false, false, mix3(c, warp(c), 0.5)},
      {"amount 1", 1, false, false, warp(c)},
      {"amount 1.5", 1.5, false, false, mix3(warp(c), warp(warp(c)), 0.5)},
      {"amount 2 is two passes", 2, false, false, warp(warp(c))},
      {"amount held at 2", 3, false, false, warp(warp(c))},
      {"amount held at 0", -1, false, false, c},
      {"mono base", 1, true, false, warp(grey)},
      {"mono base, half", 0.5, true, false, mix3(c, warp(grey), 0.5)},
      {"mono, two passes", 2, true, false, warp(warp(grey))},
      {"neutral skips the cube", 2, false, true, c},
      {"neutral mono is black and white", 0.5, true, true, mix3(c, grey, 0.5)},
      {"neutral mono, above 1", 1.7, true, true, grey},
  };
  // The input is the same for all rows and only the three controls vary, so the rows can be
  // compared with each other.
  for (const Case& k : cases) {
    P[MV_P_PALETTE_AMOUNT] = float(k.amount);
    P[MV_P_PALETTE_MONO] = k.mono ? 1.0f : 0.0f;
    P[MV_P_PALETTE_NEUTRAL] = k.neutral ? 1.0f : 0.0f;
    expectNear(mv_palette(p(), v3(c)), k.want, 2e-6, k.name);
  }
}

// ---- stock look ------------------------------------------------------------------------------------------

TEST_F(Stages, StockLookMatchesFormula) {
  struct Case {
    const char* name;
    double contrast, sat, tint[3];
    bool mono;
    double amount;
    D3 in;
  } cases[] = {
      {"contrast only", 0.25, 1, {0, 0, 0}, false, 1, {0.25, 0.25, 0.25}},
      {"saturation and tint", 0.4, 1.3, {0.05, -0.02, 0.08}, false, 1, {0.6, 0.4, 0.3}},
      {"mono ignores tint", 0.4, 0, {0.05, -0.02, 0.08}, true, 1, {0.6, 0.4, 0.3}},
      {"half amount, unclamped input", 0.3, 0.8, {0.1, 0, -0.1}, false, 0.5, {1.4, 0.5, -0.2}},
      {"amount held at 1", -0.5, 2.0, {0.2, 0.2, -0.3}, false, 7, {0.9, 0.1, 0.5}},
  };
  // All controls are rewritten for each row. The mono row has a tint set on purpose to show that
  // it is not applied, and the amount is held to 1, so 7 acts as a full look.
  for (const Case& k : cases) {
    P[MV_P_STOCK_CONTRAST] = float(k.contrast);
    P[MV_P_STOCK_SAT] = float(k.sat);
    set3(MV_P_STOCK_TINT, k.tint[0], k.tint[1], k.tint[2]);
    P[MV_P_STOCK_MONO] = k.mono ? 1.0f : 0.0f;
    P[MV_P_STOCK_AMOUNT] = float(k.amount);
    const mvref::Stock look{k.contrast, k.sat, {k.tint[0], k.tint[1], k.tint[2]}, k.mono, k.amount};
    expectNear(mv_stockLook(p(), v3(k.in)), mvref::stockLook(k.in, look), 2e-6, k.name);
  }
  // The worked value of the S-curve: 0.25 + 0.25 x 0.25 x 0.75 x (-0.5).
  P[MV_P_STOCK_CONTRAST] = 0.25f;
  // The last row of the table left its own saturation, tint and amount in the block, and all of
  // them have to be neutral for the curve to stand alone.
  P[MV_P_STOCK_SAT] = 1;
  set3(MV_P_STOCK_TINT, 0, 0, 0);
  P[MV_P_STOCK_MONO] = 0;
  P[MV_P_STOCK_AMOUNT] = 1;
  // 0.25 - 0.0234375 = 0.2265625, a value that float holds exactly, so the check can be much
  // tighter than those in the loop.
  EXPECT_FLOAT_EQ(mv_stockLook(p(), mv_v3(0.25f, 0.25f, 0.25f)).x, 0.2265625f);
}

}  // namespace
