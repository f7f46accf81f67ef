// Colour mapping of the perceptual match model, its Oklab conversion, the palette
// constructor and the three control adjustments. Expected values come from the tests'
// double-precision Oklab (support/oklab_reference.h), written from the published
// matrices, not from the code under test.
#include "core/perceptual_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/oklab_reference.h"

namespace {

using Rgb = std::array<float, 3>;
using mv::PerceptualMatch;

// --- double-precision reference -------------------------------------------------------

struct Lab3 {
  double L, a, b;
};

double encodeRef(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }

Lab3 labRef(double r, double g, double b) {
  const std::array<double, 3> o = mvtest::oklabReference(r, g, b);
  return {o[0], o[1], o[2]};
}
Lab3 labRef(const Rgb& c) { return labRef(c[0], c[1], c[2]); }

// Oklab to display code values (not clamped).
std::array<double, 3> displayRef(const Lab3& p) {
  const double l = std::pow(p.L + 0.3963377774 * p.a + 0.2158037573 * p.b, 3);
  const double m = std::pow(p.L - 0.1055613458 * p.a - 0.0638541728 * p.b, 3);
  const double s = std::pow(p.L - 0.0894841775 * p.a - 1.2914855480 * p.b, 3);
  return {encodeRef(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          encodeRef(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          encodeRef(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

double smooth(double x) {
  x = std::min(std::max(x, 0.0), 1.0);
  return x * x * (3 - 2 * x);
}

bool sameBits(const Rgb& x, const Rgb& y) { return std::memcmp(x.data(), y.data(), sizeof(Rgb)) == 0; }

// A model with identity zone chroma (scales 1, no offsets) and knots srcL = dstL = i / 8.
PerceptualMatch identityModel() {
  PerceptualMatch m;
  for (int i = 0; i < 9; ++i) m.srcL[i] = m.dstL[i] = static_cast<float>(i) / 8.0f;
  return m;
}

// --- Oklab conversion ----------------------------------------------------------------

TEST(OklabTest, MatchesPublishedValuesAndDoubleReference) {
  // Published Oklab of the sRGB primaries and white.
  const float red[3] = {1, 0, 0}, white[3] = {1, 1, 1}, blue[3] = {0, 0, 1};
  const auto r = mv::lab(red), w = mv::lab(white), bl = mv::lab(blue);
  EXPECT_NEAR(r[0], 0.627955, 2e-6);
  EXPECT_NEAR(r[1], 0.224863, 2e-6);
  EXPECT_NEAR(r[2], 0.125846, 2e-6);
  EXPECT_NEAR(w[0], 1.0, 2e-6);
  EXPECT_NEAR(w[1], 0.0, 2e-6);
  EXPECT_NEAR(w[2], 0.0, 2e-6);
  EXPECT_NEAR(bl[0], 0.452014, 2e-6);
  EXPECT_NEAR(bl[1], -0.032457, 2e-6);
  EXPECT_NEAR(bl[2], -0.311528, 2e-6);

  // Negative and above-one code values: the decode is not clamped and the cube root
  // is real, so negative light gives a negative root.
  const Rgb cases[] = {{0.2f, 0.5f, 0.8f},    {0.04045f, 0.01f, 0.0f}, {-0.1f, 0.5f, 1.2f},
                       {-0.3f, -0.3f, -0.3f}, {1.4f, 0.9f, 0.02f},     {0.0f, 0.0f, 0.0f}};
  for (const Rgb& c : cases) {
    const auto got = mv::lab(c.data());
    const Lab3 want = labRef(c);
    EXPECT_NEAR(got[0], want.L, 3e-6) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_NEAR(got[1], want.a, 3e-6) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_NEAR(got[2], want.b, 3e-6) << c[0] << " " << c[1] << " " << c[2];
  }
  const float grey[3] = {-0.3f, -0.3f, -0.3f};
  EXPECT_LT(mv::lab(grey)[0], 0.0f);
}

TEST(OklabTest, InverseReturnsTheCodeValues) {
  const Rgb cases[] = {{0.2f, 0.5f, 0.8f}, {1, 0, 0}, {0.001f, 0.002f, 0.0005f}, {-0.05f, 0.3f, 1.1f}};
  for (const Rgb& c : cases) {
    const auto p = mv::lab(c.data());
    const auto back = mv::labToDisplay(p.data());
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(back[ch], c[ch], 2e-5) << ch;
  }
}

TEST(ZoneWeightsTest, HandValues) {
  struct Case {
    float q, shadow, mid, highlight;
  };
  // S(0.5) = 0.5; the shadow edge runs over 0.15..0.55, the highlight edge 0.55..0.95.
  const Case cases[] = {{-0.2f, 1, 0, 0},       {0.0f, 1, 0, 0}, {0.35f, 0.5f, 0.5f, 0}, {0.55f, 0, 1, 0},
                        {0.75f, 0, 0.5f, 0.5f}, {1.0f, 0, 0, 1}, {1.3f, 0, 0, 1}};
  for (const Case& c : cases) {
    const mv::ZoneWeights w = mv::zoneWeights(c.q);
    EXPECT_NEAR(w.shadow, c.shadow, 1e-6) << c.q;
    EXPECT_NEAR(w.mid, c.mid, 1e-6) << c.q;
    EXPECT_NEAR(w.highlight, c.highlight, 1e-6) << c.q;
  }
}

// --- apply: colours left alone ------------------------------------------------------------

TEST(ApplyTest, ColoursOutsideTheRangeComeBackBitForBit) {
  // A strong darkening curve, so any colour the model touches changes visibly.
  PerceptualMatch m = identityModel();
  for (int i = 1; i < 8; ++i) m.dstL[i] = m.srcL[i] * 0.5f;
  m.midAB[0] = 0.05f;

  const Rgb onBlack = {0.3f, 0.25f, 0.2f};
  PerceptualMatch black = m;
  black.srcL[0] = mv::lab(onBlack.data())[0];
  EXPECT_TRUE(sameBits(black.apply(onBlack), onBlack));

  const Rgb onWhite = {0.8f, 0.7f, 0.75f};
  PerceptualMatch white = m;
  white.srcL[8] = mv::lab(onWhite.data())[0];
  EXPECT_TRUE(sameBits(white.apply(onWhite), onWhite));

  // White point below 1: pure white is above it.
  PerceptualMatch dim = m;
  dim.srcL[8] = 0.95f;
  EXPECT_TRUE(sameBits(dim.apply({1, 1, 1}), Rgb{1, 1, 1}));

  // Unchanged means not clamped either.
  const Rgb hot = {1.5f, 1.5f, 1.5f}, deep = {-0.2f, -0.2f, -0.2f};
  EXPECT_TRUE(sameBits(m.apply(hot), hot));
  EXPECT_TRUE(sameBits(m.apply(deep), deep));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Rgb withNan = m.apply({nan, 0.5f, 0.5f});
  EXPECT_TRUE(std::isnan(withNan[0]));
  EXPECT_EQ(withNan[1], 0.5f);

  // A colour inside the range does change.
  const Rgb mid = {0.5f, 0.45f, 0.4f};
  EXPECT_FALSE(sameBits(m.apply(mid), mid));
}

TEST(ApplyTest, RangeOfExactly004IsUnusable) {
  // L of this dark grey is about 0.02, inside (0, 0.04).
  const Rgb c = {1e-4f, 1e-4f, 1e-4f};
  ASSERT_GT(labRef(c).L, 0.01);
  ASSERT_LT(labRef(c).L, 0.03);
  PerceptualMatch m;
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = 0.04f * static_cast<float>(i) / 8.0f;
    m.dstL[i] = m.srcL[i] * 0.25f;
  }
  m.srcL[8] = 0.04f;
  EXPECT_FALSE(m.usable());
  EXPECT_TRUE(sameBits(m.apply(c), c));

  m.srcL[8] = 0.0401f;
  EXPECT_TRUE(m.usable());
  EXPECT_LT(m.apply(c)[0], c[0]);
}

// --- apply: tone curve, fades, gamut scale and knee --------------------------------------

// Expected output of a grey through a model with identity zone chroma: the tone curve
// with its edge fade, then the lightness contraction about 0.5 with the soft knee (a grey
// stays in gamut exactly while its lightness stays in 0..1).
double greyRef(const PerceptualMatch& m, double g) {
  const double L = labRef(g, g, g).L;
  const double lo = m.srcL[0], hi = m.srcL[8];
  if (!(L > lo && L < hi)) return g;
  const double q = (L - lo) / (hi - lo);
  const double t = smooth(q / 0.12) * smooth((1 - q) / 0.12);
  double M = L;
  for (int k = 1; k < 9; ++k) {
    if (m.srcL[k - 1] <= L && L <= m.srcL[k] && m.srcL[k] - m.srcL[k - 1] > 1e-5) {
      M = m.dstL[k - 1] + (L - m.srcL[k - 1]) * (m.dstL[k] - m.dstL[k - 1]) / (m.srcL[k] - m.srcL[k - 1]);
      break;
    }
  }
  const double e = L + t * (M - L) - 0.5;
  const double h = std::abs(e) * 1.5 <= 0.5 ? 1.5 : 0.5 / std::abs(e);
  const double F = 0.9 * h;
  const double s = F >= 1 ? 1 : F + (h - F) * std::tanh((1 - F) / (h - F));
  return displayRef({e * s + 0.5, 0, 0})[0];
}

TEST(ApplyTest, ToneCurveOnGreys) {
  PerceptualMatch m;
  const float src[9] = {0.02f, 0.14f, 0.26f, 0.38f, 0.5f, 0.62f, 0.74f, 0.86f, 0.98f};
  const float dst[9] = {0.02f, 0.10f, 0.22f, 0.36f, 0.5f, 0.66f, 0.80f, 0.93f, 0.98f};
  std::copy(src, src + 9, m.srcL);
  std::copy(dst, dst + 9, m.dstL);
  // Greys across the range: fade-in, full strength, fade-out with the knee near
  // white, and beyond the end points.
  for (int i = 0; i <= 100; ++i) {
    const float g = static_cast<float>(i) / 100.0f;
    const Rgb out = m.apply({g, g, g});
    const double want = greyRef(m, g);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], want, 5e-5) << "grey " << g << " ch " << ch;
  }
}

TEST(ApplyTest, SliverSegmentIsSkipped) {
  // The only segment holding the grey's lightness is narrower than 0.00001: it is
  // skipped, no other segment qualifies, and the curve leaves the lightness alone
  // (taking the segment would darken it by 0.2).
  const Rgb c = {0.5f, 0.5f, 0.5f};
  const float L = mv::lab(c.data())[0];
  PerceptualMatch m = identityModel();
  m.srcL[4] = L - 3e-6f;
  m.srcL[5] = L + 3e-6f;
  for (int i = 1; i < 8; ++i) m.dstL[i] = m.srcL[i] - 0.2f;
  const Rgb out = m.apply(c);
  for (float v : out) EXPECT_NEAR(v, 0.5f, 1e-5);

  m.srcL[5] = L + 3e-5f;  // wide enough: the curve applies
  EXPECT_LT(m.apply(c)[0], 0.4f);
}

TEST(ApplyTest, ZoneChromaTargets) {
  PerceptualMatch m = identityModel();
  m.shadowChroma = 0.0f;
  m.midChroma = 0.5f;
  m.highlightChroma = 1.5f;
  m.shadowAB[0] = 0.03f;
  m.midAB[1] = 0.03f;
  m.highlightAB[0] = m.highlightAB[1] = -0.02f;
  const Rgb cases[] = {{0.2f, 0.2f, 0.25f}, {0.35f, 0.3f, 0.3f}, {0.5f, 0.45f, 0.4f},
                       {0.7f, 0.72f, 0.7f}, {0.8f, 0.78f, 0.8f}, {0.05f, 0.04f, 0.05f}};
  for (const Rgb& c : cases) {
    const Lab3 in = labRef(c);
    const double q = in.L;  // black 0, white 1
    const double t = smooth(q / 0.12) * smooth((1 - q) / 0.12);
    const double wh = smooth((q - 0.55) / 0.4), ws = 1 - smooth((q - 0.15) / 0.4), wm = 1 - ws - wh;
    const double ta = ws * (0 * in.a + 0.03) + wm * (0.5 * in.a) + wh * (1.5 * in.a - 0.02);
    const double tb = ws * (0 * in.b) + wm * (0.5 * in.b + 0.03) + wh * (1.5 * in.b - 0.02);
    const Lab3 out = labRef(m.apply(c));
    EXPECT_NEAR(out.L, in.L, 2e-5);
    EXPECT_NEAR(out.a, in.a + t * (ta - in.a), 2e-5) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_NEAR(out.b, in.b + t * (tb - in.b), 2e-5) << c[0] << " " << c[1] << " " << c[2];
  }
}

TEST(ApplyTest, LatticeOffsets) {
  PerceptualMatch m = identityModel();
  m.midAB[0] = 0.2f;  // zone offsets are ignored once the lattice is present

  // A constant offset everywhere, at full strength inside 3 % of the range ends.
  m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  for (std::size_t n = 0; n < m.abLattice.size(); n += 2) {
    m.abLattice[n] = 0.01f;
    m.abLattice[n + 1] = -0.02f;
  }
  const Rgb c = {0.4f, 0.5f, 0.45f};
  Lab3 in = labRef(c), out = labRef(m.apply(c));
  EXPECT_NEAR(out.L, in.L, 2e-5);
  EXPECT_NEAR(out.a, in.a + 0.01, 2e-5);
  EXPECT_NEAR(out.b, in.b - 0.02, 2e-5);

  // Near the black point the offset fades in over 3 % of the range, not 12 %.
  PerceptualMatch raised = m;
  raised.srcL[0] = 0.06f;
  const float dark = static_cast<float>(encodeRef(std::pow(0.075, 3)));  // L = 0.075
  in = labRef(dark, dark, dark);
  out = labRef(raised.apply({dark, dark, dark}));
  const double f2 = smooth((in.L - 0.06) / 0.94 / 0.03);
  ASSERT_LT(f2, 0.8);
  ASSERT_GT(f2, 0.2);
  EXPECT_NEAR(out.a, in.a + f2 * 0.01, 2e-5);
  EXPECT_NEAR(out.b, in.b - f2 * 0.02, 2e-5);

  // Storage order: node (i, j, k) at 2 (i + 9 j + 81 k), red fastest.
  m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  const int node = 2 + 9 * 5 + 81 * 3;
  m.abLattice[2 * node] = 0.02f;
  m.abLattice[2 * node + 1] = -0.01f;
  const Rgb onNode = {0.25f, 0.625f, 0.375f}, beside = {0.375f, 0.625f, 0.375f}, halfway = {0.3125f, 0.625f, 0.375f};
  in = labRef(onNode);
  out = labRef(m.apply(onNode));
  EXPECT_NEAR(out.a, in.a + 0.02, 2e-5);
  EXPECT_NEAR(out.b, in.b - 0.01, 2e-5);
  in = labRef(beside);
  out = labRef(m.apply(beside));
  EXPECT_NEAR(out.a, in.a, 2e-5);
  EXPECT_NEAR(out.b, in.b, 2e-5);
  in = labRef(halfway);
  out = labRef(m.apply(halfway));
  EXPECT_NEAR(out.a, in.a + 0.01, 2e-5);
  EXPECT_NEAR(out.b, in.b - 0.005, 2e-5);

  // A code value of 1 reads the last node (node 7 with fraction 1), and values beyond
  // 0..1 are clamped for the look-up. The offset moves away from the red edge.
  for (int k = 0; k < 9; ++k)
    for (int j = 0; j < 9; ++j)
      for (int i = 0; i < 9; ++i) m.abLattice[2 * (i + 9 * j + 81 * k)] = -0.005f * static_cast<float>(i);
  for (const Rgb& edge : {Rgb{1.0f, 0.6f, 0.6f}, Rgb{1.02f, 0.6f, 0.6f}}) {
    in = labRef(edge);
    out = labRef(m.apply(edge));
    EXPECT_NEAR(out.a, in.a - 0.04, 1e-4) << edge[0];
  }
}

TEST(ApplyTest, LatticeOfWrongLengthUsesZones) {
  for (std::size_t size : {std::size_t(1457), std::size_t(1459)}) {
    PerceptualMatch m = identityModel();
    m.abLattice.assign(size, 0.05f);
    EXPECT_FALSE(m.hasLattice());
    const Rgb c = {0.4f, 0.5f, 0.45f};
    const Rgb out = m.apply(c);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], c[ch], 2e-5) << size;
  }
}

TEST(ApplyTest, DarkeningMutesChroma) {
  const Rgb c = {0.55f, 0.4f, 0.35f};
  const Lab3 in = labRef(c);
  ASSERT_GT(in.L, 0.3);
  ASSERT_LT(in.L, 0.7);
  struct Case {
    float shift, dmute, keep;  // keep = 1 - k
  };
  // k = min(d x dmute x 4, 0.85) for a darkening of d; a brightening never mutes.
  const Case cases[] = {{-0.05f, 0.5f, 0.9f}, {-0.05f, 0.0f, 1.0f}, {-0.05f, 10.0f, 0.15f}, {0.05f, 1.0f, 1.0f}};
  for (const Case& cs : cases) {
    PerceptualMatch m = identityModel();
    for (int i = 1; i < 8; ++i) m.dstL[i] = m.srcL[i] + cs.shift;
    m.dmute = cs.dmute;
    const Lab3 out = labRef(m.apply(c));
    EXPECT_NEAR(out.L, in.L + cs.shift, 5e-5) << cs.dmute;
    EXPECT_NEAR(out.a, in.a * cs.keep, 5e-5) << cs.dmute;
    EXPECT_NEAR(out.b, in.b * cs.keep, 5e-5) << cs.dmute;
  }
}

TEST(ApplyTest, ColourDepthPushesTowardReference) {
  const Rgb c = {0.45f, 0.5f, 0.5f};
  const Lab3 in = labRef(c);
  PerceptualMatch m = identityModel();
  m.cdepth = 0.5f;
  m.refAB[0] = 0.02f;
  m.refAB[1] = 0.01f;
  Lab3 out = labRef(m.apply(c));
  EXPECT_NEAR(out.a, in.a + 0.5 * 1.6 * 0.02, 2e-5);
  EXPECT_NEAR(out.b, in.b + 0.5 * 1.6 * 0.01, 2e-5);

  m.refAB[0] = m.refAB[1] = 0.0f;  // absent reference direction
  out = labRef(m.apply(c));
  EXPECT_NEAR(out.a, in.a, 2e-5);
  EXPECT_NEAR(out.b, in.b, 2e-5);
}

TEST(ApplyTest, OutOfGamutTargetsLandOnTheBoundary) {
  PerceptualMatch m = identityModel();
  m.shadowChroma = m.midChroma = m.highlightChroma = 0.0f;
  m.shadowAB[0] = m.midAB[0] = m.highlightAB[0] = 0.4f;  // far beyond any display red
  for (float g : {0.3f, 0.5f, 0.7f}) {
    const Rgb out = m.apply({g, g, g});
    float hi = 0, lo = 1;
    for (float v : out) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
      hi = std::max(hi, v);
      lo = std::min(lo, v);
    }
    EXPECT_TRUE(hi > 0.99f || lo < 0.01f) << g;
    EXPECT_GT(labRef(out).a, 0.1) << g;  // still pushed toward +a
  }
}

// --- palette ------------------------------------------------------------------------------

TEST(PaletteTest, GreyPaletteIsNearIdentity) {
  const float greys[9] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  const PerceptualMatch m = PerceptualMatch::palette(greys);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(m.srcL[i], 0.125f * static_cast<float>(i));
    EXPECT_EQ(m.dstL[i], m.srcL[i]);
  }
  for (const float* ab : {m.shadowAB, m.midAB, m.highlightAB}) {
    EXPECT_NEAR(ab[0], 0.0f, 1e-6);
    EXPECT_NEAR(ab[1], 0.0f, 1e-6);
  }
  EXPECT_FALSE(m.hasLattice());

  const Rgb mid = m.apply({0.5f, 0.5f, 0.5f});
  for (float v : mid) EXPECT_NEAR(v, 0.5f, 2e-6);
  // The knee pulls a near-white grey in: its largest in-gamut scale is about 1.015.
  const Rgb nearWhite = m.apply({0.99f, 0.99f, 0.99f});
  for (float v : nearWhite) EXPECT_NEAR(v, 0.980f, 1e-3);
  const Rgb red = m.apply({1, 0, 0});
  EXPECT_NEAR(red[0], 0.986f, 1e-3);
  EXPECT_NEAR(red[1], 0.066f, 1e-3);
  EXPECT_NEAR(red[2], 0.040f, 1e-3);
  // Moderate colours have room to spare and pass unchanged.
  for (const Rgb& c : {Rgb{0.6f, 0.4f, 0.3f}, Rgb{0.3f, 0.5f, 0.4f}, Rgb{0.45f, 0.45f, 0.6f}, Rgb{0.2f, 0.25f, 0.2f}}) {
    const Rgb out = m.apply(c);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], c[ch], 1e-5);
  }
}

TEST(PaletteTest, ColoursAreSanitisedAndOffsetsBounded) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Shadows: pure red (Oklab a 0.22, b 0.13, both capped at 0.05). Midtones: NaN reads
  // as 0.5 (grey). Highlights: +inf reads as 0.5 and 2 clamps to 1.
  const float rgb[9] = {1, 0, 0, nan, 0.5f, 0.5f, inf, 2.0f, 0.5f};
  const PerceptualMatch m = PerceptualMatch::palette(rgb);
  EXPECT_EQ(m.shadowAB[0], 0.05f);
  EXPECT_EQ(m.shadowAB[1], 0.05f);
  EXPECT_NEAR(m.midAB[0], 0.0f, 1e-6);
  EXPECT_NEAR(m.midAB[1], 0.0f, 1e-6);
  const Lab3 hl = labRef(0.5, 1.0, 0.5);
  EXPECT_NEAR(m.highlightAB[0], std::max(hl.a, -0.05), 1e-6);
  EXPECT_NEAR(m.highlightAB[1], std::min(hl.b, 0.05), 1e-6);
  EXPECT_EQ(m.shadowChroma, 1.0f);
  EXPECT_EQ(m.cdepth, 0.0f);
  EXPECT_EQ(m.dmute, 0.0f);
}

// --- control adjustments ------------------------------------------------------------------

PerceptualMatch curvedModel() {
  PerceptualMatch m;
  const float src[9] = {0.05f, 0.15f, 0.27f, 0.38f, 0.5f, 0.61f, 0.72f, 0.84f, 0.95f};
  const float dst[9] = {0.05f, 0.10f, 0.20f, 0.31f, 0.4f, 0.55f, 0.70f, 0.86f, 0.95f};
  std::copy(src, src + 9, m.srcL);
  std::copy(dst, dst + 9, m.dstL);
  m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.01f);
  return m;
}

void expectKnots(const PerceptualMatch& m, const double* want, const char* what) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.dstL[i], want[i], 1e-6) << what << " knot " << i;
}

TEST(AdjustTest, Luminance) {
  const PerceptualMatch m = curvedModel();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  double identity[9], half[9], full[9];
  for (int i = 0; i < 9; ++i) {
    identity[i] = m.srcL[i];
    full[i] = m.dstL[i];
    half[i] = m.srcL[i] + 0.5 * (m.dstL[i] - m.srcL[i]);
  }
  expectKnots(m.withLuminance(0.0f), identity, "0");
  expectKnots(m.withLuminance(-1.0f), identity, "-1");
  expectKnots(m.withLuminance(0.5f), half, "0.5");
  for (float x : {1.0f, 2.0f, nan, inf, -inf}) expectKnots(m.withLuminance(x), full, "unchanged");
  const PerceptualMatch adjusted = m.withLuminance(0.0f);
  EXPECT_EQ(adjusted.abLattice, m.abLattice);
  EXPECT_EQ(m.dstL[4], 0.4f);  // the original is not touched
}

TEST(AdjustTest, Depth) {
  PerceptualMatch m = curvedModel();
  // Without reference lightness the copy is unchanged and dmute stays 0.
  PerceptualMatch same = m.withDepth(0.5f);
  EXPECT_EQ(same.dmute, 0.0f);
  EXPECT_EQ(std::memcmp(same.dstL, m.dstL, sizeof m.dstL), 0);

  // Reference knots, one out of range and one dipping: the result stays in 0..1 and
  // non-decreasing.
  const float ref[9] = {-0.1f, 0.2f, 0.3f, 0.25f, 0.6f, 0.7f, 0.75f, 0.9f, 1.2f};
  std::copy(ref, ref + 9, m.refL);
  struct Case {
    float x, d;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{0.5f, 0.5f}, Case{1.0f, 1.0f}, Case{3.0f, 1.0f}}) {
    double want[9], prev = 0;
    for (int i = 0; i < 9; ++i) {
      const double r = std::min(std::max(static_cast<double>(ref[i]), 0.0), 1.0);
      double v = m.dstL[i] + c.d * (r - m.dstL[i]);
      v = std::min(std::max(v, 0.0), 1.0);
      want[i] = i == 0 ? v : std::max(v, prev);
      prev = want[i];
    }
    const PerceptualMatch got = m.withDepth(c.x);
    expectKnots(got, want, "depth");
    EXPECT_EQ(got.dmute, c.d);
    EXPECT_EQ(got.abLattice, m.abLattice);
  }
  for (float x : {0.0f, -1.0f, nan}) {
    const PerceptualMatch got = m.withDepth(x);
    EXPECT_EQ(got.dmute, 0.0f) << x;
    EXPECT_EQ(std::memcmp(got.dstL, m.dstL, sizeof m.dstL), 0) << x;
  }
}

TEST(AdjustTest, Recover) {
  PerceptualMatch m = curvedModel();  // srcL[4] = 0.5, dstL[4] = 0.4
  // Full recovery: the shot's own curve shifted by the mid offset, clamped, kept
  // non-decreasing.
  m.dstL[8] = 0.9f;
  m.srcL[0] = 0.08f;  // srcL[0] - 0.1 clamps to 0
  double full[9], half[9], prev = 0, prevHalf = 0;
  for (int i = 0; i < 9; ++i) {
    double v = std::min(std::max(static_cast<double>(m.srcL[i]) - 0.1, 0.0), 1.0);
    full[i] = i == 0 ? v : std::max(v, prev);
    prev = full[i];
    double w = 0.5 * (m.srcL[i] - 0.1) + 0.5 * m.dstL[i];
    w = std::min(std::max(w, 0.0), 1.0);
    half[i] = i == 0 ? w : std::max(w, prevHalf);
    prevHalf = half[i];
  }
  expectKnots(m.withRecover(1.0f), full, "1");
  expectKnots(m.withRecover(5.0f), full, "5");
  expectKnots(m.withRecover(0.5f), half, "0.5");
  double unchanged[9];
  for (int i = 0; i < 9; ++i) unchanged[i] = m.dstL[i];
  for (float x : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    expectKnots(m.withRecover(x), unchanged, "unchanged");
  EXPECT_EQ(m.withRecover(1.0f).abLattice, m.abLattice);
}

}  // namespace
