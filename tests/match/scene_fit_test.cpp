// The Scene Match fit: lattice shape and bounds, self-match, tint transfer,
// degenerate pictures, transfer weights, note text and repeatability.
#include "match/scene_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "match/chroma_guard.h"

namespace {

constexpr float kLongestShift = 0.12f;

float quantise(float v) { return std::round(std::min(std::max(v, 0.0f), 1.0f) * 255.0f) / 255.0f; }

// Small deterministic noise in -0.5..0.5.
float noise(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return static_cast<float>(x & 0xffff) / 65535.0f - 0.5f;
}

// A blue sky over a green and brown ground, with some grain; tint is added to red and
// taken from blue.
mv::AnalysisImage scene(int w, int h, float tint = 0) {
  mv::AnalysisImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float v = static_cast<float>(y) / h, u = static_cast<float>(x) / w;
      const float g = 0.05f * noise(static_cast<uint32_t>(y * w + x));
      float r, gr, b;
      if (v < 0.4f) {
        r = 0.35f + 0.3f * v + g;
        gr = 0.55f + 0.3f * v + g;
        b = 0.9f - 0.2f * v + g;
      } else if (u < 0.5f) {
        r = 0.2f + 0.3f * u + g;
        gr = 0.35f + 0.2f * (1 - v) + g;
        b = 0.1f + g;
      } else {
        r = 0.45f * (1.2f - v) + g;
        gr = 0.3f * (1.2f - v) + g;
        b = 0.15f * (1.2f - v) + g;
      }
      float* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = quantise(r + tint);
      p[1] = quantise(gr);
      p[2] = quantise(b - tint);
      p[3] = 1;
    }
  return img;
}

mv::AnalysisImage flat(int w, int h, float r, float g, float b) {
  mv::AnalysisImage img;
  img.width = w;
  img.height = h;
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, 1.0f});
  return img;
}

struct Fit {
  mv::PerceptualMatch match;
  std::string note = "untouched";
};

Fit fit(const mv::AnalysisImage& source, const mv::AnalysisImage& reference) {
  Fit f;
  mv::fitLogical(source, reference, mv::MatchMethod::Scene, f.match, &f.note);
  return f;
}

// The four percentages of a fit's note; fails unless the note is exactly
// "statistical S% / covariance C% / histogram H%, regional R%".
std::array<int, 4> notePercentages(const std::string& note) {
  std::array<int, 4> p{-1, -1, -1, -1};
  std::sscanf(note.c_str(), "statistical %d%% / covariance %d%% / histogram %d%%, regional %d%%", &p[0], &p[1], &p[2],
              &p[3]);
  char again[128];
  std::snprintf(again, sizeof again, "statistical %d%% / covariance %d%% / histogram %d%%, regional %d%%", p[0], p[1],
                p[2], p[3]);
  EXPECT_EQ(note, again);
  return p;
}

// Checks the lattice's shape and bounds; returns the mean node shift and the longest.
void latticeShifts(const mv::PerceptualMatch& m, double& meanA, double& meanB, float& longest) {
  ASSERT_EQ(m.abLattice.size(), mv::PerceptualMatch::kLatticeFloats);
  meanA = meanB = 0;
  longest = 0;
  for (size_t i = 0; i < m.abLattice.size(); i += 2) {
    const float da = m.abLattice[i], db = m.abLattice[i + 1];
    ASSERT_TRUE(std::isfinite(da) && std::isfinite(db)) << "node " << i / 2;
    EXPECT_LE(std::hypot(da, db), kLongestShift * 1.000001f) << "node " << i / 2;
    // Every stored shift is one the guard allows at the node's own colour.
    const int n = static_cast<int>(i / 2);
    const float rgb[3] = {(n % 9) / 8.0f, (n / 9 % 9) / 8.0f, (n / 81) / 8.0f};
    const std::array<float, 3> c = mv::lab(rgb);
    const std::array<float, 2> g = mv::logicalGuard(c[0], c[1], c[2], c[1] + da, c[2] + db);
    EXPECT_NEAR(g[0], da, 1e-5f) << "node " << n;
    EXPECT_NEAR(g[1], db, 1e-5f) << "node " << n;
    meanA += da;
    meanB += db;
    longest = std::max(longest, std::hypot(da, db));
  }
  meanA /= 729;
  meanB /= 729;
}

TEST(SceneFit, SelfMatchBarelyMovesAndWritesOnlyTheLattice) {
  const mv::AnalysisImage img = scene(120, 80);
  Fit f;
  f.match.srcL[8] = 0.9f;
  f.match.shadowAB[0] = 0.01f;
  mv::fitLogical(img, img, mv::MatchMethod::Scene, f.match, &f.note);
  double meanA, meanB;
  float longest;
  latticeShifts(f.match, meanA, meanB, longest);
  // Identical regions pair mostly with themselves; only the share of pairing weight
  // going to other regions can move a colour.
  EXPECT_LT(longest, 0.01f);
  // Every transfer fits perfectly: the equal-loss weights.
  const std::array<int, 4> p = notePercentages(f.note);
  EXPECT_EQ(p[0], 25);
  EXPECT_EQ(p[1], 45);
  EXPECT_EQ(p[2], 30);
  // Each region pairs with its own twin at full confidence: the regional share sits at
  // its 85 % ceiling.
  EXPECT_NEAR(p[3], 85, 1);
  EXPECT_EQ(f.match.srcL[8], 0.9f);
  EXPECT_EQ(f.match.shadowAB[0], 0.01f);
}

TEST(SceneFit, TintedReferencePullsTheLatticeTowardTheTint) {
  const mv::AnalysisImage img = scene(120, 80);
  double meanA, meanB;
  float longest;
  // A warm reference (more red, less blue): Oklab a and b both rise. A cool one the
  // other way.
  for (float tint : {0.08f, -0.08f}) {
    const Fit f = fit(img, scene(100, 90, tint));
    latticeShifts(f.match, meanA, meanB, longest);
    EXPECT_GT(meanA * tint, 0.0) << tint;
    EXPECT_GT(meanB * tint, 0.0) << tint;
    EXPECT_GT(std::fabs(meanB), 0.01) << tint;
    // Each transfer can reproduce a plain tint, so none is pushed to the floor.
    const std::array<int, 4> p = notePercentages(f.note);
    EXPECT_NEAR(p[0], 25, 8) << f.note;
    EXPECT_NEAR(p[1], 45, 8) << f.note;
    EXPECT_NEAR(p[2], 30, 8) << f.note;

    // Upside down, the sky pairs with the ground at a different height: less
    // confidence, a smaller regional share, the same direction.
    mv::AnalysisImage flipped = scene(100, 90, tint);
    const mv::AnalysisImage upright = flipped;
    for (int y = 0; y < 90; ++y)
      std::copy_n(upright.pixels.begin() + (89 - y) * 400, 400, flipped.pixels.begin() + y * 400);
    const Fit g = fit(img, flipped);
    latticeShifts(g.match, meanA, meanB, longest);
    EXPECT_GT(meanB * tint, 0.0) << tint;
    EXPECT_LT(notePercentages(g.note)[3], p[3] - 10) << g.note << " after " << f.note;
  }
  // A reference far more saturated than anything the guard allows still stays within
  // the cap at every node.
  const Fit f = fit(img, flat(50, 50, 1.0f, 0.0f, 1.0f));
  latticeShifts(f.match, meanA, meanB, longest);
  EXPECT_GT(longest, 0.1f);
}

TEST(SceneFit, DegeneratePicturesGiveAFiniteOrZeroLattice) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const mv::AnalysisImage normal = scene(60, 40);
  mv::AnalysisImage sixtyThree = scene(8, 8);
  sixtyThree.pixels[5 * 4 + 1] = nan;
  struct Case {
    const char* name;
    mv::AnalysisImage source, reference;
    bool fits;  // false: too few samples, lattice zero and note untouched
  } cases[] = {
      {"one-colour frame", flat(40, 30, 0.4f, 0.5f, 0.3f), normal, true},
      {"one-colour reference", normal, flat(40, 30, 0.7f, 0.4f, 0.2f), true},
      {"both one colour", flat(40, 30, 0.2f, 0.2f, 0.2f), flat(30, 40, 0.9f, 0.1f, 0.1f), true},
      {"black frame", flat(40, 30, 0, 0, 0), normal, true},
      {"black reference", normal, flat(40, 30, 0, 0, 0), true},
      {"both black", flat(40, 30, 0, 0, 0), flat(40, 30, 0, 0, 0), true},
      {"white frame", flat(40, 30, 1, 1, 1), normal, true},
      {"1 x 5000 strip", scene(1, 5000), scene(5000, 1, 0.05f), true},
      {"64 samples", scene(8, 8), normal, true},
      {"63 samples", sixtyThree, normal, false},
      {"63-sample reference", normal, sixtyThree, false},
      {"NaN frame", flat(40, 30, nan, nan, nan), normal, false},
      {"NaN reference", normal, flat(40, 30, nan, 0.5f, 0.5f), false},
      {"1 x 1 frame", flat(1, 1, 0.5f, 0.4f, 0.3f), normal, false},
      {"empty reference", normal, mv::AnalysisImage{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fit f;
    ASSERT_NO_THROW(mv::fitLogical(c.source, c.reference, mv::MatchMethod::Scene, f.match, &f.note));
    double meanA, meanB;
    float longest;
    latticeShifts(f.match, meanA, meanB, longest);
    if (c.fits) {
      notePercentages(f.note);
    } else {
      EXPECT_EQ(longest, 0.0f);
      EXPECT_EQ(f.note, "untouched");
    }
  }
}

TEST(SceneFit, TransferWeightsFavourTheBetterFitWithAFloor) {
  struct Case {
    double ls, lc, lh;
    double ws, wc, wh;
  } cases[] = {
      {0, 0, 0, 0.25, 0.45, 0.30},
      {0.3, 0.3, 0.3, 0.25, 0.45, 0.30},
      {1, 0, 0, 1.0 / 11, 6.0 / 11, 4.0 / 11},
      {0, 1, 1, 1 / 1.2, 0.1 / 1.2, 0.1 / 1.2},
  };
  for (const Case& c : cases) {
    const std::array<double, 3> w = mv::transferWeights(c.ls, c.lc, c.lh);
    EXPECT_NEAR(w[0], c.ws, 1e-4) << c.ls << " " << c.lc << " " << c.lh;
    EXPECT_NEAR(w[1], c.wc, 1e-4) << c.ls << " " << c.lc << " " << c.lh;
    EXPECT_NEAR(w[2], c.wh, 1e-4) << c.ls << " " << c.lc << " " << c.lh;
    EXPECT_NEAR(w[0] + w[1] + w[2], 1.0, 1e-12);
  }
}

TEST(SceneFit, RepeatedFitsAreBitIdenticalAndANullNoteIsFine) {
  const mv::AnalysisImage src = scene(90, 70), ref = scene(80, 80, 0.04f);
  const Fit first = fit(src, ref);
  mv::PerceptualMatch second;
  mv::fitLogical(src, ref, mv::MatchMethod::Scene, second, nullptr);
  ASSERT_EQ(second.abLattice.size(), first.match.abLattice.size());
  EXPECT_EQ(
      std::memcmp(first.match.abLattice.data(), second.abLattice.data(), first.match.abLattice.size() * sizeof(float)),
      0);
}

}  // namespace
