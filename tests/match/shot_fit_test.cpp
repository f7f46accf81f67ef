// Shot Match: finding where two views of a scene overlap, fitting the reference's look
// from them, and the four older methods' profiles staying exactly what they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "match/match_driver.h"
#include "match/shot_fit.h"
#include "core/mv_kernel.h"

namespace {

using mv::AnalysisImage;
using mv::MatchMethod;
using mv::PerceptualMatch;

// A scene of soft blobs of colour over a gradient with fine texture: enough edges to
// line up, enough colours to fit a lattice. Deterministic for a seed.
// A w x h RGB gradient: base + across x / w in every channel, plus 0.15 c y / h in
// channel c.
std::vector<float> gradient(int w, int h, float base, float across) {
  std::vector<float> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = base + across * x / w + 0.15f * c * y / h;
  return rgb;
}

std::vector<float> scene(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> rgb = gradient(w, h, 0.25f, 0.3f);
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

// A scene with corners to register: a gradient under many overlapping rectangles of
// colour, some turned, with fine texture. Deterministic for a seed.
std::vector<float> cornerScene(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> rgb = gradient(w, h, 0.3f, 0.25f);
  for (int b = 0; b < 120; ++b) {
    const float cx = u(rng) * w, cy = u(rng) * h, hw = 4 + u(rng) * w / 14, hh = 4 + u(rng) * h / 10;
    const float t = u(rng) * 1.2f, cs = std::cos(t), sn = std::sin(t);
    const float col[3] = {u(rng), u(rng), u(rng)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float du = cs * (x - cx) + sn * (y - cy), dv = -sn * (x - cx) + cs * (y - cy);
        if (std::fabs(du) < hw && std::fabs(dv) < hh)
          for (int c = 0; c < 3; ++c) rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = col[c];
      }
  }
  for (float& v : rgb) v = std::min(std::max(v + 0.02f * (u(rng) - 0.5f), 0.0f), 1.0f);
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

// A w x h analysis image of colourAt(x, y) (an RGB array), quantised to 1/255 as
// analysis images are.
template <class F>
AnalysisImage picture(int w, int h, F colourAt) {
  AnalysisImage a;
  a.width = w;
  a.height = h;
  a.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::array<float, 3> c = colourAt(x, y);
      float* o = &a.pixels[(static_cast<size_t>(y) * w + x) * 4];
      for (int k = 0; k < 3; ++k) o[k] = std::round(c[k] * 255) / 255;
      o[3] = 1;
    }
  return a;
}

// The window (x0, y0, w, h) of a scene, optionally through the look.
AnalysisImage window(const std::vector<float>& rgb, int sceneW, int x0, int y0, int w, int h, bool graded) {
  return picture(w, h, [&](int x, int y) {
    const float* p = &rgb[(static_cast<size_t>(y + y0) * sceneW + x + x0) * 3];
    return graded ? look(p) : std::array<float, 3>{p[0], p[1], p[2]};
  });
}

// The view of a scene (sceneW wide) through a camera: view pixel (x, y) shows the scene
// at toScene(x, y), sampled bilinearly; optionally through the look.
template <class Map>
AnalysisImage view(const std::vector<float>& rgb, int sceneW, int sceneH, int w, int h, Map toScene, bool graded) {
  return picture(w, h, [&](int x, int y) {
    const std::array<double, 2> p = toScene(x + 0.5, y + 0.5);
    const double sx = std::min(std::max(p[0] - 0.5, 0.0), sceneW - 1.001);
    const double sy = std::min(std::max(p[1] - 0.5, 0.0), sceneH - 1.001);
    const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    const float tx = static_cast<float>(sx - x0), ty = static_cast<float>(sy - y0);
    float c[3];
    for (int k = 0; k < 3; ++k) {
      const auto at = [&](int i, int j) { return rgb[(static_cast<size_t>(j) * sceneW + i) * 3 + k]; };
      c[k] = (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
             (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
    }
    return graded ? look(c) : std::array<float, 3>{c[0], c[1], c[2]};
  });
}

TEST(ShotMatch, RegistersViewsTurnedZoomedAndSeenAtAnAngleAndNoUnrelatedPicture) {
  const int W = 600, H = 400;
  const std::vector<float> a = cornerScene(W, H, 1), b = cornerScene(W, H, 2);
  // The shot: the scene's middle 360 x 240, one scene pixel a shot pixel.
  const auto shotMap = [](double x, double y) { return std::array<double, 2>{x + 120, y + 80}; };
  const AnalysisImage shot = view(a, W, H, 360, 240, shotMap, false);
  struct Case {
    const char* name;
    double angle, zoom, tilt, dx, dy;  // degrees; reference pixels a scene pixel; perspective; scene shift
  } cases[] = {
      {"shifted", 0, 1, 0, 60, 20},
      {"turned 15 degrees and zoomed in 1.6 x", 15, 1.6, 0, 10, 0},
      {"turned -20 degrees and zoomed out to 0.6 x", -20, 0.6, 0, 0, 0},
      {"another angle", 4, 1.1, 0.0012, -20, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double t = c.angle * M_PI / 180, cs = std::cos(t), sn = std::sin(t);
    // Reference pixel (x, y) about its centre (180, 120) turned, scaled and tilted back
    // to the scene.
    const auto refMap = [&](double x, double y) {
      const double u = x - 180, v = y - 120, w = 1 + c.tilt * u;
      const double su = (cs * u + sn * v) / c.zoom / w, sv = (-sn * u + cs * v) / c.zoom / w;
      return std::array<double, 2>{300 + c.dx + su, 200 + c.dy + sv};
    };
    const AnalysisImage ref = view(a, W, H, 360, 240, refMap, true);
    const mv::ViewRegistration r = mv::registerViews(shot, ref);
    ASSERT_TRUE(r.found) << r.inliers << " of " << r.matches;
    // Points of the shot that every reference shows land where the reference shows the
    // same point of the scene.
    for (const auto& p : {std::array<double, 2>{140, 90}, {180, 120}, {225, 150}, {150, 145}}) {
      const std::array<double, 2> q = r.shotToReference.map(p[0], p[1]);
      const std::array<double, 2> s = shotMap(p[0], p[1]), back = refMap(q[0], q[1]);
      EXPECT_LT(std::hypot(back[0] - s[0], back[1] - s[1]), 1.5) << p[0] << "," << p[1];
    }
  }
  // Another scene, a flat picture, one too small, none at all.
  const auto same = [](double x, double y) { return std::array<double, 2>{x, y}; };
  EXPECT_FALSE(mv::registerViews(shot, view(b, W, H, 360, 240, same, true)).found);
  const std::vector<float> flat(static_cast<size_t>(W) * H * 3, 0.4f);
  EXPECT_FALSE(mv::registerViews(shot, view(flat, W, H, 360, 240, same, false)).found);
  EXPECT_FALSE(mv::registerViews(shot, view(a, W, H, 6, 6, same, false)).found);
  EXPECT_FALSE(mv::registerViews(AnalysisImage{}, shot).found);
}

TEST(ShotMatch, RefinementFollowsParallaxAndDropsWhatOnlyOneViewShows) {
  const int W = 600, H = 400;
  const std::vector<float> a = cornerScene(W, H, 3), b = cornerScene(W, H, 4);
  const auto shotMap = [](double x, double y) { return std::array<double, 2>{x + 120, y + 80}; };
  const AnalysisImage shot = view(a, W, H, 360, 240, shotMap, false);
  // The reference: the same view, but a near object (shot pixels 200..280 x 40..120) seen
  // 6 pixels further left, and a thing in front (40..110 x 140..210) only it shows.
  AnalysisImage ref = shot;
  const auto inside = [](int x, int y, int x0, int x1, int y0, int y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 360; ++x) {
      float* o = &ref.pixels[(static_cast<size_t>(y) * 360 + x) * 4];
      const float* from = nullptr;
      if (inside(x + 6, y, 200, 280, 40, 120)) from = &shot.pixels[(static_cast<size_t>(y) * 360 + x + 6) * 4];
      if (inside(x, y, 40, 110, 140, 210)) from = &b[(static_cast<size_t>(y) * W + x) * 3];
      if (from)
        for (int c = 0; c < 3; ++c) o[c] = std::round(from[c] * 255) / 255;
    }
  const mv::ViewRegistration r = mv::registerViews(shot, ref);
  ASSERT_TRUE(r.found);
  const mv::MatchedViews v = mv::matchViews(shot, ref, r, 256);
  ASSERT_EQ(v.shot.w, 256);
  const float k = 256.0f / 360;
  int occluded = 0, occludedKept = 0, moved = 0, movedKept = 0;
  double movedError = 0;
  for (int y = 0; y < v.shot.h; ++y)
    for (int x = 0; x < v.shot.w; ++x) {
      const int sx = static_cast<int>((x + 0.5f) / k), sy = static_cast<int>((y + 0.5f) / k);
      const size_t i = static_cast<size_t>(y) * v.shot.w + x;
      if (inside(sx, sy, 50, 100, 150, 200)) {
        ++occluded;
        occludedKept += v.weight[i] > 0;
      }
      if (inside(sx, sy, 210, 270, 50, 110)) {
        ++moved;
        if (v.weight[i] > 0) {
          ++movedKept;
          for (int c = 0; c < 3; ++c) movedError += std::fabs(v.reference.rgb[i * 3 + c] - v.shot.rgb[i * 3 + c]);
        }
      }
    }
  EXPECT_LT(occludedKept, occluded / 5) << occludedKept << " of " << occluded;
  EXPECT_GT(movedKept, moved / 2) << movedKept << " of " << moved;
  EXPECT_LT(movedError / (3 * std::max(movedKept, 1)), 0.02);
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
  EXPECT_EQ(note.rfind("registered: ", 0), 0u) << note;
  EXPECT_NE(note.find("56 % overlap"), std::string::npos) << note;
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
  // 0.02 and its (a, b) by 0.015, so the curve stays near the identity (the least-squares
  // curve through the pairs may overshoot their bound a little at a bend).
  const std::vector<float> other = scene(W, H, 4);
  const PerceptualMatch d =
      mv::fitPerceptualMatch(shot, window(other, W, 0, 0, 200, 150, true), 0.0f, MatchMethod::Shot, &note);
  EXPECT_EQ(note.rfind("no shared area: ", 0), 0u) << note;
  ASSERT_TRUE(d.hasLattice());
  for (int i = 1; i < 8; ++i) EXPECT_NEAR(d.dstL[i], d.srcL[i], 0.035f) << i;
  // And the colour: no shot pixel's (a, b) moves much beyond the bound.
  float most = 0;
  for (size_t i = 0; i < shot.pixels.size(); i += 4) {
    const float* p = &shot.pixels[i];
    const std::array<float, 3> got = d.apply({p[0], p[1], p[2]});
    const std::array<float, 3> was = mv::lab(p), now = mv::lab(got.data());
    most = std::max(most, std::hypot(now[1] - was[1], now[2] - was[2]));
  }
  EXPECT_LT(most, 0.025f);
}

// A window of a scene through linear-light channel gains (a camera's exposure and
// white balance), as an analysis image.
AnalysisImage gained(const std::vector<float>& rgb, int sceneW, int x0, int y0, int w, int h, const float* gain) {
  AnalysisImage a = window(rgb, sceneW, x0, y0, w, h, false);
  for (size_t i = 0; i < a.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      const float lin = mv_srgbDecode(a.pixels[i + c]) * gain[c];
      a.pixels[i + c] = std::round(std::min(std::max(mv_srgbEncode(lin), 0.0f), 1.0f) * 255) / 255;
    }
  return a;
}

// The picture mirrored left to right: the same content, nowhere the same view.
AnalysisImage mirrored(AnalysisImage a) {
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width / 2; ++x)
      for (int c = 0; c < 4; ++c)
        std::swap(a.pixels[(static_cast<size_t>(y) * a.width + x) * 4 + c],
                  a.pixels[(static_cast<size_t>(y) * a.width + a.width - 1 - x) * 4 + c]);
  return a;
}

TEST(ShotMatch, FollowsAGlobalExposureAndBalanceChangeWhereNothingIsShared) {
  // The reference is the shot mirrored, under a camera's other exposure and white
  // balance: no registration, the same distributions moved by the gains.
  const int W = 600, H = 300;
  const std::vector<float> a = cornerScene(W, H, 7);
  const float none[3] = {1, 1, 1};
  const AnalysisImage shot = gained(a, W, 0, 0, 290, 300, none);
  struct Case {
    const char* name;
    float gain[3];
    float stops;  // the luminance change
  } cases[] = {
      {"one stop down", {0.5f, 0.5f, 0.5f}, -1},
      {"one stop up", {2, 2, 2}, 1},
      {"cooler", {0.8f, 1, 1.3f}, std::log2(0.2126f * 0.8f + 0.7152f + 0.0722f * 1.3f)},
      {"warmer and darker", {0.75f, 0.6f, 0.45f}, std::log2(0.2126f * 0.75f + 0.7152f * 0.6f + 0.0722f * 0.45f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AnalysisImage ref = mirrored(gained(a, W, 0, 0, 290, 300, c.gain));
    const mv::GlobalMove move = mv::globalMove(shot, ref);
    EXPECT_NEAR(move.stops, c.stops, 0.25f);
    EXPECT_NEAR(move.balance[0], std::log2(c.gain[0] / c.gain[1]), 0.15f);
    EXPECT_NEAR(move.balance[1], std::log2(c.gain[2] / c.gain[1]), 0.15f);
    // The fitted match takes the shot most of the way to the shot under the same gains.
    std::string note;
    const PerceptualMatch m = mv::fitPerceptualMatch(shot, ref, 0.0f, MatchMethod::Shot, &note);
    EXPECT_EQ(note.rfind("no shared area: ", 0), 0u) << note;
    const AnalysisImage want = gained(a, W, 0, 0, 290, 300, c.gain);
    double before = 0, after = 0;
    const size_t n = static_cast<size_t>(shot.width) * shot.height;
    for (size_t i = 0; i < n; i += 7) {
      const float* p = &shot.pixels[i * 4];
      const std::array<float, 3> got = m.apply({p[0], p[1], p[2]});
      const std::array<float, 3> lw = mv::lab(&want.pixels[i * 4]), lg = mv::lab(got.data()), ls = mv::lab(p);
      before += std::hypot(ls[0] - lw[0], std::hypot(ls[1] - lw[1], ls[2] - lw[2]));
      after += std::hypot(lg[0] - lw[0], std::hypot(lg[1] - lw[1], lg[2] - lw[2]));
    }
    EXPECT_LT(after, 0.35 * before) << after / before;
  }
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
