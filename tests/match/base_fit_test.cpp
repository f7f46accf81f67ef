// The shared base fit of Match Reference: samples and quantiles, the locked tone
// curve with its exposure prior, and the three-zone chroma transfer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "match/classic_fit.h"
#include "match/match_driver.h"

namespace {

using mv::AnalysisImage;
using mv::MatchMethod;
using mv::PerceptualMatch;

// An analysis image whose pixel i has the colour f(i / (n - 1)).
template <class F>
AnalysisImage ramp(int n, F f) {
  AnalysisImage a;
  a.width = n;
  a.height = 1;
  a.pixels.resize(static_cast<size_t>(n) * 4);
  for (int i = 0; i < n; ++i) {
    const std::array<float, 3> c = f(static_cast<float>(i) / (n - 1));
    for (int k = 0; k < 3; ++k) a.pixels[i * 4 + k] = c[k];
    a.pixels[i * 4 + 3] = 1;
  }
  return a;
}

AnalysisImage greyRamp(float gamma) {
  return ramp(1000, [gamma](float t) {
    const float v = 0.05f + 0.9f * std::pow(t, gamma);
    return std::array<float, 3>{v, v, v};
  });
}

TEST(BaseFit, SamplesSkipNonFinitePixelsAndQuantilesIndexTheSortedLightness) {
  AnalysisImage a = greyRamp(1);
  a.pixels[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(mv::labSamples(a).size(), 999u);
  // 90,000 pixels: every second one is sampled.
  AnalysisImage big;
  big.width = 300;
  big.height = 300;
  big.pixels.assign(300 * 300 * 4, 0.5f);
  EXPECT_EQ(mv::labSamples(big).size(), 45000u);

  const std::array<float, 9> none = mv::lightnessQuantiles({});
  EXPECT_FLOAT_EQ(none[0], 0.005f);
  EXPECT_FLOAT_EQ(none[8], 0.995f);
  // Eleven samples of lightness 0, 0.1, ... 1 (any order): level p takes index
  // trunc(p x 10).
  std::vector<mv::LabSample> s;
  for (int i = 10; i >= 0; --i) s.push_back({i / 10.0f, 0, 0});
  const std::array<float, 9> q = mv::lightnessQuantiles(s);
  const float expected[9] = {0, 0.1f, 0.2f, 0.4f, 0.5f, 0.6f, 0.7f, 0.9f, 0.9f};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(q[i], expected[i]) << i;
}

TEST(BaseFit, FlatImagesGiveTheIdentity) {
  const AnalysisImage flat = ramp(500, [](float) { return std::array<float, 3>{0.4f, 0.4f, 0.4f}; });
  for (const auto& [shot, ref] : {std::pair{flat, greyRamp(1)}, std::pair{greyRamp(1), flat}}) {
    for (int method = 0; method < 4; ++method) {
      const PerceptualMatch m = mv::fitPerceptualMatch(shot, ref, 2.0f, static_cast<MatchMethod>(method), nullptr);
      for (int i = 0; i < 9; ++i) EXPECT_EQ(m.srcL[i], m.dstL[i]);
      EXPECT_EQ(m.midChroma, 1.0f);
      EXPECT_EQ(m.midAB[0], 0.0f);
      EXPECT_TRUE(m.abLattice.empty());
    }
  }
}

TEST(BaseFit, ToneCurveIsLockedMonotoneAndLeansWithTheExposurePrior) {
  const AnalysisImage shot = greyRamp(1), reference = greyRamp(0.7f);
  const PerceptualMatch plain = mv::fitPerceptualMatch(shot, reference, 0, MatchMethod::Classic, nullptr);
  EXPECT_EQ(plain.dstL[0], plain.srcL[0]);
  EXPECT_EQ(plain.dstL[8], plain.srcL[8]);
  for (int i = 1; i < 9; ++i) EXPECT_GE(plain.dstL[i], plain.dstL[i - 1]);
  int leaning = 0;
  for (float ev : {3.0f, -3.0f, 40.0f}) {
    const PerceptualMatch m = mv::fitPerceptualMatch(shot, reference, ev, MatchMethod::Classic, nullptr);
    const float prior = std::fmax(-0.02f, std::fmin(0.02f, 0.01f * ev));
    for (int i = 1; i < 8; ++i) {
      const float move = plain.dstL[i] - plain.srcL[i];
      if (std::fabs(move) > 0.02f && std::fabs(move + prior) < 0.12f) {
        EXPECT_NEAR(m.dstL[i] - plain.dstL[i], prior, 2e-6f) << "knot " << i << " ev " << ev;
        ++leaning;
      } else if (std::fabs(move) <= 0.02f) {
        EXPECT_EQ(m.dstL[i], plain.dstL[i]);
      }
    }
  }
  EXPECT_GT(leaning, 6) << "the fixture should move several knots by more than 0.02";

  // A mostly bright reference against a mostly dark shot: no move exceeds 0.12 and
  // the largest stop there.
  const PerceptualMatch far = mv::fitPerceptualMatch(greyRamp(3), greyRamp(0.3f), 3, MatchMethod::Classic, nullptr);
  float largest = 0;
  for (int i = 1; i < 8; ++i) {
    EXPECT_LE(far.dstL[i] - far.srcL[i], 0.12f + 1e-6f) << i;
    largest = std::fmax(largest, far.dstL[i] - far.srcL[i]);
  }
  EXPECT_NEAR(largest, 0.12f, 1e-6f);
}

TEST(BaseFit, ZoneTransferScalesAndOffsetsWithinTheirLimits) {
  // A tinted reference against a neutral shot: scale 1 (the shot has no chroma), each
  // zone's offset is the reference's mean, limited to 0.05.
  const AnalysisImage neutral = greyRamp(1);
  const AnalysisImage warm = ramp(1000, [](float t) {
    const float v = 0.05f + 0.9f * t;
    return std::array<float, 3>{std::fmin(v + 0.08f, 1.0f), v, std::fmax(v - 0.08f, 0.0f)};
  });
  const PerceptualMatch m = mv::fitPerceptualMatch(neutral, warm, 0, MatchMethod::Classic, nullptr);
  for (const float* ab : {m.shadowAB, m.midAB, m.highlightAB}) {
    EXPECT_GT(ab[1], 0.0f);  // yellow
    EXPECT_LE(ab[1], 0.05f);
  }
  EXPECT_EQ(m.shadowChroma, 1.0f);
  EXPECT_GT(m.refAB[1], 0.0f);

  // A reference with far more colour than a slightly coloured shot: scales capped at
  // 1.4; with far less, floored at 0.7.
  auto tinted = [](float amount) {
    return ramp(1000, [amount](float t) {
      const float v = 0.15f + 0.7f * t;
      return std::array<float, 3>{v + amount, v, v - amount};
    });
  };
  const PerceptualMatch more = mv::fitPerceptualMatch(tinted(0.05f), tinted(0.2f), 0, MatchMethod::Classic, nullptr);
  const PerceptualMatch less = mv::fitPerceptualMatch(tinted(0.2f), tinted(0.05f), 0, MatchMethod::Classic, nullptr);
  EXPECT_FLOAT_EQ(more.midChroma, 1.4f);
  EXPECT_FLOAT_EQ(less.midChroma, 0.7f);
  for (const PerceptualMatch* p : {&more, &less})
    for (const float* ab : {p->shadowAB, p->midAB, p->highlightAB})
      for (int k = 0; k < 2; ++k) EXPECT_LE(std::fabs(ab[k]), 0.05f);
}

}  // namespace
