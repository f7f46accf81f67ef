// The pixel pipeline core: decode, view transforms, lattice lookups, output encode,
// pixel order and the packed-buffer driver, on hand-built parameter blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "pipeline/builder.h"
#include "core/kernel_source.h"
#include "core/mv_kernel.h"

namespace {

std::vector<float> blankBlock() {
  std::vector<float> p(MV_DATA_FLOATS, 0.0f);
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) p[MV_P_IN_MAT + i] = p[MV_P_AP1_TO_709 + i] = id[i];
  p[MV_P_FRAME_W] = p[MV_P_FRAME_H] = 1;
  return p;
}

double srgbEncode(double v) { return v >= 0.0031308 ? 1.055 * std::pow(v, 1 / 2.4) - 0.055 : v * 12.92; }

TEST(BlockLayout, OffsetsFollowFromTheSizes) {
  EXPECT_EQ(MV_CUBE_FLOATS, 33 * 33 * 33 * 3);
  EXPECT_EQ(MV_MATCH_CUBE, MV_P_COUNT);
  EXPECT_EQ(MV_PALETTE_CUBE, MV_P_COUNT + MV_CUBE_FLOATS);
  EXPECT_EQ(MV_VIEW_CUBE, MV_P_COUNT + 2 * MV_CUBE_FLOATS);
  EXPECT_EQ(MV_VIEW_1D, MV_P_COUNT + 3 * MV_CUBE_FLOATS);
  EXPECT_EQ(MV_CLUT, MV_VIEW_1D + 3 * MV_VIEW_1D_MAX);
  EXPECT_EQ(MV_DATA_FLOATS, MV_CLUT + 65 * 65 * 65 * 3);
  EXPECT_EQ(MV_DATA_FLOATS * sizeof(float), 4639152u);
}

TEST(KernelSource, EmbeddedTextIsTheCompiledFile) {
  std::ifstream in(MV_SOURCE_DIR "/core/mv_kernel.h", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(std::string(kMVKernelSource, kMVKernelSourceLength), ss.str());
  EXPECT_EQ(std::strlen(kMVKernelSource), kMVKernelSourceLength);
}

TEST(Decode, DisplayEncodings) {
  auto p = blankBlock();
  struct Case {
    float mode, in;
    double out;
  } cases[] = {
      {0, 1.0f, 1.0},
      {0, 0.04045f, std::pow((0.04045 + 0.055) / 1.055, 2.4)},  // power branch at the threshold
      {0, 0.04f, 0.04 / 12.92},
      {0, -0.1f, -0.1 / 12.92},  // about -0.00774, linear segment
      {1, 0.5f, std::pow(0.5, 2.4)},
      {1, -0.5f, -std::pow(0.5, 2.4)},  // about -0.1895, sign kept
  };
  for (const Case& c : cases) {
    p[MV_P_INPUT_MODE] = c.mode;
    EXPECT_NEAR(mv_decodeChannel(p.data(), c.in), c.out, 2e-6) << "mode " << c.mode << " in " << c.in;
  }
}

TEST(Decode, LogCurveAndEncodeAreInverse) {
  // A LogC3-like curve: base, a, c, d, b, breakpoint, slope, cut (linear part below cut).
  auto p = blankBlock();
  const double base = 10, a = 5.555556, b = 0.052272, c = 0.247190, d = 0.385537, cut = 0.010591;
  const double bp = c * std::log10(a * cut + b) + d;
  const double slope = c * a / ((a * cut + b) * std::log(10.0));
  const float L[8] = {float(base), float(a), float(c), float(d), float(b), float(bp), float(slope), float(cut)};
  p[MV_P_INPUT_MODE] = 2;
  for (int i = 0; i < 8; ++i) p[MV_P_LOG + i] = L[i];
  for (double lin : {-0.01, 0.0, 0.005, 0.18, 1.0, 20.0}) {
    const float code = mv_logEncode(L, float(lin));
    const double expect = lin < cut ? (lin - cut) * slope + bp : c * std::log10(a * lin + b) + d;
    EXPECT_NEAR(code, expect, 2e-6) << lin;
    EXPECT_NEAR(mv_decodeChannel(p.data(), code), lin, 2e-5 * std::max(1.0, lin)) << lin;
  }
}

TEST(MVView, ShoulderCompressesLumaAboveSixTenths) {
  auto p = blankBlock();
  for (auto [in, out] : {std::pair{0.6, 0.6}, {1.0, 0.8}, {2.2, 0.92}, {0.3, 0.3}}) {
    const MVV3 r = mv_display(p.data(), mv_v3(float(in), float(in), float(in)), 1);
    EXPECT_NEAR(r.x, srgbEncode(out), 2e-6) << in;
    EXPECT_FLOAT_EQ(r.x, r.z);
  }
  // Without the shoulder, a grey above 1 clips.
  EXPECT_FLOAT_EQ(mv_display(p.data(), mv_v3(2.2f, 2.2f, 2.2f), 0).y, 1.0f);
}

TEST(MVView, OutOfGamutKeepsHueDirection) {
  auto p = blankBlock();
  const MVV3 c = mv_v3(1.6f, 0.5f, 0.2f);
  const double y = 0.2126 * 1.6 + 0.7152 * 0.5 + 0.0722 * 0.2;
  const double k = (1 - y) / (1.6 - y);
  const MVV3 r = mv_display(p.data(), c, 0);
  EXPECT_NEAR(r.x, 1.0, 1e-6);
  EXPECT_NEAR(r.y, srgbEncode(y + (0.5 - y) * k), 2e-6);
  EXPECT_NEAR(r.z, srgbEncode(y + (0.2 - y) * k), 2e-6);
}

TEST(Lookups, TrilinearLatticeAndLayout) {
  // A 3-point lattice holding out = (r, g, b) * (1, 2, 3) + corner tags.
  const int n = 3;
  std::vector<float> lut(n * n * n * 3);
  for (int bi = 0; bi < n; ++bi)
    for (int gi = 0; gi < n; ++gi)
      for (int ri = 0; ri < n; ++ri) {
        const int o = ((bi * n + gi) * n + ri) * 3;
        lut[o] = ri * 0.5f;
        lut[o + 1] = gi * 1.0f;
        lut[o + 2] = bi * 1.5f + ri * 0.1f;
      }
  MVV3 r = mv_lutN(lut.data(), n, mv_v3(0.25f, 0.75f, 0.5f));
  EXPECT_NEAR(r.x, 0.25, 1e-6);
  EXPECT_NEAR(r.y, 1.5, 1e-6);
  EXPECT_NEAR(r.z, 1.5 + 0.05, 1e-6);
  r = mv_lutN(lut.data(), n, mv_v3(1, 1, 1));
  EXPECT_FLOAT_EQ(r.z, lut.back());
  r = mv_lutN(lut.data(), n, mv_v3(0, 0, 0));
  EXPECT_FLOAT_EQ(r.x, lut[0]);
  // Inputs outside 0..1 (and NaN) are clamped; lattice values are not.
  r = mv_lutN(lut.data(), n, mv_v3(-3, std::numeric_limits<float>::quiet_NaN(), 7));
  EXPECT_FLOAT_EQ(r.x, 0);
  EXPECT_FLOAT_EQ(r.y, 0);
  EXPECT_FLOAT_EQ(r.z, 3.0f);

  // The 33-point layout: red fastest, blue slowest.
  std::vector<float> cube(MV_CUBE_FLOATS, 0.0f);
  cube[3] = 1;     // (1, 0, 0)
  cube[100] = 1;   // (0, 1, 0), green output
  cube[3269] = 1;  // (0, 0, 1), blue output
  EXPECT_NEAR(mv_lut(cube.data(), mv_v3(1 / 32.0f, 0, 0)).x, 1, 1e-6);
  EXPECT_NEAR(mv_lut(cube.data(), mv_v3(0, 1 / 32.0f, 0)).y, 1, 1e-6);
  EXPECT_NEAR(mv_lut(cube.data(), mv_v3(0, 0, 1 / 32.0f)).z, 1, 1e-6);
  EXPECT_NEAR(mv_lut(cube.data(), mv_v3(1 / 32.0f, 1 / 32.0f, 1 / 32.0f)).x, 0, 1e-6);
}

TEST(Lookups, OneDimensionalTable) {
  const float two[6] = {0.1f, 0.2f, 0.3f, 0.9f, 0.8f, 0.7f};
  EXPECT_NEAR(mv_lut1d(two, 2, 0, 0.25f), 0.1 + 0.8 * 0.25, 1e-6);
  EXPECT_NEAR(mv_lut1d(two, 2, 2, 0.5f), 0.5, 1e-6);
  EXPECT_FLOAT_EQ(mv_lut1d(two, 2, 1, 1.0f), 0.8f);
  EXPECT_FLOAT_EQ(mv_lut1d(two, 2, 1, 5.0f), 0.8f);
}

TEST(ViewLUT, OutputIsReexpressedAsSRGB) {
  auto p = blankBlock();
  // Log curve that is the identity above 0 (base 2, a 1, c 1, d 0, b 1 -> log2(v + 1)).
  const float L[8] = {2, 1, 1, 0, 1, 0, 1, 0};
  for (int i = 0; i < 8; ++i) p[MV_P_LUT_LOG + i] = L[i];
  for (int i = 0; i < 9; ++i) p[MV_P_LUT_MAT + i] = (i % 4 == 0) ? 1.0f : 0.0f;
  // 1D table that maps every code value to 0.5 on red, identity on green and blue.
  p[MV_P_VIEW_MODE] = 2;
  p[MV_P_VIEW_1D_N] = 2;
  const float t[6] = {0.5f, 0, 0, 0.5f, 1, 1};
  std::copy(t, t + 6, p.begin() + MV_VIEW_1D);
  const MVV3 r = mv_finalDisplay(p.data(), mv_v3(0.2f, 0.3f, 0.0f));
  EXPECT_NEAR(r.x, srgbEncode(std::pow(0.5, 2.4)), 2e-6);
  EXPECT_NEAR(r.y, srgbEncode(std::pow(std::log2(1.3), 2.4)), 2e-6);
  EXPECT_NEAR(r.z, 0.0, 1e-7);
}

TEST(OutputEncode, ClampsAndConverts) {
  auto p = blankBlock();
  MVV3 r = mv_outputEncode(p.data(), mv_v3(std::numeric_limits<float>::quiet_NaN(), -3, 7));
  EXPECT_EQ(r.x, 0.0f);
  EXPECT_EQ(r.y, 0.0f);
  EXPECT_EQ(r.z, 1.0f);
  p[MV_P_OUT_709] = 1;
  r = mv_outputEncode(p.data(), mv_v3(0.5f, 1.0f, 0.0f));
  const double lin = std::pow((0.5 + 0.055) / 1.055, 2.4);
  EXPECT_NEAR(r.x, std::pow(lin, 1 / 2.4), 2e-6);
  EXPECT_FLOAT_EQ(r.y, 1.0f);
  EXPECT_FLOAT_EQ(r.z, 0.0f);
}

// The Rec.709 re-expressions are written in closed form above their linear segments;
// they must agree with the sRGB curve and the 2.4 power taken one after the other,
// across 0..1 and on both sides of each join.
TEST(Rec709, ClosedFormsAgreeWithTheTwoPowers) {
  auto srgbDecode = [](double v) { return v >= 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92; };
  std::vector<float> inputs;
  for (int i = 0; i <= 100000; ++i) inputs.push_back(float(i) / 100000.0f);
  for (float join : {0.04045f, 0.0904738f}) {
    float v = join;
    for (int i = 0; i < 64; ++i) v = std::nextafter(v, 0.0f);
    for (int i = 0; i < 128; ++i, v = std::nextafter(v, 1.0f)) inputs.push_back(v);
  }
  double worstTo709 = 0, worstToSrgb = 0;
  for (float v : inputs) {
    worstTo709 = std::max(worstTo709, std::fabs(mv_srgbTo709(v) - std::pow(srgbDecode(v), 1 / 2.4)));
    worstToSrgb = std::max(worstToSrgb, std::fabs(mv_709ToSrgb(v) - srgbEncode(std::pow(double(v), 2.4))));
  }
  EXPECT_LT(worstTo709, 2e-7);
  EXPECT_LT(worstToSrgb, 2e-7);
}

TEST(ProcessPixel, AlphaAndFrameRows) {
  // Rec.709 in, sRGB out on an identity block: a 2x3 buffer, frame 3 rows high.
  auto p = blankBlock();
  p[MV_P_INPUT_MODE] = 1;
  p[MV_P_FRAME_W] = 2;
  p[MV_P_FRAME_H] = 3;
  std::vector<float> src(2 * 3 * 4), dst(2 * 3 * 4, -1);
  for (size_t i = 0; i < src.size(); ++i) src[i] = 0.1f * float(i % 7);
  src[3] = 5.0f;  // alpha outside 0..1 is copied as is
  src[7] = -2.0f;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) mv_processPixel(p.data(), x, y, 2, 3, 0, 0, src.data(), dst.data());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(dst[i * 4 + 3], src[i * 4 + 3]);
    const MVV3 e = mv_pixel(p.data(), mv_v3(src[i * 4], src[i * 4 + 1], src[i * 4 + 2]), 0, 0);
    EXPECT_EQ(dst[i * 4], e.x);
  }
}

TEST(PixelOrder, ReferenceViewShowsPreviewAndSkipsGrading) {
  std::vector<float> p = blankBlock();
  p.resize(MV_DATA_FLOATS + 3, 0.0f);
  p[MV_P_FRAME_W] = 100;
  p[MV_P_FRAME_H] = 50;
  p[MV_P_REF_MODE] = 3;  // reference only: every pixel shows the 1x1 preview
  p[MV_P_REF_W] = p[MV_P_REF_H] = 1;
  p[MV_REF_DATA] = 0.25f;
  p[MV_REF_DATA + 1] = 0.5f;
  p[MV_REF_DATA + 2] = 2.0f;
  p[MV_P_TEX_ON] = 1;
  p[MV_P_TEX_AMOUNT] = 1;
  const MVV3 r = mv_pixel(p.data(), mv_v3(0.9f, 0.9f, 0.9f), 49, 10);
  EXPECT_FLOAT_EQ(r.x, 0.25f);
  EXPECT_FLOAT_EQ(r.y, 0.5f);
  EXPECT_FLOAT_EQ(r.z, 1.0f);  // output encode still clamps
}

TEST(ProcessPixel, FrameRowCountsFromTheTop) {
  // The inset is positional, so it shows the row rule: on a 100x100 frame it
  // spans x 64..98 and y 2..36 counted from the top.
  std::vector<float> p = blankBlock();
  p.resize(MV_DATA_FLOATS + 3, 0.0f);
  p[MV_P_FRAME_W] = 100;
  p[MV_P_FRAME_H] = 100;
  p[MV_P_REF_MODE] = 2;
  p[MV_P_REF_W] = p[MV_P_REF_H] = 1;
  p[MV_REF_DATA] = p[MV_REF_DATA + 1] = p[MV_REF_DATA + 2] = 1.0f;
  std::vector<float> src(4, 0.0f), dst(4);
  // Buffer row 90 from the bottom is frame row 9 from the top: inside the inset.
  mv_processPixel(p.data(), 0, 0, 1, 1, 80, 90, src.data(), dst.data());
  EXPECT_FLOAT_EQ(dst[0], 1.0f);
  // Buffer row 9 from the bottom is frame row 90: below the inset, graded black.
  mv_processPixel(p.data(), 0, 0, 1, 1, 80, 9, src.data(), dst.data());
  EXPECT_FLOAT_EQ(dst[0], 0.0f);
}

TEST(Builder, DefaultBlock) {
  mv::Settings s;
  mv::CubeCache cache;
  std::vector<float> b;
  mv::buildParams(s, 0, 1080, cache, b);
  ASSERT_EQ(b.size(), size_t(MV_DATA_FLOATS));
  EXPECT_EQ(b[MV_P_TOTAL_FLOATS], float(MV_DATA_FLOATS));
  EXPECT_EQ(b[MV_P_FRAME_W], 1.0f);
  EXPECT_EQ(b[MV_P_FRAME_H], 1080.0f);
  EXPECT_EQ(b[MV_P_INPUT_MODE], 1.0f);
  EXPECT_EQ(b[MV_P_OUT_709], 1.0f);
  EXPECT_EQ(b[MV_P_AP1_TO_709], 1.70505095f);
  EXPECT_EQ(b[MV_P_709_TO_AP1 + 8], 0.869814634f);
  for (int slot = 122; slot < 128; ++slot) EXPECT_EQ(b[slot], 0.0f) << slot;
  for (int slot = 175; slot < 192; ++slot) EXPECT_EQ(b[slot], 0.0f) << slot;
  for (int f : {MV_P_KELVIN_ON, MV_P_REFINE_ON, MV_P_GRADE_ON, MV_P_PALETTE_ON, MV_P_STOCK_ON, MV_P_TEX_ON,
                MV_P_MATCH_ON, MV_P_CLUT_ON, MV_P_VIEW_MODE, MV_P_REF_MODE})
    EXPECT_EQ(b[f], 0.0f) << f;
}

}  // namespace
