// Each stage of the vector render against the scalar kernel's function of the same
// stage, once for every instruction set Highway compiles this test for and the
// processor runs: bit for bit (NaN where the kernel gives NaN) on a table of controls
// and pixels that reaches each stage's branches, with NaN, infinities, negatives,
// denormals and values far outside 0..1 among the pixels. The full-pipeline test
// beside this one can miss a stage whose difference a later stage clamps away; here
// every stage's own output is compared. An instruction set without a vector path
// (the render runs the scalar kernel there) is reported as skipped.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further instruction set, so the
// path has to resolve from the include directories and must be changed if this file moves.
#define HWY_TARGET_INCLUDE "tests/cpu_paths/stages_test.cpp"
#include "pipeline/batch_stages.h"  // the render's instruction sets, before foreach_target
#include "hwy/foreach_target.h"     // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"

#ifndef MV_STAGES_TEST_DECLARED
#define MV_STAGES_TEST_DECLARED
namespace mvtest {
// The body is compiled once, under HWY_ONCE at the end, while each instruction set's pass needs
// the name earlier. The guard keeps the declaration to one across the repeated inclusions.
void expectStagesMatchTheKernel(int64_t target);
}
#endif

// Compiled once per instruction set, so that Highway's dispatch runs one test per set.
HWY_BEFORE_NAMESPACE();
namespace mvtest {
namespace HWY_NAMESPACE {
// HWY_TARGET is a constant of the current pass. Handing it over as an argument lets one shared
// body ask for the runner of exactly this instruction set.
void StagesMatchTheKernel() { expectStagesMatchTheKernel(HWY_TARGET); }
}  // namespace HWY_NAMESPACE
}  // namespace mvtest
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/mv_kernel.h"
#include "core/settings.h"
#include "pipeline/builder.h"
#include "pipeline/camera.h"
#include "support/cpu_path.h"

namespace mvtest {
namespace {

using mv::BatchStage;

// The frame the texture stage's positions lie in; the pixel table runs through it
// row after row.
constexpr int kW = 64, kH = 24;

// Every combination of channel values at and beside each segment boundary of the
// stages (the sRGB and Rec.709 joins, the pivot, the tints' and the view shoulder's
// knees, the lattices' ends), with NaN, infinities, denormals, signed zeros and values
// far outside 0..1; then ordinary colours at random, in and a little outside 0..1.
std::vector<float> stagePixels() {
  // 30 values per channel give 30 x 30 x 30 = 27000 pixels, and the random ones below bring the
  // total to 33000. The 1e-40 entries lie below the smallest normal float, about 1.18e-38, so a
  // path that flushes denormals to zero can show up.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float v[] = {nan,    inf,        -inf,   -1e30f,   -2.0f,   -0.5f,      -1e-40f, -0.0f, 0.0f,  1e-40f,
                     0.001f, 0.0031308f, 0.004f, 0.04045f, 0.0405f, 0.0904738f, 0.13f,   0.18f, 0.3f,  0.46f,
                     0.5f,   0.6f,       0.75f,  0.86f,    0.97f,   1.0f,       1.0001f, 1.7f,  16.0f, 1e30f};
  std::vector<float> px;
  // Blue changes fastest, so neighbouring pixels often fall on different sides of a branch. The
  // lanes of one vector then need different results, which a run of equal pixels would not test.
  for (float r : v)
    for (float g : v)
      for (float b : v) px.insert(px.end(), {r, g, b});
  // The fixed seed gives the same pixels on every run with the same standard library, so a pixel
  // index from a failure message can be looked up again.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-0.3f, 1.6f);
  for (int i = 0; i < 6000; ++i) {
    // Indices divisible by 3 draw from the wide range, which makes 2000 of the 6000 random pixels,
    // and the other 4000 stay within 0..1.
    auto& d = i % 3 ? unit : wide;
    // A braced list is evaluated from left to right, so the three draws become red, green and blue
    // in that order.
    px.insert(px.end(), {d(rng), d(rng), d(rng)});
  }
  return px;
}

// A smooth colour warp with outputs a little outside 0..1, for every lattice.
void fillLattice(std::vector<float>& P, int offset, int n) {
  // Red runs fastest and blue slowest. n must be at least 2, because the coordinates are divided
  // by n - 1.
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const float R = r / float(n - 1), G = g / float(n - 1), B = b / float(n - 1);
        // Three floats per point: with n = 2, the point r = 1, g = 0, b = 1 starts at ((1 x 2 + 0)
        // x 2 + 1) x 3 = 15 floats past the offset.
        float* o = &P[offset + ((size_t(b) * n + g) * n + r) * 3];
        // Red spans -0.04 to 1.11 and blue -0.03 to 1.04, while green stays within 0..1. Each
        // output also takes a little from another channel, so exchanged axes change the result.
        o[0] = std::pow(R, 0.8f) * 1.1f - 0.04f + 0.05f * B;
        o[1] = 0.9f * G + 0.1f * R * B;
        o[2] = 1.05f * B * B - 0.03f + 0.02f * G;
      }
}

// Writes eight consecutive floats from index at. The block must already be large enough, since the
// copy does not grow it.
void setLog(std::vector<float>& P, int at, const mv::LogCurve& curve) {
  const std::array<float, 8> f = mv::logCurveFloats(curve);
  std::copy(f.begin(), f.end(), P.begin() + at);
}

// Overwrites as many consecutive slots as there are values and leaves the rest alone. A long list
// therefore runs on into the parameters that follow the named one, and the cases depend on the
// order of the indices in the block.
void set(std::vector<float>& P, int at, std::initializer_list<float> values) {
  std::copy(values.begin(), values.end(), P.begin() + at);
}

// The block every case starts from: the builder's for a warm white balance (its
// matrices), every lattice filled, a 1D view table of 4096 entries.
std::vector<float> baseBlock() {
  mv::Settings s;
  // The white balance case changes no controls, so the matrix it compares is the one this
  // temperature produces.
  s.temperature = 3200;
  mv::CubeCache cache;
  std::vector<float> P;
  // This has to come first: P is empty until the builder fills it, and everything below writes
  // into it by index.
  mv::buildParams(s, kW, kH, cache, P);
  fillLattice(P, MV_MATCH_CUBE, MV_CUBE_N);
  fillLattice(P, MV_PALETTE_CUBE, MV_CUBE_N);
  fillLattice(P, MV_VIEW_CUBE, MV_CUBE_N);
  // Filled once at the largest size. Cases that choose fewer points do not refill it, which does
  // no harm, since the vector path and the kernel read the same block.
  fillLattice(P, MV_CLUT, MV_CLUT_MAX_N);
  // The exponents are 0.9, 1.0 and 1.1 for the three channels, so a lookup that takes the wrong
  // channel gives a different value.
  for (int i = 0; i < MV_VIEW_1D_MAX; ++i)
    for (int c = 0; c < 3; ++c) P[MV_VIEW_1D + 3 * i + c] = std::pow(i / float(MV_VIEW_1D_MAX - 1), 0.9f + 0.1f * c);
  P[MV_P_VIEW_1D_N] = MV_VIEW_1D_MAX;
  setLog(P, MV_P_LOG, mv::kLogC3);
  setLog(P, MV_P_LUT_LOG, mv::kLogC3);
  set(P, MV_P_LUT_MAT, {0.9f, 0.08f, 0.02f, 0.05f, 0.93f, 0.02f, 0.01f, 0.1f, 0.89f});
  set(P, MV_P_GAIN, {1, 1, 1});
  set(P, MV_P_GAMMA, {1, 1, 1});
  // Four curves of five points, each rising evenly from 0 to 1. The grade case with curves
  // replaces the first two with one list of ten values and the fourth at + 15, and so leaves the
  // third straight.
  for (int c = 0; c < 4; ++c) set(P, MV_P_CURVES + 5 * c, {0, 0.25f, 0.5f, 0.75f, 1});
  P[MV_P_STOCK_SAT] = 1;
  P[MV_P_TEX_SIZE] = 1;
  return P;
}

// One stage with one setting of its controls. The function edits a fresh base block, so it only
// needs to name what differs from that block, and the text identifies the case in failure
// messages.
struct StageCase {
  BatchStage stage;
  const char* what;
  std::function<void(std::vector<float>&)> controls;
};

// Built on the first call and shared by the runs for all instruction sets. No case relies on an
// earlier one. A stage added to the render needs entries here as well as a branch in kernelStage.
const std::vector<StageCase>& stageCases() {
  using P = std::vector<float>;
  static const std::vector<StageCase> cases = {
      {BatchStage::kDecode, "sRGB", [](P& p) { p[MV_P_INPUT_MODE] = 0; }},
      {BatchStage::kDecode, "gamma 2.4", [](P& p) { p[MV_P_INPUT_MODE] = 1; }},
      {BatchStage::kDecode, "LogC3 (base 10)", [](P& p) { p[MV_P_INPUT_MODE] = 2; }},
      {BatchStage::kDecode, "LogC4 (base 2)", [](P& p) { p[MV_P_INPUT_MODE] = 2, setLog(p, MV_P_LOG, mv::kLogC4); }},
      {BatchStage::kDecode, "BMD Film (base e)", [](P& p) { p[MV_P_INPUT_MODE] = 2, setLog(p, MV_P_LOG, mv::kBMD5); }},
      {BatchStage::kWhiteBalance, "3200 K", [](P&) {}},
      {BatchStage::kRefine, "exposure, contrast, saturation; slope 1 takes no power",
       [](P& p) {
         set(p, MV_P_EXPOSURE, {0.7f, 0.3f, 0.2f, 0.0f});
       }},
      {BatchStage::kRefine, "steeper slope and tints",
       [](P& p) {
         set(p, MV_P_EXPOSURE, {-1.3f, -0.2f, -0.6f, 0.6f});
         set(p, MV_P_TINTS, {0.02f, -0.01f, 0.03f, -0.04f, 0.05f, 0.01f, 0.06f, 0.0f, -0.05f});
       }},
      {BatchStage::kRefine, "flatter slope, saturation doubled",
       [](P& p) {
         set(p, MV_P_EXPOSURE, {0.0f, 0.0f, 1.0f, -0.8f});
       }},
      {BatchStage::kToneResponse, "shoulder",
       [](P& p) {
         set(p, MV_P_SHOULDER, {1, 0});
       }},
      {BatchStage::kToneResponse, "shoulder and toe",
       [](P& p) {
         set(p, MV_P_SHOULDER, {0.3f, 0.8f});
       }},
      {BatchStage::kToneResponse, "controls held to 0..1",
       [](P& p) {
         set(p, MV_P_SHOULDER, {5, -1});
       }},
      {BatchStage::kFinalDisplay, "MV view",
       [](P& p) {
         set(p, MV_P_VIEW_MODE, {0, 0});
       }},
      {BatchStage::kFinalDisplay, "MV view with its shoulder",
       [](P& p) {
         set(p, MV_P_VIEW_MODE, {0, 1});
       }},
      {BatchStage::kFinalDisplay, "3D view LUT on LogC3", [](P& p) { p[MV_P_VIEW_MODE] = 1; }},
      {BatchStage::kFinalDisplay, "1D view LUT of 4096", [](P& p) { p[MV_P_VIEW_MODE] = 2; }},
      {BatchStage::kFinalDisplay, "1D view LUT of 2 on LogC4",
       [](P& p) { p[MV_P_VIEW_MODE] = 2, p[MV_P_VIEW_1D_N] = 2, setLog(p, MV_P_LUT_LOG, mv::kLogC4); }},
      {BatchStage::kMatch, "whole range, skin held",
       [](P& p) {
         set(p, MV_P_MATCH_BLACK, {0, 1, 1, 1});
       }},
      {BatchStage::kMatch, "narrow window, half strength",
       [](P& p) {
         set(p, MV_P_MATCH_BLACK, {0.3f, 0.7f, 0.5f, 0});
       }},
      {BatchStage::kMatch, "strength held at 1, half skin",
       [](P& p) {
         set(p, MV_P_MATCH_BLACK, {0, 1, 2.5f, 0.5f});
       }},
      {BatchStage::kMatch, "strength 0",
       [](P& p) {
         set(p, MV_P_MATCH_BLACK, {0, 1, 0, 0});
       }},
      {BatchStage::kCreativeLUT, "2 points",
       [](P& p) {
         set(p, MV_P_CLUT_N, {2, 0, 1});
       }},
      {BatchStage::kCreativeLUT, "17 points, Rec.709, half",
       [](P& p) {
         set(p, MV_P_CLUT_N, {17, 1, 0.5f});
       }},
      {BatchStage::kCreativeLUT, "65 points, amount held at 1",
       [](P& p) {
         set(p, MV_P_CLUT_N, {65, 0, 3});
       }},
      {BatchStage::kCreativeLUT, "size held at 65, Rec.709",
       [](P& p) {
         set(p, MV_P_CLUT_N, {100, 1, 0.8f});
       }},
      {BatchStage::kCreativeLUT, "size 1 leaves the colour",
       [](P& p) {
         set(p, MV_P_CLUT_N, {1, 0, 1});
       }},
      {BatchStage::kCreativeLUT, "size NaN leaves the colour",
       [](P& p) {
         set(p, MV_P_CLUT_N, {std::numeric_limits<float>::quiet_NaN(), 0, 1});
       }},
      {BatchStage::kGrade, "defaults", [](P&) {}},
      {BatchStage::kGrade, "primaries, curves and vectors",
       [](P& p) {
         set(p, MV_P_LIFT, {0.05f, -0.02f, 0.1f, 1.3f, 0.8f, 1.0f, 1.2f, 0.9f, 1.05f});
         set(p, MV_P_CURVES, {0, 0.3f, 0.55f, 0.8f, 1, 0.02f, 0.22f, 0.5f, 0.78f, 0.97f});
         set(p, MV_P_CURVES + 15, {0.05f, 0.3f, 0.5f, 0.7f, 0.9f});
         set(p, MV_P_HUE, {15, -10, 20, 0, -25, 40, 0.3f, -0.2f, 0.1f, 0.5f, -0.4f, 0.2f});
       }},
      {BatchStage::kGrade, "gamma at its floor, saturation held",
       [](P& p) {
         set(p, MV_P_GAMMA, {0, -2, 0.5f});
         set(p, MV_P_HSAT, {5, 5, 5, -1, -1, 5});
       }},
      {BatchStage::kPalette, "one pass, partly",
       [](P& p) {
         set(p, MV_P_PALETTE_MONO, {0, 0, 0.6f});
       }},
      {BatchStage::kPalette, "into the second pass",
       [](P& p) {
         set(p, MV_P_PALETTE_MONO, {0, 0, 1.7f});
       }},
      {BatchStage::kPalette, "mono, held at two passes",
       [](P& p) {
         set(p, MV_P_PALETTE_MONO, {1, 0, 3});
       }},
      {BatchStage::kPalette, "neutral mono",
       [](P& p) {
         set(p, MV_P_PALETTE_MONO, {1, 1, 0.5f});
       }},
      {BatchStage::kPalette, "neutral, above 1",
       [](P& p) {
         set(p, MV_P_PALETTE_MONO, {0, 1, 1.5f});
       }},
      {BatchStage::kPalette, "amount held at 0",
       [](P& p) {
         set(p, MV_P_PALETTE_MONO, {0, 0, -1});
       }},
      {BatchStage::kStockLook, "contrast, saturation and tint",
       [](P& p) {
         set(p, MV_P_STOCK_CONTRAST, {0.25f, 1.04f, 0.016f, 0.002f, -0.014f, 0, 0.7f});
       }},
      {BatchStage::kStockLook, "mono",
       [](P& p) {
         set(p, MV_P_STOCK_CONTRAST, {0.4f, 0, 0.05f, 0.05f, 0.05f, 1, 1});
       }},
      {BatchStage::kStockLook, "flattened, amount held at 1",
       [](P& p) {
         set(p, MV_P_STOCK_CONTRAST, {-0.5f, 2, 0.2f, 0.2f, -0.3f, 0, 5});
       }},
      {BatchStage::kTexture, "grain, halation and bloom without a gate",
       [](P& p) {
         set(p, MV_P_TEX_AMOUNT, {0.6f, 1.5f, 0.5f, 0.3f, 0.4f, 0.5f, 0});
         // The seed is set apart from the list above. Texture cases that do not set it keep the
         // value the builder wrote.
         p[MV_P_TEX_SEED] = 42;
       }},
      {BatchStage::kTexture, "fine grain, threshold at its floor",
       [](P& p) {
         set(p, MV_P_TEX_AMOUNT, {1, 0.3f, 0.2f, 1, 0, 1, 0});
         p[MV_P_TEX_SEED] = 7;
       }},
      {BatchStage::kTexture, "coarse grain",
       [](P& p) {
         set(p, MV_P_TEX_AMOUNT, {0.8f, 8, 0, 0, 0, 0.3f, 0});
       }},
      {BatchStage::kTexture, "rounded gate wider than the frame, grain over it",
       [](P& p) {
         set(p, MV_P_TEX_AMOUNT, {0.5f, 1, 0.4f, 0.3f, 0.3f, 0.5f, 3.2f, 0.8f, 0.7f, 0.5f, 0.3f, 0.5f, 1});
       }},
      {BatchStage::kTexture, "square corners on a narrow gate",
       [](P& p) {
         set(p, MV_P_TEX_AMOUNT, {0.5f, 1, 0.4f, 0.3f, 0.3f, 0.5f, 1.0f, 0.2f, 0.5f, 0, 0.9f, 0, 0});
       }},
      {BatchStage::kTexture, "squircle corners",
       [](P& p) {
         set(p, MV_P_TEX_AMOUNT, {0.2f, 2, 0.6f, 0.1f, 0.6f, 1, 1.5f, 0, 1, 1, 0.9f, 1, 0});
       }},
      {BatchStage::kOutputEncode, "sRGB", [](P& p) { p[MV_P_OUT_709] = 0; }},
      {BatchStage::kOutputEncode, "Rec.709", [](P& p) { p[MV_P_OUT_709] = 1; }},
  };
  return cases;
}

// The reference side of the comparison: one pixel through the scalar function for the stage. Only
// the texture stage uses the position fx, fy.
MVV3 kernelStage(BatchStage stage, const float* P, MVV3 c, float fx, float fy) {
  switch (stage) {
    case BatchStage::kDecode:
      return mv_decode(P, c);
    case BatchStage::kWhiteBalance:
      // White balance is a plain matrix product with the matrix held in the block.
      return mv_mat(P + MV_P_KELVIN_MAT, c);
    case BatchStage::kRefine:
      return mv_refine(P, c);
    case BatchStage::kToneResponse:
      return mv_toneResponse(P, c);
    case BatchStage::kFinalDisplay:
      return mv_finalDisplay(P, c);
    case BatchStage::kMatch:
      return mv_applyMatch(P, c);
    case BatchStage::kCreativeLUT:
      return mv_creativeLUT(P, c);
    case BatchStage::kGrade:
      return mv_grade(P, c);
    case BatchStage::kPalette:
      return mv_palette(P, c);
    case BatchStage::kStockLook:
      return mv_stockLook(P, c);
    case BatchStage::kTexture:
      return mv_texture(P, c, fx, fy);
    case BatchStage::kOutputEncode:
      return mv_outputEncode(P, c);
  }
  // Reached only by a stage without a branch above. The expected value is then the unchanged
  // input.
  return c;
}

}  // namespace

// Runs every case over the whole pixel table, first through the vector runner in batches and then
// pixel by pixel against the kernel. The skip and the fatal assertions return from this function,
// so the first difference ends the test for this instruction set.
void expectStagesMatchTheKernel(int64_t target) {
  const mv::BatchStageRunner run = mv::batchStageRunner(target);
  if (!run) GTEST_SKIP() << hwy::TargetName(target) << " has no vector path: the render runs the scalar kernel there";
  const std::vector<float> src = stagePixels();
  const int pixels = int(src.size() / 3);
  for (const StageCase& k : stageCases()) {
    // A new block for each case keeps one case's controls from leaking into the next.
    std::vector<float> P = baseBlock();
    k.controls(P);
    std::vector<float> got(src.size());
    // Starts at -1, which is neither of the two accepted flags, so a pixel whose flag the runner
    // never writes fails the check below instead of passing as finished.
    std::vector<float> handed(size_t(pixels), -1.0f);
    for (int at = 0; at < pixels; at += kW) {
      // A batch is one frame row of 64 pixels. The 33000 pixels make 515 full rows and a last one
      // of 40, so a short count is covered too.
      const int count = std::min(kW, pixels - at);
      // Each batch starts at column 0, and the row wraps at the frame height: at = 1600 is row 25,
      // which becomes row 1.
      run(k.stage, P.data(), &src[3 * size_t(at)], &got[3 * size_t(at)], &handed[size_t(at)], count, 0,
          float(at / kW % kH));
    }
    for (int i = 0; i < pixels; ++i) {
      // Only the match hands pixels to the kernel, and only those it decides itself.
      if (handed[size_t(i)] != 0.0f) {
        // A flag of 1 is accepted from the match stage alone. Such a pixel has no vector result to
        // compare, so it is passed over.
        ASSERT_TRUE(k.stage == BatchStage::kMatch && handed[size_t(i)] == 1.0f)
            << k.what << ": pixel " << i << " handed to the kernel";
        continue;
      }
      const float* s = &src[3 * size_t(i)];
      const float* g = &got[3 * size_t(i)];
      // The position must agree with the one the batch was given, or the texture stage would
      // differ for no fault of its own: pixel 1605 is column 5 of row 25, wrapped to row 1, as in
      // its batch.
      const MVV3 w = kernelStage(k.stage, P.data(), mv_v3(s[0], s[1], s[2]), float(i % kW), float(i / kW % kH));
      const float want[3] = {w.x, w.y, w.z};
      for (int c = 0; c < 3; ++c)
        ASSERT_TRUE(same(g[c], want[c])) << hwy::TargetName(target) << ", " << k.what << ": pixel " << i << " (" << s[0]
                                         << " " << s[1] << " " << s[2] << ") channel " << c << " is " << g[c]
                                         << ", the kernel's " << want[c];
    }
  }
}

HWY_BEFORE_TEST(BatchStages);
// Registers one test per instruction set the processor supports. The name must be that of the
// function defined in the per-set namespace above, and the line must stay in the namespace
// enclosing it.
HWY_EXPORT_AND_TEST_P(BatchStages, StagesMatchTheKernel);

}  // namespace mvtest
#endif  // HWY_ONCE
