// The chroma guard of the scene match fit and its weighted quantiles.
#include "match/chroma_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

float length(const std::array<float, 2>& v) { return std::hypot(v[0], v[1]); }

TEST(ChromaGuard, BoundsGrowthTurnsLossAndLength) {
  // The target equal to the colour: no shift.
  const std::array<float, 2> same = mv::logicalGuard(0.6f, 0.05f, -0.02f, 0.05f, -0.02f);
  EXPECT_NEAR(same[0], 0.0f, 1e-7f);
  EXPECT_NEAR(same[1], 0.0f, 1e-7f);

  // A neutral target removes a chromatic colour's chroma, up to the 0.12 cap.
  std::array<float, 2> s = mv::logicalGuard(0.6f, 0.03f, 0.04f, 0, 0);
  EXPECT_NEAR(s[0], -0.03f, 1e-6f);
  EXPECT_NEAR(s[1], -0.04f, 1e-6f);
  s = mv::logicalGuard(0.6f, 0.3f, 0.0f, 0, 0);
  EXPECT_NEAR(s[0], -0.12f, 1e-6f);

  // A neutral colour asked for chroma 0.2 reaches 0.012 + C0 when dark and nearly
  // neutral, 0.112 + C0 in the midtones, along the target's hue.
  struct Reach {
    float L, most;
  } reaches[] = {{0.2f, 0.012f}, {0.7f, 0.112f}};
  for (const Reach& r : reaches) {
    s = mv::logicalGuard(r.L, 0.002f, 0.0f, 0.0f, 0.2f);
    const float a = 0.002f + s[0], b = s[1];
    EXPECT_NEAR(std::hypot(a, b), r.most + 0.002f, 1e-6f) << r.L;
    EXPECT_NEAR(a, 0.0f, 1e-6f) << "the target's hue";
  }

  // A 90-degree turn: a saturated colour (C0 = 0.15) turns about 20 degrees, a pale
  // one (C0 = 0.03) turns fully.
  for (const auto& [c0, degrees] : {std::pair{0.15f, 20.0f}, std::pair{0.03f, 90.0f}}) {
    s = mv::logicalGuard(0.6f, c0, 0, 0, c0);
    const float turned = std::atan2(s[1], c0 + s[0]) * 180.0f / 3.1415927f;
    EXPECT_NEAR(turned, degrees, 0.01f) << c0;
  }

  // Chroma 0.2 asked to drop to 0.02 keeps 80 %.
  s = mv::logicalGuard(0.6f, 0.2f, 0, 0.02f, 0);
  EXPECT_NEAR(0.2f + s[0], 0.16f, 1e-6f);

  // Any longer shift comes back exactly 0.12 long.
  s = mv::logicalGuard(0.6f, -0.1f, 0.1f, 0.2f, -0.2f);
  EXPECT_NEAR(length(s), 0.12f, 1e-6f);
}

TEST(WeightedQuantiles, LevelsWalkAndSpread) {
  std::vector<mv::WeightedValue> few(15, {1.0f, 1.0f}), light(100, {1.0f, 0.05f});
  EXPECT_FALSE(mv::weightedQuantiles(few).valid);
  EXPECT_FALSE(mv::weightedQuantiles(light).valid);

  // 16 pairs of weight 1, values 16..1 (any order): level i's target is
  // (i + 0.5) / 33 x 16, reached at value ceil(target).
  std::vector<mv::WeightedValue> pairs;
  for (int v = 16; v >= 1; --v) pairs.push_back({static_cast<float>(v), 1.0f});
  const mv::QuantileSet q = mv::weightedQuantiles(pairs);
  ASSERT_TRUE(q.valid);
  EXPECT_EQ(pairs.front().first, 1.0f) << "sorted in place";
  EXPECT_EQ(q.q[0], 1.0f);
  EXPECT_NEAR(q.q[32], 16.0f, 1e-4f);  // pushed above its equal neighbour
  for (int i = 1; i < 33; ++i) {
    EXPECT_GT(q.q[i], q.q[i - 1]);
    const float expected = std::ceil((i + 0.5f) / 33 * 16);
    EXPECT_NEAR(q.q[i], expected, 1e-4f) << i;
  }

  // One repeated value: 33 values rising by 0.000001; non-finite pairs are dropped.
  std::vector<mv::WeightedValue> flat(40, {0.25f, 1.0f});
  flat.push_back({std::numeric_limits<float>::quiet_NaN(), 1.0f});
  flat.push_back({0.9f, std::numeric_limits<float>::infinity()});
  const mv::QuantileSet f = mv::weightedQuantiles(flat);
  ASSERT_TRUE(f.valid);
  EXPECT_EQ(flat.size(), 40u);
  EXPECT_EQ(f.q[0], 0.25f);
  for (int i = 1; i < 33; ++i) EXPECT_EQ(f.q[i], f.q[i - 1] + 0.000001f);
}

}  // namespace
