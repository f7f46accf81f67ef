// The grading stages of the per-pixel pipeline, checked against double-precision
// formulas written out here independently of the pipeline source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/mv_kernel.h"

namespace {

struct D3 {
  double r, g, b;
};

using Fn3 = std::function<D3(D3)>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double clampD(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
double mixD(double a, double b, double t) { return a + (b - a) * t; }
D3 mixD3(D3 a, D3 b, double t) { return {mixD(a.r, b.r, t), mixD(a.g, b.g, t), mixD(a.b, b.b, t)}; }
double smoothD(double e0, double e1, double x) {
  double t = clampD((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
double luma709D(D3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }
double lumaAP1D(D3 c) { return 0.2722287168 * c.r + 0.6740817658 * c.g + 0.0536895174 * c.b; }
double srgbToLin(double v) { return v >= 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92; }
double linToSrgb(double v) { return v >= 0.0031308 ? 1.055 * std::pow(v, 1.0 / 2.4) - 0.055 : v * 12.92; }

// Multilinear in each input, so a trilinear lattice sampled from it reproduces it
// exactly; different per axis, so a lattice written in the wrong order shows. Its
// outputs stay inside 0..1, so a second lookup of them needs no clamping.
D3 warp(D3 c) { return {0.1 + 0.8 * c.g * c.b, 0.9 * c.r + 0.05, 0.9 - 0.7 * c.b * c.r + 0.1 * c.g}; }
D3 clamp01(D3 c) { return {clampD(c.r, 0, 1), clampD(c.g, 0, 1), clampD(c.b, 0, 1)}; }

class Stages : public ::testing::Test {
 protected:
  std::vector<float> P = std::vector<float>(MV_DATA_FLOATS, 0.0f);

  // An n-point lattice at `offset` sampled from f: red fastest, blue slowest.
  void fillLattice(int offset, int n, const Fn3& f) {
    for (int bi = 0; bi < n; ++bi)
      for (int gi = 0; gi < n; ++gi)
        for (int ri = 0; ri < n; ++ri) {
          D3 o = f({ri / double(n - 1), gi / double(n - 1), bi / double(n - 1)});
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
  const float* p() const { return P.data(); }
};

MVV3 v3(D3 c) { return mv_v3(float(c.r), float(c.g), float(c.b)); }

void expectNear(MVV3 got, D3 want, double tol, const char* what) {
  EXPECT_NEAR(got.x, want.r, tol) << what << " (red)";
  EXPECT_NEAR(got.y, want.g, tol) << what << " (green)";
  EXPECT_NEAR(got.z, want.b, tol) << what << " (blue)";
}

// ---- refine ---------------------------------------------------------------------------

struct RefineCase {
  const char* name;
  double exposure, slope, contrast, saturation;
  bool tints;
  D3 in;
};

D3 refineRef(const RefineCase& k, const double tints[9]) {
  double v[3] = {k.in.r, k.in.g, k.in.b};
  for (double& x : v) {
    x *= std::pow(2.0, k.exposure);
    double s = x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    x = s * 0.18 * std::pow(std::fabs(x) / 0.18, std::pow(2.0, k.slope));
    x = (x - 0.18) * (1.0 + k.contrast) + 0.18;
  }
  double y = lumaAP1D({v[0], v[1], v[2]});
  for (double& x : v) x = y + (x - y) * (1.0 + k.saturation);
  double l = lumaAP1D({v[0], v[1], v[2]});
  double ws = 1.0 - smoothD(0.13, 0.53, l);
  double wh = std::min(smoothD(0.46, 0.86, l), 1.0 - ws);
  double wm = 1.0 - ws - wh;
  for (int ch = 0; ch < 3; ++ch) v[ch] += tints[ch] * ws + tints[3 + ch] * wm + tints[6 + ch] * wh;
  return {v[0], v[1], v[2]};
}

TEST_F(Stages, RefineMatchesFormula) {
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
  for (const RefineCase& k : cases) {
    P[MV_P_EXPOSURE] = float(k.exposure);
    P[MV_P_SLOPE] = float(k.slope);
    P[MV_P_CONTRAST] = float(k.contrast);
    P[MV_P_SATURATION] = float(k.saturation);
    for (int i = 0; i < 9; ++i) P[MV_P_TINTS + i] = float(k.tints ? tints[i] : 0.0);
    expectNear(mv_refine(p(), v3(k.in)), refineRef(k, k.tints ? tints : none), 2e-5, k.name);
  }
}

TEST_F(Stages, RefineExposureAndSlopeAboutMiddleGrey) {
  P[MV_P_EXPOSURE] = 1.0f;
  expectNear(mv_refine(p(), mv_v3(0.18f, 0.18f, 0.18f)), {0.36, 0.36, 0.36}, 1e-6, "exposure 1");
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
    double outLuma;
  } cases[] = {
      {"shoulder 1 above the pivot", 1, 0, {1.18, 1.18, 1.18}, 0.18 + 1.0 / 3.0},
      {"toe 1 in the shadows", 0, 1, {0.09, 0.09, 0.09}, 0.135},
      {"shoulder held at 1", 5, 0, {1.18, 1.18, 1.18}, 0.18 + 1.0 / 3.0},
      {"pivot unchanged", 1, 1, {0.18, 0.18, 0.18}, 0.18},
      {"toe leaves highlights", 0, 1, {0.5, 0.5, 0.5}, 0.5},
      {"luma 0 unchanged", 1, 1, {0.0, 0.0, 0.0}, 0.0},
      {"negative luma unchanged", 1, 1, {-0.2, -0.1, 0.3}, lumaAP1D({-0.2, -0.1, 0.3})},
      {"half shoulder, coloured", 0.5, 0, {2.0, 0.8, 0.3}, -1},
      {"toe, coloured", 0, 0.6, {0.12, 0.03, 0.01}, -1},
  };
  for (const Case& k : cases) {
    P[MV_P_SHOULDER] = float(k.shoulder);
    P[MV_P_TOE] = float(k.toe);
    double y = lumaAP1D(k.in);
    double want = k.outLuma;
    if (want < 0) {  // written out from the rolloff and lift formulas
      double sh = clampD(k.shoulder, 0, 1), toe = clampD(k.toe, 0, 1), pos = std::max(y, 0.0);
      double u = clampD(pos / 0.18, 0, 1), d = std::max(pos - 0.18, 0.0);
      want = std::min(pos, 0.18) + 2 * toe * pos * (1 - u) * (1 - u) + d / (1 + 2 * sh * d);
    }
    double ratio = y > 1e-6 ? want / y : 1.0;
    expectNear(mv_toneResponse(p(), v3(k.in)), {k.in.r * ratio, k.in.g * ratio, k.in.b * ratio}, 2e-6, k.name);
  }
}

// ---- reference match -----------------------------------------------------------------------

double skinRef(D3 c) {
  double cb = -0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b + 0.5;
  double cr = 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b + 0.5;
  return smoothD(0.315, 0.415, cb) * (1 - smoothD(0.425, 0.525, cb)) * smoothD(0.460, 0.560, cr) *
         (1 - smoothD(0.570, 0.670, cr));
}

double oklabL(D3 view) {
  D3 c = clamp01(view);
  double r = srgbToLin(c.r), g = srgbToLin(c.g), b = srgbToLin(c.b);
  double l = std::cbrt(std::max(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b, 0.0));
  double m = std::cbrt(std::max(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b, 0.0));
  double s = std::cbrt(std::max(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b, 0.0));
  return 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
}

TEST_F(Stages, MatchBlendsTowardTheCubeInsideItsLightnessRange) {
  fillLattice(MV_MATCH_CUBE, MV_CUBE_N, warp);
  const D3 skin = {0.46, 0.35, 0.23};
  ASSERT_DOUBLE_EQ(skinRef(skin), 1.0);
  const D3 mid = {0.5, 0.3, 0.7};
  const double midL = oklabL(mid);
  struct Case {
    const char* name;
    D3 view;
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
      {"strength half", mid, 0, 1, 0.5, 1, 0.5 * (1 - skinRef(mid) * 0.7)},
      {"strength held at 1", mid, 0, 1, 3, 0, 1},
      {"skin fully protected", skin, 0, 1, 1, 1, 0.3},
      {"skin unprotected", skin, 0, 1, 1, 0, 1},
      {"skin edge", {0.8, 0.6, 0.5}, 0, 1, 1, 1, 1 - skinRef({0.8, 0.6, 0.5}) * 0.7},
      {"skin edge, half protection", {0.9, 0.6, 0.45}, 0, 1, 0.8, 0.5, 0.8 * (1 - skinRef({0.9, 0.6, 0.45}) * 0.35)},
      {"view above 1 looks up clamped, blends unclamped", {1.3, 0.2, 0.4}, 0, 1, 0.5, 0, 0.5},
  };
  for (const Case& k : cases) {
    P[MV_P_MATCH_BLACK] = float(k.black);
    P[MV_P_MATCH_WHITE] = float(k.white);
    P[MV_P_MATCH_STRENGTH] = float(k.strength);
    P[MV_P_SKIN] = float(k.skinAmount);
    D3 want = k.t < 0 ? k.view : mixD3(k.view, warp(clamp01(k.view)), k.t);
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
    fillLattice(MV_CLUT, k.n, warp);
    P[MV_P_CLUT_N] = float(k.n);
    P[MV_P_CLUT_709] = k.rec709 ? 1.0f : 0.0f;
    P[MV_P_CLUT_AMOUNT] = float(k.amount);
    D3 v = clamp01(k.in);
    D3 o;
    if (k.rec709) {
      auto toLut = [](double x) { return std::pow(srgbToLin(x), 1 / 2.4); };
      auto fromLut = [](double x) { return linToSrgb(std::pow(std::max(x, 0.0), 2.4)); };
      D3 w = warp({toLut(v.r), toLut(v.g), toLut(v.b)});
      o = {fromLut(w.r), fromLut(w.g), fromLut(w.b)};
    } else {
      o = warp(v);
    }
    expectNear(mv_creativeLUT(p(), v3(k.in)), mixD3(k.in, o, clampD(k.amount, 0, 1)), 2e-5, k.name);
  }
}

TEST_F(Stages, CreativeLUTRec709IdentityReturnsTheInput) {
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
  P[MV_P_CLUT_AMOUNT] = 1;
  for (double n : {1.0, 0.0, -3.0, kNaN}) {
    P[MV_P_CLUT_N] = float(n);
    MVV3 out = mv_creativeLUT(p(), mv_v3(0.3f, 0.6f, 0.8f));
    EXPECT_EQ(out.x, 0.3f);
    EXPECT_EQ(out.y, 0.6f);
    EXPECT_EQ(out.z, 0.8f);
  }
}

// ---- grade ------------------------------------------------------------------------------------------

double curveRef(double v, const double k[5]) {
  double x = clampD(v, 0, 1) * 4;
  int i = std::min(int(x), 3);
  return mixD(k[i], k[i + 1], x - i);
}

struct GradeSetup {
  double gain[3], lift[3], gamma[3];
  double curves[4][5];
  double hue[6], hsat[6];
};

// The hexcone hue, written as the classic sector formula.
void hsvRef(D3 c, double& h, double& s, double& v) {
  v = std::max({c.r, c.g, c.b});
  double lo = std::min({c.r, c.g, c.b}), d = v - lo;
  h = 0;
  if (d > 1e-6) {
    if (v == c.r)
      h = std::fmod((c.g - c.b) / d + 6.0, 6.0) / 6.0;
    else if (v == c.g)
      h = ((c.b - c.r) / d + 2.0) / 6.0;
    else
      h = ((c.r - c.g) / d + 4.0) / 6.0;
  }
  s = v > 1e-6 ? d / v : 0.0;
}

D3 hsvToRgb(double h, double s, double v) {
  double h6 = h * 6.0;
  int i = int(std::floor(h6)) % 6;
  double f = h6 - std::floor(h6);
  double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (i) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

D3 gradeRef(const GradeSetup& g, D3 in) {
  double c[3] = {in.r, in.g, in.b};
  for (int i = 0; i < 3; ++i) {
    c[i] *= g.gain[i];
    c[i] += g.lift[i] * (1 - c[i]);
    c[i] = std::pow(std::max(c[i], 0.0), 1.0 / std::max(g.gamma[i], 0.01));
  }
  double y = luma709D({c[0], c[1], c[2]});
  double dl = curveRef(y, g.curves[0]) - y;
  for (int i = 0; i < 3; ++i) c[i] = curveRef(c[i] + dl, g.curves[1 + i]);
  double h, s, v;
  hsvRef({c[0], c[1], c[2]}, h, s, v);
  double hueShift = 0, satShift = 0;
  for (int i = 0; i < 6; ++i) {
    double d = std::fabs(h - i / 6.0);
    d = std::min(d, 1 - d);
    double w = 1 - smoothD(0, 1 / 6.0, d);
    hueShift += w * g.hue[i];
    satShift += w * g.hsat[i];
  }
  h = h + hueShift / 360.0;
  h -= std::floor(h);
  s = clampD(s * (1 + satShift), 0, 1);
  return hsvToRgb(h, s, v);
}

class Grade : public Stages {
 protected:
  void apply(const GradeSetup& g) {
    for (int i = 0; i < 3; ++i) {
      P[MV_P_GAIN + i] = float(g.gain[i]);
      P[MV_P_LIFT + i] = float(g.lift[i]);
      P[MV_P_GAMMA + i] = float(g.gamma[i]);
    }
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 5; ++k) P[MV_P_CURVES + c * 5 + k] = float(g.curves[c][k]);
    for (int i = 0; i < 6; ++i) {
      P[MV_P_HUE + i] = float(g.hue[i]);
      P[MV_P_HSAT + i] = float(g.hsat[i]);
    }
  }
};

const GradeSetup kNeutral = {{1, 1, 1},
                             {0, 0, 0},
                             {1, 1, 1},
                             {{0, 0.25, 0.5, 0.75, 1}, {0, 0.25, 0.5, 0.75, 1}, {0, 0.25, 0.5, 0.75, 1}, {0, 0.25, 0.5, 0.75, 1}},
                             {0, 0, 0, 0, 0, 0},
                             {0, 0, 0, 0, 0, 0}};

TEST_F(Grade, DefaultsReturnTheInput) {
  apply(kNeutral);
  const D3 colours[] = {{0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5}, {1, 0, 0}, {0.2, 0.9, 0.4},
                        {0.7, 0.1, 0.95}, {0.3, 0.3, 0.8}, {0.6, 0.6, 0.1}, {0.05, 0.4, 0.4}};
  for (const D3& c : colours) expectNear(mv_grade(p(), v3(c)), c, 2e-6, "defaults");
}

TEST_F(Grade, VectorsShiftHueAndSaturation) {
  GradeSetup g = kNeutral;
  g.hue[0] = 30;  // red toward yellow
  apply(g);
  expectNear(mv_grade(p(), mv_v3(1, 0, 0)), {1, 0.5, 0}, 1e-6, "red +30 degrees");
  // A grey has hue 0 and saturation 0: it stays grey even under the red vector.
  expectNear(mv_grade(p(), mv_v3(0.4f, 0.4f, 0.4f)), {0.4, 0.4, 0.4}, 1e-6, "grey");

  g = kNeutral;
  g.hsat[0] = -1;  // red fully desaturated keeps its value
  g.hsat[4] = 5;   // blue over-saturated is held at full saturation
  apply(g);
  expectNear(mv_grade(p(), mv_v3(0.8f, 0.2f, 0.2f)), {0.8, 0.8, 0.8}, 1e-6, "red desaturated");
  expectNear(mv_grade(p(), mv_v3(0.3f, 0.3f, 0.6f)), {0, 0, 0.6}, 1e-6, "blue saturation held at 1");
}

TEST_F(Grade, MatchesFormula) {
  const GradeSetup g = {{1.2, 0.9, 1.05},
                        {0.05, -0.02, 0.1},
                        {1.3, 0.8, 1.0},
                        {{0, 0.3, 0.55, 0.8, 1}, {0.02, 0.22, 0.5, 0.78, 0.97}, {0, 0.25, 0.5, 0.75, 1}, {0.05, 0.3, 0.5, 0.7, 0.9}},
                        {15, -10, 20, 0, -25, 40},
                        {0.3, -0.2, 0.1, 0.5, -0.4, 0.2}};
  apply(g);
  const D3 colours[] = {{0.6, 0.3, 0.2}, {0.2, 0.7, 0.3}, {0.25, 0.3, 0.75}, {0.8, 0.75, 0.2},
                        {0.9, 0.4, 0.7}, {0.1, 0.55, 0.6}, {0.5, 0.5, 0.5}};
  for (const D3& c : colours) expectNear(mv_grade(p(), v3(c)), gradeRef(g, c), 5e-5, "full grade");

  // Gamma 0 is held at 0.01 (a power of 100), not a division by zero.
  GradeSetup z = kNeutral;
  z.gamma[0] = 0;
  z.gamma[1] = -2;
  apply(z);
  D3 in = {0.99, 0.98, 0.5};
  MVV3 out = mv_grade(p(), v3(in));
  expectNear(out, gradeRef(z, in), 5e-5, "gamma at its floor");
  EXPECT_TRUE(std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z));
}

// ---- palette -------------------------------------------------------------------------------------------

TEST_F(Stages, PaletteAmountBlendsOneOrTwoPasses) {
  fillLattice(MV_PALETTE_CUBE, MV_CUBE_N, warp);
  const D3 c = {0.35, 0.6, 0.2};
  const double y = luma709D(c);
  const D3 grey = {y, y, y};
  struct Case {
    const char* name;
    double amount;
    bool mono, neutral;
    D3 want;
  } cases[] = {
      {"amount 0", 0, false, false, c},
      {"amount 0.5", 0.5, false, false, mixD3(c, warp(c), 0.5)},
      {"amount 1", 1, false, false, warp(c)},
      {"amount 1.5", 1.5, false, false, mixD3(warp(c), warp(warp(c)), 0.5)},
      {"amount 2 is two passes", 2, false, false, warp(warp(c))},
      {"amount held at 2", 3, false, false, warp(warp(c))},
      {"amount held at 0", -1, false, false, c},
      {"mono base", 1, true, false, warp(grey)},
      {"mono base, half", 0.5, true, false, mixD3(c, warp(grey), 0.5)},
      {"mono, two passes", 2, true, false, warp(warp(grey))},
      {"neutral skips the cube", 2, false, true, c},
      {"neutral mono is black and white", 0.5, true, true, mixD3(c, grey, 0.5)},
      {"neutral mono, above 1", 1.7, true, true, grey},
  };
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
  for (const Case& k : cases) {
    P[MV_P_STOCK_CONTRAST] = float(k.contrast);
    P[MV_P_STOCK_SAT] = float(k.sat);
    set3(MV_P_STOCK_TINT, k.tint[0], k.tint[1], k.tint[2]);
    P[MV_P_STOCK_MONO] = k.mono ? 1.0f : 0.0f;
    P[MV_P_STOCK_AMOUNT] = float(k.amount);
    D3 v = clamp01(k.in);
    double y = luma709D(v), in[3] = {v.r, v.g, v.b}, out[3];
    for (int i = 0; i < 3; ++i) {
      double s = clampD(y + (in[i] - y) * k.sat, 0, 1);
      double tint = k.mono ? 0.0 : k.tint[i] * 4 * y * (1 - y);
      out[i] = clampD(s + k.contrast * s * (1 - s) * (2 * s - 1) + tint, 0, 1);
    }
    expectNear(mv_stockLook(p(), v3(k.in)), mixD3(k.in, {out[0], out[1], out[2]}, clampD(k.amount, 0, 1)), 2e-6,
               k.name);
  }
  // The worked value of the S-curve: 0.25 + 0.25 x 0.25 x 0.75 x (-0.5).
  P[MV_P_STOCK_CONTRAST] = 0.25f;
  P[MV_P_STOCK_SAT] = 1;
  set3(MV_P_STOCK_TINT, 0, 0, 0);
  P[MV_P_STOCK_MONO] = 0;
  P[MV_P_STOCK_AMOUNT] = 1;
  EXPECT_FLOAT_EQ(mv_stockLook(p(), mv_v3(0.25f, 0.25f, 0.25f)).x, 0.2265625f);
}

}  // namespace
