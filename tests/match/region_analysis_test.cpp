// Region analysis: sampling, k-means regions, brightness range, pairing, membership
// and the lattice regression.
#include "match/region_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "core/perceptual_match.h"

namespace {

using mv::Region;
using mv::RegionSample;

mv::AnalysisImage image(int w, int h, float v = 0.5f) {
  mv::AnalysisImage a;
  a.width = w;
  a.height = h;
  a.pixels.assign(static_cast<size_t>(w) * h * 4, v);
  return a;
}

TEST(RegionSamples, BudgetStrideAndRowHeight) {
  struct Case {
    int w, h;
    size_t expected;
  } cases[] = {{0, 10, 0}, {24000, 1, 12000}, {23999, 1, 23999}, {100, 100, 10000}};
  for (const Case& c : cases) EXPECT_EQ(mv::regionSamples(image(c.w, c.h), 12000).size(), c.expected) << c.w;
  mv::AnalysisImage tiny = image(1, 1);
  tiny.pixels.resize(3);
  EXPECT_TRUE(mv::regionSamples(tiny, 12000).empty());

  EXPECT_EQ(mv::regionSamples(image(1, 1), 12000)[0].y, 0.0f);
  mv::AnalysisImage two = image(1, 2);
  two.pixels[0] = std::numeric_limits<float>::quiet_NaN();
  std::vector<RegionSample> s = mv::regionSamples(two, 12000);
  ASSERT_EQ(s.size(), 1u) << "the NaN pixel is left out";
  EXPECT_EQ(s[0].y, 1.0f);
  s = mv::regionSamples(image(1, 2), 12000);
  EXPECT_EQ(s[0].y, 0.0f);
  EXPECT_EQ(s[1].y, 1.0f);
}

TEST(Regions, KMeansKeepsSixRegionsAndSeparatesClusters) {
  // One colour: six identical seeds, every sample in region 0.
  std::vector<Region> r = mv::findRegions(std::vector<RegionSample>(50, {0.5f, 0.01f, 0.02f, 0.3f}));
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].weight, 1.0);
  for (int j = 1; j < 6; ++j) EXPECT_EQ(r[j].weight, 0.0);

  // A dark blue sky over a bright green ground: both found, weights sum to 1.
  std::vector<RegionSample> s;
  for (int i = 0; i < 300; ++i) s.push_back({0.35f + 0.0001f * i, -0.02f, -0.1f, 0.1f});
  for (int i = 0; i < 600; ++i) s.push_back({0.8f + 0.0001f * i, -0.1f, 0.08f, 0.9f});
  r = mv::findRegions(s);
  double total = 0, sky = 0, ground = 0;
  for (const Region& g : r) {
    total += g.weight;
    if (g.weight > 0 && g.b < -0.05) sky += g.weight;
    if (g.weight > 0 && g.b > 0.05) ground += g.weight;
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_NEAR(sky, 1.0 / 3, 1e-12);
  EXPECT_NEAR(ground, 2.0 / 3, 1e-12);

  float lo, hi;
  mv::brightnessRange(std::vector<RegionSample>(10, {0.3f, 0, 0, 0}), lo, hi);
  EXPECT_EQ(lo, 0.3f);
  EXPECT_EQ(hi, 0.3f + 0.04f);
}

std::vector<Region> sixRegions() {
  return {{0.2, 0.2, 0.01, -0.05, 0.8}, {0.2, 0.35, 0.05, 0.02, 0.7},  {0.15, 0.5, -0.04, 0.03, 0.6},
          {0.15, 0.6, 0.0, 0.0, 0.5},   {0.15, 0.75, 0.02, 0.06, 0.3}, {0.15, 0.9, -0.01, -0.08, 0.1}};
}

TEST(Regions, PairingPrefersLikeRegionsAndSkipsEmptyOnes) {
  using mv::RegionPairing;
  const std::vector<Region> src = sixRegions();
  RegionPairing p = mv::pairRegions(src, src, 0.1f, 1.0f, 0.1f, 1.0f, 1.0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(std::accumulate(p.weights[i], p.weights[i] + 6, 0.0), 1.0, 1e-12);
    for (int j = 0; j < 6; ++j) {
      if (j == i) continue;
      EXPECT_GT(p.weights[i][i], p.weights[i][j]) << i << " " << j;
    }
    EXPECT_EQ(p.cost[i], 0.0);
  }
  // An empty reference region gets nothing; with all of them empty every row is
  // one-hot at region 0 and unpaired.
  std::vector<Region> ref = src;
  ref[3].weight = 0;
  p = mv::pairRegions(src, ref, 0.1f, 1.0f, 0.1f, 1.0f, 1.0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.weights[i][3], 0.0);
  for (Region& r : ref) r.weight = 0;
  p = mv::pairRegions(src, ref, 0.1f, 1.0f, 0.1f, 1.0f, 1.0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p.cost[i], 1e30);
    EXPECT_EQ(p.weights[i][0], 1.0);
  }
}

TEST(Regions, MembershipSumsToOneAndSkipsEmptyRegions) {
  std::vector<Region> regions = sixRegions();
  regions[1].weight = 0;
  double m[6];
  for (const RegionSample& s : {RegionSample{0.35f, 0.05f, 0.02f, 0}, RegionSample{0.55f, -0.02f, 0.01f, 0},
                                RegionSample{0.0f, 0.4f, -0.4f, 0}}) {
    mv::regionMembership(s, regions, m);
    EXPECT_EQ(m[1], 0.0);
    EXPECT_NEAR(std::accumulate(m, m + 6, 0.0), 1.0, 1e-12);
  }
  // The last one is far from everything: all of it to the nearest non-empty region.
  EXPECT_EQ(*std::max_element(m, m + 6), 1.0);
}

TEST(Regions, FieldRegressionShrinksTowardTheLightnessBand) {
  std::vector<float> lattice;
  mv::regressField({}, {}, lattice);
  ASSERT_EQ(lattice.size(), 1458u);
  for (float v : lattice) EXPECT_EQ(v, 0.0f);

  // One point at mid lightness: nodes near it in lightness hold its value, nodes far
  // from it in lightness practically nothing.
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  const std::array<float, 3> p = mv::lab(grey);
  mv::regressField({p}, {{0.03f, -0.02f}}, lattice);
  const float mid[2] = {lattice[2 * (4 + 9 * 4 + 81 * 4)], lattice[2 * (4 + 9 * 4 + 81 * 4) + 1]};
  EXPECT_NEAR(mid[0], 0.03f, 1e-6f);
  EXPECT_NEAR(mid[1], -0.02f, 1e-6f);
  EXPECT_NEAR(lattice[0], 0.0f, 1e-6f) << "black is 0.6 below it";
  EXPECT_NEAR(lattice[2 * (8 + 9 * 8 + 81 * 8)], 0.03f, 1e-6f) << "white is 0.4 above it, still in its band";

  // Many points: one thread and several give the same lattice to the bit.
  std::vector<std::array<float, 3>> points;
  std::vector<std::array<float, 2>> values;
  for (int n = 0; n < 3000; ++n) {
    const float rgb[3] = {(n * 37 % 101) / 100.0f, (n * 53 % 97) / 96.0f, (n * 71 % 89) / 88.0f};
    points.push_back(mv::lab(rgb));
    values.push_back({0.01f * std::sin(0.1f * n), 0.02f * std::cos(0.07f * n)});
  }
  std::vector<float> one, several;
  mv::regressField(points, values, one, 1);
  mv::regressField(points, values, several, 5);
  EXPECT_EQ(one, several);
}

}  // namespace
