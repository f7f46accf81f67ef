// Shot Match: finding where two views of a scene overlap, fitting the reference's look
// from them, and the four older methods' profiles staying exactly what they were.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "match/match_driver.h"
#include "match/shot_fit.h"

namespace {

using mv::AnalysisImage;
using mv::MatchMethod;
using mv::PerceptualMatch;

// A scene of soft blobs of colour over a gradient with fine texture: enough edges to
// line up, enough colours to fit a lattice. Deterministic for a seed.
std::vector<float> scene(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = 0.25f + 0.3f * x / w + 0.15f * c * y / h;
  for (int b = 0; b < 40; ++b) {
    const float cx = u(rng) * w, cy = u(rng) * h, r = 4 + u(rng) * w / 8;
    const float col[3] = {u(rng), u(rng), u(rng)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
          for (int c = 0; c < 3; ++c) rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = col[c];
  }
  for (float& v : rgb) v = std::min(std::max(v + 0.03f * (u(rng) - 0.5f), 0.0f), 1.0f);
  return rgb;
}

// The Oklab look used as ground truth: lightness gain about mid grey, a warm shift and
// less chroma.
std::array<float, 3> look(const float* rgb) {
  std::array<float, 3> q = mv::lab(rgb);
  q[0] = 0.5f + 1.15f * (q[0] - 0.5f) + 0.03f;
  q[1] = 0.8f * q[1] + 0.015f;
  q[2] = 0.8f * q[2] + 0.03f;
  std::array<float, 3> out = mv::labToDisplay(q.data());
  for (float& v : out) v = std::min(std::max(v, 0.0f), 1.0f);
  return out;
}

// The window (x0, y0, w, h) of a scene as an analysis image, optionally through the
// look, quantised to 1/255 as analysis images are.
AnalysisImage window(const std::vector<float>& rgb, int sceneW, int x0, int y0, int w, int h, bool graded) {
  AnalysisImage a;
  a.width = w;
  a.height = h;
  a.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float* p = &rgb[(static_cast<size_t>(y + y0) * sceneW + x + x0) * 3];
      const std::array<float, 3> c = graded ? look(p) : std::array<float, 3>{p[0], p[1], p[2]};
      float* o = &a.pixels[(static_cast<size_t>(y) * w + x) * 4];
      for (int k = 0; k < 3; ++k) o[k] = std::round(c[k] * 255) / 255;
      o[3] = 1;
    }
  return a;
}

TEST(ShotMatch, FindsTheMoveBetweenTwoViewsOfOneSceneAndNoneBetweenUnrelatedPictures) {
  const int W = 300, H = 200;
  const std::vector<float> a = scene(W, H, 1), b = scene(W, H, 2);
  struct Case {
    int sx, sy, rx, ry, w, h;
    bool sameScene;
  } cases[] = {
      {0, 0, 90, 0, 210, 200, true},   // side by side, 70 % overlap
      {0, 60, 0, 0, 300, 140, true},   // above and below
      {40, 30, 0, 0, 200, 150, true},  // the reference starts up and to the left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shot at " << c.sx << "," << c.sy << " reference at " << c.rx << "," << c.ry);
    const AnalysisImage shot = window(a, W, c.sx, c.sy, c.w, c.h, false);
    const AnalysisImage ref = window(a, W, c.rx, c.ry, c.w, c.h, true);
    const mv::SceneAlignment found = mv::alignScenes(shot, ref);
    ASSERT_TRUE(found.found) << found.score;
    EXPECT_NEAR(found.scale, 1.0f, 1e-6f);
    // Shot pixel (x, y) is reference pixel (x + sx - rx, y + sy - ry).
    EXPECT_NEAR(found.dx, c.sx - c.rx, 2.5f);
    EXPECT_NEAR(found.dy, c.sy - c.ry, 2.5f);
    const float overlap =
        static_cast<float>((c.w - std::abs(c.sx - c.rx)) * (c.h - std::abs(c.sy - c.ry))) / (c.w * c.h);
    EXPECT_NEAR(found.overlap, overlap, 0.05f);
  }
  // Different scenes, one flat picture, one too small to search.
  const AnalysisImage shot = window(a, W, 0, 0, 200, 150, false);
  EXPECT_FALSE(mv::alignScenes(shot, window(b, W, 0, 0, 200, 150, true)).found);
  const std::vector<float> flat(static_cast<size_t>(W) * H * 3, 0.4f);
  EXPECT_FALSE(mv::alignScenes(shot, window(flat, W, 0, 0, 200, 150, false)).found);
  EXPECT_FALSE(mv::alignScenes(shot, window(a, W, 0, 0, 6, 6, false)).found);
  EXPECT_FALSE(mv::alignScenes(AnalysisImage{}, shot).found);
}

// Mean Oklab distance between the model applied to the shot and the look applied to it.
float distanceToLook(const PerceptualMatch& m, const AnalysisImage& shot) {
  double sum = 0;
  const size_t n = static_cast<size_t>(shot.width) * shot.height;
  for (size_t i = 0; i < n; ++i) {
    const float* p = &shot.pixels[i * 4];
    const std::array<float, 3> got = m.apply({p[0], p[1], p[2]}), want = look(p);
    const std::array<float, 3> lg = mv::lab(got.data()), lw = mv::lab(want.data());
    sum += std::sqrt((lg[0] - lw[0]) * (lg[0] - lw[0]) + (lg[1] - lw[1]) * (lg[1] - lw[1]) +
                     (lg[2] - lw[2]) * (lg[2] - lw[2]));
  }
  return static_cast<float>(sum / n);
}

TEST(ShotMatch, TakesTheLookWholeFromOverlappingViewsAndStaysBoundedWithoutOverlap) {
  const int W = 300, H = 200;
  const std::vector<float> a = scene(W, H, 3);
  const AnalysisImage shot = window(a, W, 0, 0, 210, 200, false);
  const AnalysisImage ref = window(a, W, 90, 0, 210, 200, true);
  std::string note;
  const PerceptualMatch m = mv::fitPerceptualMatch(shot, ref, 0.0f, MatchMethod::Shot, &note);
  EXPECT_EQ(note, "paired by position (57 % overlap)");
  // The tone curve's ends lie outside every displayed lightness, so no colour meets
  // the fades; the lattice carries the colour; the curve never falls.
  EXPECT_FLOAT_EQ(m.srcL[0], -0.25f);
  EXPECT_FLOAT_EQ(m.srcL[8], 1.25f);
  ASSERT_TRUE(m.hasLattice());
  for (int i = 1; i < 9; ++i) EXPECT_GE(m.dstL[i], m.dstL[i - 1]);
  PerceptualMatch back;
  ASSERT_TRUE(PerceptualMatch::parse(m.serialize(), back));
  EXPECT_EQ(back.serialize(), m.serialize());

  const float before = distanceToLook(PerceptualMatch{}, shot);
  const float after = distanceToLook(m, shot);
  EXPECT_GT(before, 0.05f);
  EXPECT_LT(after, 0.012f) << "from " << before;

  // Unrelated content: the distribution transfer moves each pair's lightness by at most
  // 0.04 and its (a, b) by 0.03, so the curve stays near the identity (the least-squares
  // curve through the pairs may overshoot their bound a little at a bend).
  const std::vector<float> other = scene(W, H, 4);
  const PerceptualMatch d =
      mv::fitPerceptualMatch(shot, window(other, W, 0, 0, 200, 150, true), 0.0f, MatchMethod::Shot, &note);
  EXPECT_EQ(note, "no overlap found: distribution transfer");
  ASSERT_TRUE(d.hasLattice());
  for (int i = 1; i < 8; ++i) EXPECT_NEAR(d.dstL[i], d.srcL[i], 0.06f) << i;
}

// FNV-1a of a profile text.
uint64_t hashText(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(ShotMatch, TheFourOlderMethodsFitExactlyTheProfilesTheyFittedBefore) {
  // Profiles of these fixtures as the four methods fitted them before Shot Match and
  // Auto were added (hash and length of the text).
  const int W = 300, H = 200;
  const std::vector<float> a = scene(W, H, 5), b = scene(W, H, 6);
  const AnalysisImage shot = window(a, W, 0, 0, 240, 180, false);
  const AnalysisImage same = window(a, W, 60, 20, 240, 180, true);
  const AnalysisImage other = window(b, W, 0, 0, 240, 180, true);
  struct Expected {
    uint64_t hash;
    size_t length;
  };
  const Expected expected[2][4] = {
      {{0x9bbaa2b8f79bbfd1ull, 14374},
       {0x3eb096acac7817c9ull, 481},
       {0xd3467fb1d5469f21ull, 14312},
       {0x3b570a253da1051eull, 14241}},
      {{0xf3107a55ad471238ull, 14325},
       {0x72b310cd8d6af86eull, 478},
       {0x62db775ba8196742ull, 14404},
       {0xf02fdf0c02bc97c9ull, 14271}},
  };
  for (int pair = 0; pair < 2; ++pair)
    for (int method = 0; method < 4; ++method) {
      std::string note;
      const std::string text =
          mv::fitPerceptualMatch(shot, pair ? other : same, 0.7f, static_cast<MatchMethod>(method), &note).serialize();
      EXPECT_EQ(hashText(text), expected[pair][method].hash) << "pair " << pair << " method " << method;
      EXPECT_EQ(text.size(), expected[pair][method].length) << "pair " << pair << " method " << method;
    }
}

}  // namespace
