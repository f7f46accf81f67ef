// Image files through OpenImageIO: what each type keeps, files written by another
// program, and broken or hostile files.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image_io.h"
#include "support/temp_dir.h"

namespace {

using mvrun::Depth;
using mvrun::Image;
namespace OIIO = OIIO_NAMESPACE;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 3 x 2 image whose every sample differs, with values from -0.5 to 1.5 and more.
Image ramp() {
  Image img({0, 0, 3, 2});
  int k = 0;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 4; ++c) img.pixel(x, y)[c] = -0.5f + 0.0917f * float(k++);
  return img;
}

// Integer files keep the nearest of their own steps (clamped to 0..1) and the top
// row stays on top; float files keep every value.
TEST(ImageFiles, EachTypeKeepsItsOwnPrecisionAndTheOrientation) {
  TempDir dir;
  const Image img = ramp();
  const struct {
    const char* name;
    Depth depth;
    int steps;  // 0: float
  } cases[] = {
      {"a.png", Depth::Auto, 255},  {"b.png", Depth::UInt16, 65535}, {"c.tif", Depth::Auto, 65535},
      {"d.tif", Depth::UInt8, 255}, {"e.dpx", Depth::Auto, 1023},    {"f.dpx", Depth::UInt12, 4095},
      {"g.exr", Depth::Auto, 0},    {"h.tif", Depth::Float, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    mvrun::writeImage(path, img, c.depth);
    const Image back = mvrun::loadImage(path);
    ASSERT_EQ(back.width(), 3) << c.name;
    ASSERT_EQ(back.height(), 2) << c.name;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          const float v = img.pixel(x, y)[ch];
          const float want = c.steps == 0 ? v : std::round(std::clamp(v, 0.0f, 1.0f) * c.steps) / c.steps;
          EXPECT_NEAR(back.pixel(x, y)[ch], want, c.steps == 0 ? 0 : 1e-6) << c.name << " " << x << "," << y;
        }
  }
  EXPECT_EQ(entries(dir.path()).size(), std::size(cases));  // no temporary files left
}

// 16-bit PNG codes one apart stay one apart; NaN is written as 0; half EXR rounds to
// half; a JPEG holds no alpha and reads back with alpha 1.
TEST(ImageFiles, DepthsAndAlpha) {
  TempDir dir;
  Image img({0, 0, 2, 1});
  img.fill(0, 0, 0, 0.25f);
  img.pixel(0, 0)[0] = 1000.0f / 65535;
  img.pixel(1, 0)[0] = 1001.0f / 65535;
  img.pixel(1, 0)[1] = std::nanf("");
  img.pixel(1, 0)[2] = 1.0f / 3;
  mvrun::writeImage(dir.file("a.png"), img, Depth::UInt16);
  Image back = mvrun::loadImage(dir.file("a.png"));
  EXPECT_EQ(std::lround(back.pixel(0, 0)[0] * 65535), 1000);
  EXPECT_EQ(std::lround(back.pixel(1, 0)[0] * 65535), 1001);
  EXPECT_EQ(back.pixel(1, 0)[1], 0.0f);
  EXPECT_EQ(std::lround(back.pixel(1, 0)[3] * 65535), 16384);  // alpha as it was, not multiplied in

  mvrun::writeImage(dir.file("a.exr"), img, Depth::Half);
  back = mvrun::loadImage(dir.file("a.exr"));
  EXPECT_EQ(back.pixel(1, 0)[2], 0.333251953125f);  // the nearest half to 1/3
  EXPECT_TRUE(std::isnan(back.pixel(1, 0)[1]));

  mvrun::writeImage(dir.file("a.jpg"), img);
  back = mvrun::loadImage(dir.file("a.jpg"));
  EXPECT_EQ(back.pixel(0, 0)[3], 1.0f);
}

// A 10-bit DPX written by OpenImageIO itself, three channels and the top row first,
// reads as its codes over 1023 with alpha 1.
TEST(ImageFiles, ReadsADpxWrittenByAnotherProgram) {
  TempDir dir;
  const std::string path = dir.file("scan.dpx");
  const int w = 4, h = 2;
  std::vector<std::uint16_t> codes(w * h * 3);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = std::uint16_t(37 * i + 5);
  // 10-bit codes as 16-bit samples, the code's top bits repeated below.
  std::vector<std::uint16_t> wide(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) wide[i] = std::uint16_t(codes[i] << 6 | codes[i] >> 4);
  {
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(w, h, 3, OIIO::TypeDesc::UINT16);
    spec.attribute("oiio:BitsPerSample", 10);
    ASSERT_TRUE(out->open(path, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, wide.data()));
    ASSERT_TRUE(out->close());
  }
  const Image img = mvrun::loadImage(path);
  ASSERT_EQ(img.width(), w);
  ASSERT_EQ(img.height(), h);
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      const float* p = img.pixel(x, h - 1 - row);
      for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(p[c] * 1023, codes[(row * w + x) * 3 + c]) << x << "," << row;
      EXPECT_EQ(p[3], 1.0f);
    }
}

// Writes v as the 4 bytes at offset at.
void patchInt(std::string& bytes, size_t at, std::uint32_t v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
}

// Broken and hostile files are refused with the file's name and a reason, before any
// pixel memory is taken for a huge header.
TEST(ImageFiles, BrokenFilesAreRefusedNamingTheFile) {
  TempDir dir;
  Image img({0, 0, 16, 8});
  img.fill(0.5f, 0.25f, 0.125f, 1);
  for (const char* name : {"good.exr", "good.dpx", "good.tif"}) mvrun::writeImage(dir.file(name), img);
  const std::string exr = readFile(dir.file("good.exr")), dpx = readFile(dir.file("good.dpx")),
                    tif = readFile(dir.file("good.tif"));

  // The EXR data window (xMin, yMin, xMax, yMax) follows its name and type.
  const std::string window = std::string("dataWindow\0box2i\0", 17);
  const size_t name = exr.find(window);
  ASSERT_NE(name, std::string::npos);
  const size_t at = name + window.size() + 4;  // after the attribute's size
  std::string hugeExr = exr, emptyExr = exr;
  patchInt(hugeExr, at + 8, 99999, false);
  patchInt(hugeExr, at + 12, 99999, false);
  patchInt(emptyExr, at + 8, std::uint32_t(-1), false);
  // The DPX image header's pixels per line and lines per element (big-endian here).
  std::string hugeDpx = dpx, emptyDpx = dpx;
  const bool big = dpx.compare(0, 4, "SDPX") == 0;
  patchInt(hugeDpx, 772, 100000, big);
  patchInt(hugeDpx, 776, 100000, big);
  patchInt(emptyDpx, 772, 0, big);

  const struct {
    const char* name;
    std::string bytes;
    const char* says;  // a part of the reason, or "" for any
  } cases[] = {
      {"cut.exr", exr.substr(0, exr.size() / 2), ""},
      {"cut.dpx", dpx.substr(0, dpx.size() / 2), ""},
      {"cut.tif", tif.substr(0, tif.size() / 2), ""},
      {"noise.exr", std::string(4000, '\x5a'), ""},
      {"noise.dpx", "SDPX" + std::string(3000, '\x01'), ""},
      {"empty.tif", "", ""},
      {"huge.exr", hugeExr, ""},
      {"huge.dpx", hugeDpx, "too large: 100000 x 100000 pixels"},
      {"nothing.exr", emptyExr, ""},
      {"nothing.dpx", emptyDpx, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.bytes);
    Image into;
    try {
      mvrun::readImage(path, into);
      ADD_FAILURE() << c.name << " was read";
    } catch (const mvrun::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

TEST(ImageFiles, OutputTypesAndDepthsAreChecked) {
  EXPECT_NO_THROW(mvrun::checkWritable("a.EXR", Depth::Half));
  for (const auto& [path, depth] : std::vector<std::pair<std::string, Depth>>{{"a.gif", Depth::Auto},
                                                                              {"a", Depth::Auto},
                                                                              {"a.png", Depth::Float},
                                                                              {"a.jpg", Depth::UInt16},
                                                                              {"a.exr", Depth::UInt8},
                                                                              {"a.dpx", Depth::Half}}) {
    try {
      mvrun::checkWritable(path, depth);
      ADD_FAILURE() << path;
    } catch (const mvrun::Error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
