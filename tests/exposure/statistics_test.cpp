// The statistical exposure difference and the model's input tensor.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "match/exposure_prior.h"

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<float> pixels;  // RGBA
  const float* data() const { return pixels.empty() ? nullptr : pixels.data(); }
};

// An image whose pixel at storage index i has the grey level value(i).
template <typename F>
Image greyImage(int width, int height, F value) {
  Image image{width, height, std::vector<float>(size_t(width) * height * 4)};
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    const float v = value(i);
    image.pixels[4 * i] = image.pixels[4 * i + 1] = image.pixels[4 * i + 2] = v;
    image.pixels[4 * i + 3] = 1;
  }
  return image;
}

Image solid(int width, int height, float r, float g, float b) {
  Image image = greyImage(width, height, [](size_t) { return 0.f; });
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
  }
  return image;
}

struct StatisticsCase {
  const char* name;
  Image shot, reference;
  double exposure, shotMean, referenceMean;
};

TEST(ExposureStatistics, Cases) {
  // 49151 x 4 = 196604 pixels: 2.99998 x 65536, so every second pixel counts. The
  // shot's grey cycles 0.1, 0.9, 0.3, 0.9 along storage order: every second pixel gives
  // 0.2, every pixel 0.55, every third 0.55 and every fourth 0.1.
  const float cycle[4] = {0.1f, 0.9f, 0.3f, 0.9f};
  const Image striped = greyImage(49151, 4, [&](size_t i) { return cycle[i % 4]; });
  const double red = 0.2126, green = 0.7152;
  const double gray03 = 0.2126 * 0.3 + 0.7152 * 0.3 + 0.0722 * 0.3;
  const StatisticsCase cases[] = {
      {"black shot", solid(8, 8, 0, 0, 0), solid(8, 8, 0.5f, 0.5f, 0.5f), 0, 0, 0.5},
      {"reference twice as bright", solid(16, 9, 0.1f, 0.3f, 0.5f), solid(5, 7, 0.2f, 0.6f, 1.0f), 1,
       0.2126 * 0.1 + 0.7152 * 0.3 + 0.0722 * 0.5, 0.2126 * 0.2 + 0.7152 * 0.6 + 0.0722 * 1.0},
      {"luma weights", solid(4, 4, 1, 0, 0), solid(4, 4, 0, 1, 0), std::log2(green / red), red, green},
      {"every second pixel", striped, solid(3, 3, 0.4f, 0.4f, 0.4f), 1, 0.2, 0.4},
      {"missing shot", Image{}, solid(2, 2, 0.3f, 0.3f, 0.3f), 0, 0, gray03},
      {"missing reference", solid(2, 2, 0.3f, 0.3f, 0.3f), Image{}, std::log2(0.0001), gray03, 0},
  };
  for (const StatisticsCase& c : cases) {
    SCOPED_TRACE(c.name);
    mv::MVExposureStatistics s{-99, -99, -99};
    mv::mv_statistics(c.shot.data(), c.shot.width, c.shot.height, c.reference.data(), c.reference.width,
                      c.reference.height, &s);
    EXPECT_NEAR(s.exposure, c.exposure, 1e-5);
    EXPECT_NEAR(s.shotMeanLuma, c.shotMean, 1e-6);
    EXPECT_NEAR(s.referenceMeanLuma, c.referenceMean, 1e-6);
  }
}

// A 100 x 50 image whose pixel (x, y) is (x, y, x + 100 y).
Image coordinates() {
  Image image = greyImage(100, 50, [](size_t) { return 0.f; });
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) {
      float* p = &image.pixels[(size_t(y) * 100 + x) * 4];
      p[0] = float(x);
      p[1] = float(y);
      p[2] = float(x + 100 * y);
    }
  return image;
}

constexpr size_t kPlane = size_t(mv::kTensorSide) * mv::kTensorSide;

TEST(ExposureTensor, SmallImageIsEnlargedByRepetition) {
  const Image image = coordinates();
  std::vector<float> t(mv::kTensorFloats, -1);
  mv::mv_tensor(image.data(), image.width, image.height, t.data());

  // Output row i shows source row trunc(50 / 256 i), column j source column
  // trunc(100 / 256 j).
  struct Cell {
    int row, column, x, y;
  };
  const Cell cells[] = {{0, 0, 0, 0},       {5, 2, 0, 0},    {6, 2, 0, 1},      {5, 3, 1, 0},
                        {128, 128, 50, 25}, {255, 0, 0, 49}, {255, 255, 99, 49}};
  for (const Cell& c : cells) {
    SCOPED_TRACE("cell " + std::to_string(c.row) + ", " + std::to_string(c.column));
    const size_t k = size_t(c.row) * mv::kTensorSide + c.column;
    EXPECT_EQ(t[k], float(c.x));
    EXPECT_EQ(t[kPlane + k], float(c.y));
    EXPECT_EQ(t[2 * kPlane + k], float(c.x + 100 * c.y));
  }
  // Pixel (0, 0) fills exactly the 6-row, 3-column block at the top left.
  for (int i = 0; i < mv::kTensorSide; ++i)
    for (int j = 0; j < mv::kTensorSide; ++j)
      ASSERT_EQ(t[2 * kPlane + size_t(i) * mv::kTensorSide + j] == 0, i < 6 && j < 3) << i << ", " << j;
}

TEST(ExposureTensor, LargeImageAveragesBoxes) {
  // 512 x 512: each cell is the mean of a 2 x 2 box. Pixel (x, y) is (x, y, x y), so
  // box (i, j) averages to (2j + 0.5, 2i + 0.5, (2j + 0.5)(2i + 0.5)).
  Image image = greyImage(512, 512, [](size_t) { return 0.f; });
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      float* p = &image.pixels[(size_t(y) * 512 + x) * 4];
      p[0] = float(x);
      p[1] = float(y);
      p[2] = float(x * y);
    }
  std::vector<float> t(mv::kTensorFloats, -1);
  mv::mv_tensor(image.data(), 512, 512, t.data());
  for (int i = 0; i < mv::kTensorSide; ++i)
    for (int j = 0; j < mv::kTensorSide; ++j) {
      const size_t k = size_t(i) * mv::kTensorSide + j;
      ASSERT_EQ(t[k], 2 * j + 0.5f) << i << ", " << j;
      ASSERT_EQ(t[kPlane + k], 2 * i + 0.5f) << i << ", " << j;
      ASSERT_EQ(t[2 * kPlane + k], (2 * j + 0.5f) * (2 * i + 0.5f)) << i << ", " << j;
    }
}

TEST(ExposureTensor, RejectsInvalidImages) {
  const float pixel[4] = {1, 1, 1, 1};
  struct Bad {
    const float* pixels;
    int width, height;
  };
  const Bad cases[] = {{nullptr, 1, 1}, {pixel, 0, 1}, {pixel, 1, -1}};
  std::vector<float> t(mv::kTensorFloats);
  for (const Bad& c : cases) {
    try {
      mv::mv_tensor(c.pixels, c.width, c.height, t.data());
      ADD_FAILURE() << "no exception for " << c.width << " x " << c.height;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "MatchingEngineAI: invalid source image parameters");
    }
  }
}

}  // namespace
