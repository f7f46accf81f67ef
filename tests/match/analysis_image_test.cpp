// Analysis images: size rule, box filter, render and quantisation; still files and
// their errors; the process-wide reference preview cache.
#include "match/analysis_render.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "pipeline/batch_render.h"
#include "pipeline/camera.h"
#include "support/png.h"
#include "support/temp_dir.h"

namespace {

using mv::AnalysisImage;
using mv::ColorConfig;

ColorConfig photoConfig() {
  ColorConfig c;
  c.input = static_cast<int>(mv::kInputPhotoSRGB);
  c.view = 1;
  return c;
}

std::vector<float> grey(int width, int height, float v) {
  std::vector<float> px(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = v, px[i + 3] = 1;
  return px;
}

TEST(AnalysisImage, SizeIsReducedToTheLongSideNeverEnlarged) {
  struct Case {
    int w, h, maxSize, outW, outH;
  } cases[] = {{4000, 2000, 1600, 1600, 800},
               {1000, 500, 1600, 1000, 500},
               {1, 5000, 1600, 1, 1600},
               {3, 2, 1, 1, 1},
               {5, 3, 2, 2, 1}};
  for (const Case& c : cases) {
    // A row stride of 0 reads every row from the same buffer row: one row is enough.
    const std::vector<float> row = grey(c.w, 1, 0.5f);
    const AnalysisImage a = mv::makeAnalysisImage(row.data(), c.w, c.h, 0, false, photoConfig(), c.maxSize);
    EXPECT_EQ(a.width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(a.height, c.outH) << c.w << "x" << c.h;
    EXPECT_EQ(a.pixels.size(), static_cast<size_t>(c.outW) * c.outH * 4);
  }
  const std::vector<float> px = grey(2, 2, 0.5f);
  EXPECT_EQ(mv::makeAnalysisImage(nullptr, 2, 2, 8, false, photoConfig(), 16).width, 0);
  EXPECT_TRUE(mv::makeAnalysisImage(px.data(), 0, 2, 8, false, photoConfig(), 16).pixels.empty());
}

TEST(AnalysisImage, BoxAverageCountsNonFiniteChannelsAsZeroAndFlips) {
  // Two pixels in one box: red NaN and 0.6 average to 0.3 over both pixels.
  const float pair[8] = {std::numeric_limits<float>::quiet_NaN(), 0.2f, 0.2f, 1, 0.6f, 0.2f, 0.2f, 1};
  const float one[4] = {0.3f, 0.2f, 0.2f, 1};
  const AnalysisImage boxed = mv::makeAnalysisImage(pair, 2, 1, 8, false, photoConfig(), 1);
  const AnalysisImage single = mv::makeAnalysisImage(one, 1, 1, 4, false, photoConfig(), 1);
  ASSERT_EQ(boxed.width, 1);
  EXPECT_EQ(boxed.pixels, single.pixels);

  // Rows dark then bright in the buffer: flipped, the bright row comes first.
  const float rows[8] = {0.2f, 0.2f, 0.2f, 1, 0.8f, 0.8f, 0.8f, 1};
  const AnalysisImage up = mv::makeAnalysisImage(rows, 1, 2, 4, false, photoConfig(), 16);
  const AnalysisImage flipped = mv::makeAnalysisImage(rows, 1, 2, 4, true, photoConfig(), 16);
  EXPECT_LT(up.pixels[0], up.pixels[4]);
  EXPECT_EQ(flipped.pixels[0], up.pixels[4]);
  EXPECT_EQ(flipped.pixels[4], up.pixels[0]);
}

TEST(AnalysisImage, ValuesAreDisplayCodesInSteps) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.2f, 1.3f);
  std::vector<float> px(37 * 23 * 4);
  for (float& v : px) v = u(rng);
  for (int input : {0, 1, 2, 6}) {
    ColorConfig c;
    c.input = input;
    c.view = 1;
    const AnalysisImage a = mv::makeAnalysisImage(px.data(), 37, 23, 37 * 4, false, c, 16);
    for (size_t i = 0; i < a.pixels.size(); ++i) {
      const float v = a.pixels[i];
      if (i % 4 == 3) {
        EXPECT_EQ(v, 1.0f);
      } else {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
        EXPECT_EQ(v, std::round(v * 255.0f) / 255.0f) << "input " << input << " value " << i;
      }
    }
  }
  // The render is the input decode and the display alone: a Rec.709 grey of code v is
  // shown as the sRGB code of v^2.4, and an sRGB photo colour as itself.
  for (float v : {0.1f, 0.5f, 0.9f}) {
    const std::vector<float> g = grey(1, 1, v);
    ColorConfig rec709;
    rec709.input = static_cast<int>(mv::kInputRec709);
    rec709.view = 1;
    const double lin = std::pow(v, 2.4);
    const double code = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
    const AnalysisImage a = mv::makeAnalysisImage(g.data(), 1, 1, 4, false, rec709, 1);
    EXPECT_NEAR(a.pixels[0], code, 1.0 / 255 + 1e-6) << v;
  }
  const float colour[4] = {0.2f, 0.5f, 0.8f, 1};
  const AnalysisImage a = mv::makeAnalysisImage(colour, 1, 1, 4, false, photoConfig(), 1);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(a.pixels[ch], colour[ch], 1.0 / 255 + 1e-6);
}

// The first 33 bytes of a PNG whose header declares width x height (CRC not checked).
std::string pngHeader(unsigned width, unsigned height) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (unsigned v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string(4, '\0');
  return s;
}

TEST(AnalysisImageFile, DecodesLikeTheFloatBuffer) {
  TempDir dir;
  const int w = 5, h = 3;
  std::vector<unsigned char> rgba(w * h * 4);
  std::vector<float> asFloat(rgba.size());
  for (size_t i = 0; i < rgba.size(); ++i) {
    rgba[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : (i * 37) % 256);
    asFloat[i] = rgba[i] / 255.0f;
  }
  const std::string path = dir.file("still.png");
  ASSERT_TRUE(writeTestPNG(path, w, h, rgba));
  AnalysisImage out;
  std::string error;
  ASSERT_TRUE(mv::loadAnalysisImageFile(path, photoConfig(), out, error, 2)) << error;
  const AnalysisImage expected = mv::makeAnalysisImage(asFloat.data(), w, h, w * 4, false, photoConfig(), 2);
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 1);
  EXPECT_EQ(out.pixels, expected.pixels);
}

// The press makes its analysis images through the fastest CPU path's display renderer;
// every path must give the per-pixel kernel's image bit for bit, from float frames
// (boxes of 1 and 2 pixels a side, as 1920 -> 1600 makes, and 3 as 5 -> 2 makes,
// with hostile values) and from 8-bit stills.
TEST(AnalysisImage, EveryCpuPathGivesTheKernelsImage) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
  const float special[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, -0.25f, 1.0f, 1.5f, 40.0f, 1e-30f, 0.5f / 255, 254.5f / 255};
  const int w = 61, h = 37;
  std::vector<float> frame(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.1f, 1.2f);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = rng() % 9 == 0 ? special[rng() % 12] : u(rng);
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(rng());
  TempDir dir;
  const std::string still = dir.file("still.png");
  ASSERT_TRUE(writeTestPNG(still, w, h, rgba));

  ColorConfig log = photoConfig();
  log.input = static_cast<int>(mv::kInputLogC3);
  for (const ColorConfig& config : {photoConfig(), log}) {
    for (int maxSize : {61, 51, 25, 7}) {
      for (bool flip : {false, true}) {
        const AnalysisImage want = mv::makeAnalysisImage(frame.data(), w, h, w * 4, flip, config, maxSize);
        for (const mv::CpuPath& path : mv::cpuPaths()) {
          const AnalysisImage got =
              mv::makeAnalysisImage(frame.data(), w, h, w * 4, flip, config, maxSize, path.display);
          ASSERT_EQ(got.pixels.size(), want.pixels.size());
          EXPECT_EQ(std::memcmp(got.pixels.data(), want.pixels.data(), want.pixels.size() * sizeof(float)), 0)
              << path.name << " frame, longest side " << maxSize << (flip ? ", flipped" : "");
        }
      }
      AnalysisImage want, got;
      std::string error;
      ASSERT_TRUE(mv::loadAnalysisImageFile(still, config, want, error, maxSize)) << error;
      for (const mv::CpuPath& path : mv::cpuPaths()) {
        ASSERT_TRUE(mv::loadAnalysisImageFile(still, config, got, error, maxSize, path.display)) << error;
        EXPECT_EQ(got.pixels, want.pixels) << path.name << " still, longest side " << maxSize;
      }
    }
  }
}

TEST(AnalysisImageFile, UnreadableFilesGiveTheirReasonAndLeaveTheImage) {
  TempDir dir;
  std::string png;
  {
    const std::string p = dir.file("whole.png");
    ASSERT_TRUE(writeSolidPNG(p, 64, 64, 10, 20, 30));
    std::ifstream in(p, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // in the message, between the brackets
  } cases[] = {
      {"text.png", "this is not a picture\n", "unknown image type"},
      {"empty.jpg", "", "unknown image type"},
      {"truncated.png", png.substr(0, png.size() / 2), ""},
      {"bomb.png", pngHeader(30000, 30000), "the image is too large: 30000 x 30000 pixels"},
      {"large.png", pngHeader(9000, 9000), "the image is too large: 9000 x 9000 pixels"},
      {"zero.png", pngHeader(0, 10), ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, c.bytes);
    AnalysisImage out;
    out.width = 7;
    std::string error;
    EXPECT_FALSE(mv::loadAnalysisImageFile(path, photoConfig(), out, error, 1600)) << c.name;
    EXPECT_EQ(out.width, 7) << c.name;
    const std::string head = "Could not read the reference image (", tail = "). Use JPEG, PNG, TGA, BMP or PSD.";
    ASSERT_GT(error.size(), head.size() + tail.size()) << c.name << ": " << error;
    EXPECT_EQ(error.substr(0, head.size()), head) << c.name;
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << c.name;
    if (*c.reason) {
      EXPECT_EQ(error, head + c.reason + tail) << c.name;
    }
  }
  AnalysisImage out;
  std::string error;
  EXPECT_FALSE(mv::loadAnalysisImageFile(dir.file("missing.png"), photoConfig(), out, error, 1600));
  EXPECT_EQ(error, "Could not read the reference image (can't fopen). Use JPEG, PNG, TGA, BMP or PSD.");
}

// Sets a file's modification time to that of another moment, so a changed file can
// pose as the one the cache already holds.
void setMTime(const std::string& path, const struct timespec& when) {
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

TEST(ReferencePreview, CachesByFileTimeAndSettingsFailuresIncluded) {
  TempDir dir;
  const ColorConfig config = photoConfig();
  EXPECT_EQ(mv::referencePreview("", config, nullptr), nullptr);

  // Missing: the same error on every call.
  const std::string missing = dir.file("missing.png");
  std::string error;
  EXPECT_EQ(mv::referencePreview(missing, config, &error), nullptr);
  EXPECT_EQ(error, "reference image not found: " + missing);
  error.clear();
  EXPECT_EQ(mv::referencePreview(missing, config, &error), nullptr);
  EXPECT_EQ(error, "reference image not found: " + missing);

  // A 2048 x 1024 still becomes a 1024 x 512 preview, decoded once.
  const std::string still = dir.file("still.png");
  ASSERT_TRUE(writeSolidPNG(still, 2048, 1024, 200, 40, 40));
  const auto first = mv::referencePreview(still, config, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width, 1024);
  EXPECT_EQ(first->height, 512);
  EXPECT_EQ(mv::referencePreview(still, config, nullptr), first);
  ColorConfig rec709Output = config;
  rec709Output.outputRec709 = !config.outputRec709;
  EXPECT_EQ(mv::referencePreview(still, rec709Output, nullptr), first) << "the output encoding is not in the key";
  ColorConfig otherView = config;
  otherView.view = 2;
  EXPECT_NE(mv::referencePreview(still, otherView, nullptr), first);

  // New contents under the old time: still the cached image. A new time: read again.
  const struct timespec old = mtimeOf(still);
  ASSERT_TRUE(writeSolidPNG(still, 16, 16, 40, 200, 40));
  setMTime(still, old);
  EXPECT_EQ(mv::referencePreview(still, config, nullptr), first);
  struct timespec later = old;
  later.tv_sec += 10;
  setMTime(still, later);
  const auto second = mv::referencePreview(still, config, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->width, 16);

  // A failure is cached like a success: a text file replaced by a picture under the
  // same time still fails.
  const std::string text = dir.write("text.png", "not a picture");
  EXPECT_EQ(mv::referencePreview(text, config, &error), nullptr);
  EXPECT_EQ(error, "Could not read the reference image (unknown image type). Use JPEG, PNG, TGA, BMP or PSD.");
  const struct timespec textTime = mtimeOf(text);
  ASSERT_TRUE(writeSolidPNG(text, 4, 4, 1, 2, 3));
  setMTime(text, textTime);
  EXPECT_EQ(mv::referencePreview(text, config, nullptr), nullptr);
  // The first picture outlives the cache's reload: the handle keeps it.
  EXPECT_EQ(first->width, 1024);
}

TEST(ReferencePreview, EmptiesOnAMissWhenHoldingMoreThanEight) {
  TempDir dir;
  const ColorConfig config = photoConfig();
  int misses = 0;
  auto miss = [&] { mv::referencePreview(dir.file("gone" + std::to_string(misses++)), config, nullptr); };
  // A still whose file changes under the same time shows whether its entry is still
  // cached (old picture) or was dropped (new picture).
  auto changedUnderSameTime = [&](const std::string& name) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(writeSolidPNG(path, 8, 8, 10, 10, 10));
    const struct timespec when = mtimeOf(path);
    const auto cached = mv::referencePreview(path, config, nullptr);
    EXPECT_TRUE(writeSolidPNG(path, 4, 4, 10, 10, 10));
    setMTime(path, when);
    return path;
  };
  auto width = [&](const std::string& path) { return mv::referencePreview(path, config, nullptr)->width; };

  // Misses until a first still is dropped: the cache has just been emptied and holds
  // that miss and the still read again.
  const std::string first = changedUnderSameTime("first.png");
  while (width(first) == 8) {
    ASSERT_LT(misses, 20) << "the cache never emptied itself";
    miss();
  }
  // Two entries; a second still makes three, six misses nine: all still cached.
  const std::string second = changedUnderSameTime("second.png");
  for (int i = 0; i < 6; ++i) miss();
  EXPECT_EQ(width(second), 8);
  // The next miss finds more than eight entries and empties the cache.
  miss();
  EXPECT_EQ(width(second), 4);
}

}  // namespace
