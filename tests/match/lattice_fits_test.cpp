// The two lattice fits: Distribution Match (sliced transport of the colour cloud) and
// Region Match (region-to-region colour moves and a refitted tone curve).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "match/classic_fit.h"
#include "match/distribution_fit.h"
#include "match/match_driver.h"
#include "match/region_fit.h"

namespace {

using Lab = std::array<float, 3>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A w x h picture: a blue sky above green ground, brightening left to right, with a
// warm patch in the ground; `grade` changes each pixel's code values (r, g, b).
template <class Grade>
mv::AnalysisImage scene(int w, int h, Grade grade) {
  mv::AnalysisImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
      float c[3];
      if (v < 0.45f) {
        c[0] = 0.25f + 0.3f * u, c[1] = 0.45f + 0.3f * u, c[2] = 0.75f + 0.2f * u;
      } else if (u > 0.6f && v > 0.7f) {
        c[0] = 0.7f + 0.2f * v, c[1] = 0.4f + 0.1f * u, c[2] = 0.2f;
      } else {
        c[0] = 0.1f + 0.3f * u * v, c[1] = 0.2f + 0.45f * u, c[2] = 0.08f + 0.1f * v;
      }
      grade(c);
      float* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      for (int k = 0; k < 3; ++k) p[k] = std::round(std::min(std::max(c[k], 0.0f), 1.0f) * 255) / 255;
      p[3] = 1;
    }
  return img;
}
mv::AnalysisImage scene(int w, int h) {
  return scene(w, h, [](float*) {});
}

// An image of one colour (NaN channels allowed).
mv::AnalysisImage flat(int w, int h, float r, float g, float b) {
  return scene(w, h, [&](float* c) { c[0] = r, c[1] = g, c[2] = b; });
}

// The base fit's model, with the lattice the driver hands to a lattice fit.
mv::PerceptualMatch baseModel(const mv::AnalysisImage& shot, const mv::AnalysisImage& ref) {
  mv::PerceptualMatch m = mv::fitPerceptualMatch(shot, ref, 0, mv::MatchMethod::Classic, nullptr);
  m.abLattice.assign(mv::PerceptualMatch::kLatticeFloats, 0.0f);
  return m;
}

mv::PerceptualMatch distribution(const mv::AnalysisImage& shot, const mv::AnalysisImage& ref) {
  mv::PerceptualMatch m = baseModel(shot, ref);
  mv::fitDistribution(mv::labSamples(shot), mv::labSamples(ref), m);
  return m;
}

mv::PerceptualMatch region(const mv::AnalysisImage& shot, const mv::AnalysisImage& ref) {
  mv::PerceptualMatch m = baseModel(shot, ref);
  mv::fitRegionMatch(shot, ref, m);
  return m;
}

float largestOffset(const std::vector<float>& lattice) {
  float most = 0;
  for (size_t i = 0; i < lattice.size(); i += 2) most = std::max(most, std::hypot(lattice[i], lattice[i + 1]));
  return most;
}

// Mean (da, db) of the lattice.
std::array<double, 2> meanOffset(const std::vector<float>& lattice) {
  double s[2] = {0, 0};
  for (size_t i = 0; i < lattice.size(); ++i) s[i % 2] += lattice[i];
  return {2 * s[0] / lattice.size(), 2 * s[1] / lattice.size()};
}

void expectFiniteLattice(const mv::PerceptualMatch& m, const std::string& what) {
  ASSERT_EQ(m.abLattice.size(), mv::PerceptualMatch::kLatticeFloats) << what;
  for (float v : m.abLattice) ASSERT_TRUE(std::isfinite(v)) << what;
}

bool allZero(const std::vector<float>& lattice) {
  return std::all_of(lattice.begin(), lattice.end(), [](float v) { return v == 0.0f; });
}

// Distinct Oklab colours from a fixed integer sequence.
std::vector<Lab> labCloud(size_t n) {
  std::vector<Lab> out;
  uint32_t s = 12345;
  auto next = [&] { return (s = s * 1103515245u + 12345u) >> 8 & 0xffff; };
  for (size_t i = 0; i < n; ++i)
    out.push_back(
        {0.2f + 0.6f * next() / 65536.0f, -0.1f + 0.2f * next() / 65536.0f, -0.1f + 0.2f * next() / 65536.0f});
  return out;
}

// Turn of a shifted chroma relative to its own, in degrees.
double turnDegrees(float a, float b, const std::array<float, 2>& shift) {
  double h = std::atan2(b + shift[1], a + shift[0]) - std::atan2(b, a);
  if (h > M_PI) h -= 2 * M_PI;
  if (h < -M_PI) h += 2 * M_PI;
  return h * 180 / M_PI;
}

// ---------------------------------------------------------------------------------
// Distribution Match

TEST(DistributionFit, GeneratorFollowsTheWrapAroundHashes) {
  // Hashes, state and Box-Muller values worked out from the generator's formula with
  // exact integer arithmetic modulo 2^32 (and double-precision trigonometry).
  const std::array<double, 3> expected[4] = {{1.1281708, -0.5231336, -1.0953648},
                                             {0.1407637, -0.8073940, -1.5608524},
                                             {1.3552021, -1.1096173, -0.8745270},
                                             {-0.9270150, -1.6339101, -0.1444708}};
  const uint32_t states[4] = {2050583757u, 2583926955u, 2718046233u, 1199282839u};
  uint32_t state = mv::kTransportSeed;
  for (int d = 0; d < 4; ++d) {
    const std::array<float, 3> g = mv::gaussianCandidate(state);
    EXPECT_EQ(state, states[d]) << "draw " << d;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], expected[d][k], 3e-6) << "draw " << d << " component " << k;
  }

  // The basis is orthonormal and starts with the first candidate's direction.
  state = mv::kTransportSeed;
  const auto e = mv::orthonormalBasis(state);
  const double n0 = std::sqrt(1.1281708 * 1.1281708 + 0.5231336 * 0.5231336 + 1.0953648 * 1.0953648);
  EXPECT_NEAR(e[0][0], 1.1281708 / n0, 1e-6);
  EXPECT_NEAR(e[0][2], -1.0953648 / n0, 1e-6);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(e[i][0] * e[j][0] + e[i][1] * e[j][1] + e[i][2] * e[j][2], i == j ? 1.0 : 0.0, 1e-6);
}

TEST(DistributionFit, ShiftBoundsHueChromaAndLength) {
  const double pi = 3.14159265358979;
  struct Case {
    const char* what;
    float a, b, ta, tb;
    double turn, chroma;  // expected turn (degrees) and chroma after the shift
  } cases[] = {
      {"saturated colour asked to turn 90 degrees", 0.1f, 0, 0, 0.1f, (pi - 2.8795927) * 180 / pi, 0.1},
      {"saturated colour asked to turn back 90 degrees", 0.1f, 0, 0, -0.1f, -(pi - 2.8795927) * 180 / pi, 0.1},
      {"saturated colour asked to drop to 0.01", 0.1f, 0, 0.01f, 0, 0, 0.08},
      {"colour asked to gain 0.15 chroma", 0.05f, 0, 0.2f, 0, 0, 0.15},
      {"weak colour turns freely", 0, 0.015f, 0, -0.015f, 180, 0.015},
  };
  for (const Case& c : cases) {
    const std::array<float, 2> s = mv::transportShift(c.a, c.b, c.ta, c.tb);
    EXPECT_NEAR(std::fabs(turnDegrees(c.a, c.b, s)), std::fabs(c.turn), 1e-3) << c.what;
    if (c.turn != 180) {
      EXPECT_NEAR(turnDegrees(c.a, c.b, s), c.turn, 1e-3) << c.what;
    }
    EXPECT_NEAR(std::hypot(c.a + s[0], c.b + s[1]), c.chroma, 1e-6) << c.what;
  }
  // A neutral colour takes the transported chroma, cut to 0.12.
  std::array<float, 2> s = mv::transportShift(0.003f, 0, -0.05f, 0.04f);
  EXPECT_NEAR(s[0], -0.053f, 1e-7);
  EXPECT_NEAR(s[1], 0.04f, 1e-7);
  s = mv::transportShift(0, 0, 0.3f, 0.4f);
  EXPECT_NEAR(s[0], 0.072f, 1e-6);
  EXPECT_NEAR(s[1], 0.096f, 1e-6);
}

TEST(DistributionFit, RanksReadTheReferenceQuantiles) {
  struct Case {
    size_t r, n, m, j0, j1;
    float f;
  } cases[] = {
      {0, 100, 300, 1, 2, 0},
      {40, 100, 300, 121, 122, 0},
      {99, 100, 300, 298, 299, 0},
      {0, 100, 100, 0, 1, 0},
      {57, 100, 100, 57, 58, 0},
      {99, 100, 100, 99, 99, 0},
      {0, 2, 3, 0, 1, 0.25f},
      {1, 2, 3, 1, 2, 0.75f},
      {0, 300, 100, 0, 1, 0},
      {2, 300, 100, 0, 1, 1 / 3.0f},
      {299, 300, 100, 99, 99, 1 / 3.0f},
  };
  for (const Case& c : cases) {
    const mv::ReferenceRank k = mv::referenceRank(c.r, c.n, c.m);
    EXPECT_EQ(k.j0, c.j0) << c.r << " of " << c.n << " in " << c.m;
    EXPECT_EQ(k.j1, c.j1) << c.r << " of " << c.n << " in " << c.m;
    EXPECT_FLOAT_EQ(k.f, c.f) << c.r << " of " << c.n << " in " << c.m;
  }
}

TEST(DistributionFit, SameDistributionsGiveNoShift) {
  // An unusable tone range leaves lightness alone, so equal clouds line up exactly:
  // equal counts read rank r, and a reference holding each colour three times
  // (m = 3 n) reads rank r at position 3 r + 1.
  const std::vector<Lab> frame = labCloud(100);
  std::vector<Lab> tripled;
  for (int k = 0; k < 3; ++k) tripled.insert(tripled.end(), frame.begin(), frame.end());
  // Nothing moves; what is left is the rounding of the shift's polar round trip
  // (a misread rank would shift colours by hundredths).
  for (const std::vector<Lab>* ref : {&frame, static_cast<const std::vector<Lab>*>(&tripled)}) {
    mv::PerceptualMatch m;
    mv::fitDistribution(frame, *ref, m);
    ASSERT_EQ(m.abLattice.size(), mv::PerceptualMatch::kLatticeFloats);
    EXPECT_LT(largestOffset(m.abLattice), 1e-7f) << ref->size() << " reference samples";
  }

  // A picture matched to itself through its fitted (near-identity) curve barely moves.
  const mv::AnalysisImage img = scene(400, 225);
  const mv::PerceptualMatch m = distribution(img, img);
  expectFiniteLattice(m, "self match");
  EXPECT_LT(largestOffset(m.abLattice), 1e-4);
}

TEST(DistributionFit, TintedReferenceMovesChromaTowardTheTint) {
  // Reference: the frame's colours moved by (+0.04, -0.03) in Oklab (a, b).
  const std::vector<Lab> frame = labCloud(3000);
  std::vector<Lab> ref = frame;
  for (Lab& c : ref) c[1] += 0.04f, c[2] -= 0.03f;
  mv::PerceptualMatch m;
  mv::fitDistribution(frame, ref, m);
  const std::array<double, 2> mean = meanOffset(m.abLattice);
  EXPECT_NEAR(mean[0], 0.04, 0.01);
  EXPECT_NEAR(mean[1], -0.03, 0.01);

  // The same through pictures: a warmer reference pushes the lattice toward red and
  // yellow (a and b up).
  const mv::AnalysisImage shot = scene(320, 180);
  const mv::AnalysisImage warm = scene(300, 200, [](float* c) { c[0] += 0.08f, c[2] -= 0.08f; });
  const mv::PerceptualMatch w = distribution(shot, warm);
  expectFiniteLattice(w, "warm reference");
  const std::array<double, 2> wm = meanOffset(w.abLattice);
  EXPECT_GT(wm[0], 0.005);
  EXPECT_GT(wm[1], 0.005);
  EXPECT_LE(largestOffset(w.abLattice), 0.12f + 1e-6f);
}

TEST(DistributionFit, RepeatsBitForBit) {
  const mv::AnalysisImage shot = scene(320, 180);
  const mv::AnalysisImage ref = scene(300, 200, [](float* c) { c[1] *= 0.8f, c[2] += 0.1f; });
  const mv::PerceptualMatch a = distribution(shot, ref), b = distribution(shot, ref);
  EXPECT_EQ(a.abLattice, b.abLattice);
  EXPECT_FALSE(allZero(a.abLattice));
}

// ---------------------------------------------------------------------------------
// Region Match

TEST(RegionFit, OffsetLimits) {
  struct Case {
    const char* what;
    float a, b;
    double da, db;
    double turn, chroma;  // expected turn (degrees) and chroma after the offset
  } cases[] = {
      {"saturated colour, partner opposite in hue", 0.2f, 0, -0.4, 0, 15.0, 0.2},
      {"saturated colour asked to grow a lot", 0, 0.1f, 0, 0.3, 0, 0.2},
      {"saturated colour asked to fade", 0, 0.1f, 0, -0.09, 0, 0.08},
      {"chroma 0.03 turned by 170 degrees", 0.03f, 0, 0.03 * std::cos(170 * M_PI / 180) - 0.03,
       0.03 * std::sin(170 * M_PI / 180), 170, 0.03},
  };
  for (const Case& c : cases) {
    const std::array<float, 2> o = mv::regionOffset(c.a, c.b, c.da, c.db);
    EXPECT_NEAR(turnDegrees(c.a, c.b, o), c.turn, 0.02) << c.what;
    EXPECT_NEAR(std::hypot(c.a + o[0], c.b + o[1]), c.chroma, 1e-6) << c.what;
    EXPECT_LE(std::hypot(o[0], o[1]), 0.12f) << c.what;
  }
  // A grey colour takes its target unlimited, only the length cut to 0.12.
  std::array<float, 2> o = mv::regionOffset(0.004f, -0.002f, -0.05, 0.07);
  EXPECT_NEAR(o[0], -0.05f, 1e-7);
  EXPECT_NEAR(o[1], 0.07f, 1e-7);
  o = mv::regionOffset(0.004f, 0, 0.3, -0.4);
  EXPECT_NEAR(o[0], 0.072f, 1e-6);
  EXPECT_NEAR(o[1], -0.096f, 1e-6);
}

TEST(RegionFit, SelfMatchKeepsCurveAndChroma) {
  const mv::AnalysisImage img = scene(400, 225);
  const mv::PerceptualMatch base = baseModel(img, img), m = region(img, img);
  expectFiniteLattice(m, "self match");
  // Slices of one smooth gradient (the sky) pair softly with their neighbours, so a
  // picture matched to itself still moves lightness a little, and chroma hardly at all.
  EXPECT_LT(largestOffset(m.abLattice), 0.003f);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.dstL[i], base.srcL[i], 0.015f) << "knot " << i;
}

TEST(RegionFit, GradedReferenceMovesCurveAndLattice) {
  const mv::AnalysisImage shot = scene(320, 180);
  struct Case {
    const char* what;
    void (*grade)(float*);
    int darker;     // -1 knots move down, 1 up, 0 hardly at all
    double da, db;  // sign of the lattice's mean offset (0 = not checked)
  } cases[] = {
      {"warm", [](float* c) { c[0] += 0.08f, c[2] -= 0.08f; }, 0, 1, 1},
      {"cool", [](float* c) { c[0] -= 0.06f, c[2] += 0.08f; }, 0, -1, -1},
      {"much brighter",
       [](float* c) {
         for (int k = 0; k < 3; ++k) c[k] = std::sqrt(c[k]) * 1.2f;
       },
       1, 0, 0},
      {"much darker",
       [](float* c) {
         for (int k = 0; k < 3; ++k) c[k] = c[k] * c[k] * c[k];
       },
       -1, 0, 0},
  };
  for (const Case& c : cases) {
    const mv::AnalysisImage ref = scene(300, 200, c.grade);
    const mv::PerceptualMatch base = baseModel(shot, ref), m = region(shot, ref);
    expectFiniteLattice(m, c.what);
    EXPECT_LE(largestOffset(m.abLattice), 0.12f + 1e-6f) << c.what;
    const std::array<double, 2> mean = meanOffset(m.abLattice);
    if (c.da != 0) {
      EXPECT_GT(mean[0] * c.da, 0.003) << c.what;
    }
    if (c.db != 0) {
      EXPECT_GT(mean[1] * c.db, 0.003) << c.what;
    }

    // The refitted curve: end points locked, non-decreasing, no knot moved beyond 0.15.
    EXPECT_EQ(m.dstL[0], base.srcL[0]) << c.what;
    EXPECT_EQ(m.dstL[8], base.srcL[8]) << c.what;
    float moved = 0;
    for (int i = 1; i < 9; ++i) {
      EXPECT_GE(m.dstL[i], m.dstL[i - 1]) << c.what << " knot " << i;
      EXPECT_LE(std::fabs(m.dstL[i] - m.srcL[i]), 0.15f + 1e-6f) << c.what << " knot " << i;
      moved += m.dstL[i] - m.srcL[i];
    }
    if (c.darker != 0) {
      EXPECT_GT(moved * c.darker, 0.1f) << c.what;
    }
    // srcL and the zone fields are the base fit's.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(m.srcL[i], base.srcL[i]) << c.what;
    EXPECT_EQ(m.midChroma, base.midChroma) << c.what;
  }
}

TEST(RegionFit, RepeatsBitForBit) {
  const mv::AnalysisImage shot = scene(320, 180);
  const mv::AnalysisImage ref = scene(300, 200, [](float* c) { c[1] *= 0.8f, c[2] += 0.1f; });
  const mv::PerceptualMatch a = region(shot, ref), b = region(shot, ref);
  EXPECT_EQ(a.abLattice, b.abLattice);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(a.dstL[i], b.dstL[i]);
  EXPECT_FALSE(allZero(a.abLattice));
}

// ---------------------------------------------------------------------------------
// Both fits on inputs that leave little or nothing to match

TEST(LatticeFits, DegenerateInputsGiveAFiniteOrZeroLattice) {
  const mv::AnalysisImage varied = scene(200, 120);
  struct Case {
    const char* what;
    mv::AnalysisImage shot, ref;
    bool zero;   // too few samples: the curve stays and the lattice stays all zero
    float most;  // the largest lattice offset expected
  } cases[] = {
      {"all NaN shot", flat(64, 36, kNaN, 0.5f, 0.5f), varied, true, 0},
      {"all NaN reference", varied, flat(64, 36, 0.2f, kNaN, 0.5f), true, 0},
      {"1 x 1 shot", flat(1, 1, 0.3f, 0.5f, 0.2f), varied, true, 0},
      {"1 x 1 reference", varied, scene(1, 1), true, 0},
      {"63 pixels", scene(63, 1), varied, true, 0},
      {"empty shot", mv::AnalysisImage{}, varied, true, 0},
      {"one colour both", flat(80, 45, 0.6f, 0.3f, 0.2f), flat(90, 60, 0.6f, 0.3f, 0.2f), false, 1e-6f},
      {"all black shot", flat(160, 90, 0, 0, 0), varied, false, 0.12f},
      {"all black reference", varied, flat(160, 90, 0, 0, 0), false, 0.12f},
      {"one colour shot", flat(160, 90, 0.6f, 0.3f, 0.2f), varied, false, 0.12f},
      {"one colour reference", varied, flat(160, 90, 0.2f, 0.4f, 0.7f), false, 0.12f},
      {"1 x 5000 strips", scene(1, 5000), scene(5000, 1), false, 0.12f},
  };
  for (const Case& c : cases) {
    const mv::PerceptualMatch base = baseModel(c.shot, c.ref);
    for (int method = 0; method < 2; ++method) {
      const std::string what = std::string(c.what) + (method ? " (region)" : " (distribution)");
      mv::PerceptualMatch m = base;
      if (method)
        mv::fitRegionMatch(c.shot, c.ref, m);
      else
        mv::fitDistribution(mv::labSamples(c.shot), mv::labSamples(c.ref), m);
      expectFiniteLattice(m, what);
      EXPECT_LE(largestOffset(m.abLattice), c.most + 1e-6f) << what;
      if (c.zero) {
        EXPECT_TRUE(allZero(m.abLattice)) << what;
      }
      for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(std::isfinite(m.dstL[i])) << what;
        if (c.zero) {
          EXPECT_EQ(m.dstL[i], base.dstL[i]) << what << " knot " << i;
        }
        if (!method) {
          EXPECT_EQ(m.dstL[i], base.dstL[i]) << what << " knot " << i;
        }
      }
    }
  }
}

}  // namespace
