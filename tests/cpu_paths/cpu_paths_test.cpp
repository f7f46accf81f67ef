// Every vector path this processor runs against the scalar kernel, on the same
// blocks and pixels: the default grade, every input, the camera view LUTs, the busy
// grade, a randomised sweep of controls, the reference view and awkward pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/cube.h"
#include "core/perceptual_match.h"
#include "support/shot_match.h"
#include "pipeline/batch_render.h"
#include "pipeline/builder.h"
#include "pipeline/camera.h"
#include "host/presets.h"
#include "core/mv_kernel.h"
#include "core/settings.h"
#include "support/cpu_path.h"

namespace {

constexpr int kW = 96, kH = 6;

// Rows of packed RGBA: a sweep of ordinary colours, then values a host may send:
// NaN, infinities, negatives, values above 1, denormals and signed zeros.
std::vector<float> testPixels(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-0.5f, 2.5f);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float odd[] = {nan,   inf,  -inf,  -0.0f,  0.0f,     1e-40f,     -1e-40f,
                       -1.0f, 1.0f, 1e30f, -1e30f, 0.04045f, 0.0031308f, 0.5f};
  std::vector<float> px(4 * kW * kH);
  for (int i = 0; i < kW * kH; ++i) {
    float* p = &px[4 * i];
    const int kind = i % 8;
    for (int c = 0; c < 3; ++c) p[c] = kind < 5 ? unit(rng) : (kind < 7 ? wide(rng) : odd[rng() % 14]);
    p[3] = kind == 7 ? odd[rng() % 14] : unit(rng);
  }
  return px;
}

// Renders the frame's rows with one path, starting some rows left of the frame and
// with lengths that leave a partial batch.
std::vector<float> renderWith(const mv::CpuPath& path, const std::vector<float>& block, const std::vector<float>& src) {
  std::vector<float> dst(src.size(), -7.0f);
  for (int y = 0; y < kH; ++y) {
    const int x0 = y == 1 ? -3 : 0, count = kW - (y % 3);
    path.render(block.data(), &src[4 * kW * y], &dst[4 * kW * y], count, x0, float(kH - 1 - y));
  }
  return dst;
}

// Every vector path gives the scalar kernel's values bit for bit (NaN where it gives
// NaN, the sign of zero included): its powers are rounded once from double precision
// and lanes at a rounding midpoint go to the C library, so no difference is allowed.
void expectKernelValues(const std::vector<float>& block, unsigned seed, const std::string& what) {
  const std::vector<float> src = testPixels(seed);
  const std::vector<float> want = renderWith(mv::cpuPaths().back(), block, src);
  for (const mv::CpuPath& path : mv::cpuPaths()) {
    if (std::strcmp(path.name, "scalar") == 0) continue;
    const std::vector<float> got = renderWith(path, block, src);
    for (size_t i = 0; i < got.size(); ++i)
      if (!same(got[i], want[i])) {
        ADD_FAILURE() << what << ", " << path.name << ": pixel " << i / 4 << " channel " << i % 4 << " is " << got[i]
                      << ", scalar " << want[i] << " (source " << src[i / 4 * 4] << " " << src[i / 4 * 4 + 1] << " "
                      << src[i / 4 * 4 + 2] << ")";
        return;
      }
  }
}

std::vector<float> blockFor(const mv::Settings& s) {
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, kW, kH, cache, block);
  return block;
}

mv::PerceptualMatch someMatch() {
  mv::PerceptualMatch m;
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = 0.05f + 0.11f * i;
    m.dstL[i] = m.srcL[i] + (i == 0 || i == 8 ? 0.0f : 0.04f);
    m.refL[i] = m.dstL[i];
  }
  m.shadowAB[1] = -0.02f;
  m.midAB[0] = 0.02f;
  m.highlightAB[1] = 0.015f;
  m.midChroma = 1.15f;
  return m;
}

std::shared_ptr<const mv::ViewLUT> smoothLUT(int n) {
  auto lut = std::make_shared<mv::ViewLUT>();
  lut->size = n;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const float R = r / float(n - 1), G = g / float(n - 1), B = b / float(n - 1);
        lut->data.insert(lut->data.end(), {std::pow(R, 0.9f) * 0.95f + 0.02f * B, 0.9f * G + 0.05f * R + 0.02f,
                                           0.85f * B + 0.1f * G * G});
      }
  return lut;
}

TEST(CpuPaths, ScalarIsLastAndTheChosenPathFollowsTheVariable) {
  const auto& paths = mv::cpuPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_STREQ(paths.back().name, "scalar");
  EXPECT_EQ(paths.back().render, &mv::renderRowScalar);
  std::string names;
  for (const mv::CpuPath& p : paths) names += std::string(p.name) + " (" + p.maths + ") ";
  std::printf("paths this processor runs: %s\n", names.c_str());

  for (const mv::CpuPath& p : paths) {
    const ScopedCpuPath use(p.name);
    EXPECT_EQ(mv::chosenCpuPath().render, p.render) << p.name;
  }
  const ScopedCpuPath unknown("no such path");
  EXPECT_EQ(mv::chosenCpuPath().render, paths.front().render);
}

// Each input encoding under each view, with the defaults otherwise.
TEST(CpuPaths, EveryInputAndViewAgreesWithTheKernel) {
  for (const mv::InputOption& in : mv::kInputOptions)
    for (int view : {0, 1, 2})
      for (bool rec709 : {false, true}) {
        mv::Settings s;
        s.input = in.input;
        s.cineGamut = in.cine;
        s.view = view;
        s.outputRec709 = rec709;
        expectKernelValues(blockFor(s), unsigned(in.input * 7 + view),
                           std::string(in.label) + " view " + std::to_string(view));
      }
}

// The camera makers' view LUTs, as 3D lattice and as 1D table, on their log curve.
TEST(CpuPaths, ViewLUTModesAgreeWithTheKernel) {
  mv::Settings s;
  s.input = mv::kInputLogC3;
  s.view = 1;
  s.temperature = 5000;
  std::vector<float> block = blockFor(s);
  const float* logC = block.data() + MV_P_LOG;
  std::copy(logC, logC + 8, block.begin() + MV_P_LUT_LOG);
  const float ident[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(ident, ident + 9, block.begin() + MV_P_LUT_MAT);
  const auto cube = smoothLUT(MV_CUBE_N);
  std::copy(cube->data.begin(), cube->data.end(), block.begin() + MV_VIEW_CUBE);
  block[MV_P_VIEW_MODE] = 1;
  expectKernelValues(block, 11, "3D view LUT");
  block[MV_P_VIEW_MODE] = 2;
  block[MV_P_VIEW_1D_N] = 1024;
  for (int i = 0; i < 1024; ++i)
    for (int c = 0; c < 3; ++c) block[MV_VIEW_1D + 3 * i + c] = std::pow(i / 1023.0f, 1.1f + 0.1f * c);
  expectKernelValues(block, 12, "1D view LUT");
}

// Controls drawn at random, every stage on in most draws, including the match with
// its lightness window, creative LUTs of several sizes and the film gate.
TEST(CpuPaths, RandomGradesAgreeWithTheKernel) {
  std::mt19937 rng(20261216);
  auto u = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  auto coin = [&] { return (rng() & 3) != 0; };
  const std::shared_ptr<const mv::ViewLUT> luts[] = {smoothLUT(2), smoothLUT(17), smoothLUT(33), smoothLUT(65)};
  for (int draw = 0; draw < 48; ++draw) {
    mv::Settings s;
    const mv::InputOption& in = mv::kInputOptions[rng() % mv::kInputOptions.size()];
    s.input = in.input;
    s.cineGamut = in.cine;
    s.view = int(rng() % 3);
    s.outputRec709 = coin();
    s.temperature = coin() ? u(2500, 10000) : 6500;
    if (coin()) {
      s.exposure = u(-2, 2);
      s.contrast = u(-0.5f, 0.5f);
      s.saturation = u(-0.8f, 0.8f);
      s.slope = coin() ? u(-0.5f, 0.5f) : 0;
      for (int c = 0; c < 3; ++c) s.midTint[c] = u(0.4f, 0.6f), s.shadowTint[c] = u(0.4f, 0.6f);
    }
    if (coin()) s.highlightRolloff = u(0, 1), s.shadowKnee = u(0, 1);
    if (coin()) {
      s.hasMatch = true;
      s.match = coin() ? someMatch() : mvtest::shotShapedMatch();
      s.matchStrength = u(0.2f, 1.0f);
      s.protectSkin = coin();
    }
    if (coin()) {
      s.creativeLUT = luts[rng() % 4];
      s.lutRec709 = coin();
      s.lutAmount = u(0, 1);
    }
    if (coin()) {
      for (int c = 0; c < 4; ++c) s.lift[c] = u(-0.05f, 0.05f), s.gain[c] = u(0.8f, 1.2f);
      s.gamma[rng() % 4] = u(0.7f, 1.4f);
      s.curves[rng() % 4][1 + rng() % 3] = u(0.1f, 0.9f);
      s.hue[rng() % 6] = u(-40, 40);
      s.sat[rng() % 6] = u(-0.6f, 0.6f);
    }
    if (coin()) {
      s.paletteOn = true;
      s.paletteMono = (rng() % 5) == 0;
      for (int c = 0; c < 3; ++c) s.paletteMids[c] = u(0.4f, 0.6f), s.paletteHighlights[c] = u(0.4f, 0.6f);
      s.paletteAmount = u(0, 2);
    }
    if (coin()) s.stockLook = 1 + int(rng() % 5), s.stockLookAmount = u(0, 1);
    if (coin()) {
      s.grainAmount = u(0, 1);
      s.grainSize = u(0.3f, 4);
      s.grainSaturation = u(0, 1);
      s.grainSeed = int(rng() % 1000);
      s.halation = u(0, 1);
      s.halationThreshold = u(0, 1);
      s.bloom = u(0, 1);
    }
    if (coin()) {
      s.gateAspect = u(0.8f, 2.8f);
      s.gateRadius = coin() ? u(0, 1) : 0;
      s.gateTangent = u(0, 1);
      s.gateBlur = u(0, 1);
      s.gateOpacity = u(0, 1);
      s.gateGlow = u(0, 1);
      s.grainOverGate = coin();
    }
    expectKernelValues(blockFor(s), unsigned(draw), "draw " + std::to_string(draw));
  }
}

// The reference view's wipe, inset and full modes: the covered pixels are the
// kernel's own samples of the still.
TEST(CpuPaths, ReferenceViewAgreesWithTheKernel) {
  auto ref = std::make_shared<mv::AnalysisImage>();
  ref->width = 12;
  ref->height = 5;
  for (int i = 0; i < 12 * 5 * 3; ++i) ref->pixels.push_back(float((i * 37) % 101) / 100.0f);
  for (int mode : {1, 2, 3}) {
    mv::Settings s;
    s.referencePreview = ref;
    s.referenceView = mode;
    s.referenceWipe = 0.3f;
    s.exposure = 0.5f;
    expectKernelValues(blockFor(s), unsigned(100 + mode), "reference view " + std::to_string(mode));
  }
}

// The display renderer (input decode and final display, as analysis images are made)
// gives the scalar kernel's values on every path, under every input and view, alpha
// included.
TEST(CpuPaths, DisplayRowsAgreeWithTheKernel) {
  for (const mv::InputOption& in : mv::kInputOptions)
    for (int view : {0, 1, 2}) {
      mv::Settings s;
      s.input = in.input;
      s.cineGamut = in.cine;
      s.view = view;
      const std::vector<float> block = blockFor(s);
      const std::vector<float> src = testPixels(unsigned(in.input * 3 + view));
      const int count = kW * kH - 5;  // a partial batch at the end
      std::vector<float> want(src.size(), 0.25f);
      mv::displayRowScalar(block.data(), src.data(), want.data(), count);
      for (const mv::CpuPath& path : mv::cpuPaths()) {
        std::vector<float> got(src.size(), 0.25f);
        path.display(block.data(), src.data(), got.data(), count);
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_TRUE(same(got[i], want[i])) << in.label << " view " << view << ", " << path.name << " value " << i;
      }
    }
}

// The kernel's own Oklab lightness of a source colour's displayed value, as the match
// stage computes it.
float kernelLightness(const float* P, const float* c) {
  const MVV3 v = mv_finalDisplay(P, mv_decode(P, mv_v3(c[0], c[1], c[2])));
  const float r = mv_srgbDecode(mv_clamp(v.x, 0.0f, 1.0f)), g = mv_srgbDecode(mv_clamp(v.y, 0.0f, 1.0f)),
              b = mv_srgbDecode(mv_clamp(v.z, 0.0f, 1.0f));
  const float third = 1.0f / 3.0f;
  const float l = mv_pow(mv_fmax(MV_OKLAB_L_R * r + MV_OKLAB_L_G * g + MV_OKLAB_L_B * b, 0.0f), third);
  const float m = mv_pow(mv_fmax(MV_OKLAB_M_R * r + MV_OKLAB_M_G * g + MV_OKLAB_M_B * b, 0.0f), third);
  const float sh = mv_pow(mv_fmax(MV_OKLAB_S_R * r + MV_OKLAB_S_G * g + MV_OKLAB_S_B * b, 0.0f), third);
  return MV_OKLAB_LIGHT_L * l + MV_OKLAB_LIGHT_M * m - MV_OKLAB_LIGHT_S * sh;
}

// Pixels whose lightness sits exactly on an edge of the match's window, where the
// kernel leaves them alone and a power one ULP off would apply the whole match.
TEST(CpuPaths, MatchWindowEdgesAreDecidedAsTheKernelDecides) {
  mv::Settings s;
  s.hasMatch = true;
  s.match = someMatch();
  s.protectSkin = false;
  std::vector<float> block = blockFor(s);
  const float* P = block.data();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(0.05f, 0.95f);
  for (int trial = 0; trial < 200; ++trial) {
    const float c[3] = {unit(rng), unit(rng), unit(rng)};
    const float L = kernelLightness(P, c);
    block[MV_P_MATCH_BLACK] = trial % 2 ? L : 0.0f;
    block[MV_P_MATCH_WHITE] = trial % 2 ? 1.0f : L;
    std::vector<float> src(4 * 64);
    for (int i = 0; i < 64; ++i) std::copy(c, c + 3, &src[4 * i]), src[4 * i + 3] = 1;
    std::vector<float> want(src.size()), got(src.size());
    mv::renderRowScalar(P, src.data(), want.data(), 64, 0, 0);
    for (const mv::CpuPath& path : mv::cpuPaths()) {
      path.render(P, src.data(), got.data(), 64, 0, 0);
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(same(got[i], want[i])) << path.name << " colour " << c[0] << " " << c[1] << " " << c[2];
    }
  }
}

// Rendering in place gives what rendering into another buffer gives, on every path,
// including lanes the scalar kernel renders again from a copy of the source: the
// match's window edges (every fourth pixel is put exactly on the black point) and the
// pixels the reference view covers.
TEST(CpuPaths, InPlaceEqualsOutOfPlace) {
  mv::Settings withMatch;
  withMatch.hasMatch = true;
  withMatch.match = someMatch();
  withMatch.grainAmount = 0.4f;
  auto ref = std::make_shared<mv::AnalysisImage>();
  ref->width = 7;
  ref->height = 3;
  for (int i = 0; i < 7 * 3 * 3; ++i) ref->pixels.push_back(float((i * 29) % 53) / 52.0f);
  mv::Settings withReference = withMatch;
  withReference.referencePreview = ref;
  withReference.referenceView = 1;  // the wipe: covered lanes and others in one batch
  withReference.referenceWipe = 0.4f;
  const float edge[3] = {0.31f, 0.42f, 0.27f};
  for (const mv::Settings& s : {withMatch, withReference}) {
    std::vector<float> block = blockFor(s);
    block[MV_P_MATCH_BLACK] = kernelLightness(block.data(), edge);
    std::vector<float> src = testPixels(5);
    for (size_t i = 0; i < src.size(); i += 16) std::copy(edge, edge + 3, &src[i]);
    for (const mv::CpuPath& path : mv::cpuPaths()) {
      const std::vector<float> apart = renderWith(path, block, src);
      std::vector<float> inPlace = src;
      for (int y = 0; y < kH; ++y) {
        const int x0 = y == 1 ? -3 : 0, count = kW - (y % 3);
        path.render(block.data(), &inPlace[4 * kW * y], &inPlace[4 * kW * y], count, x0, float(kH - 1 - y));
      }
      for (int y = 0; y < kH; ++y)
        for (int i = 0; i < 4 * (kW - (y % 3)); ++i) {
          const size_t k = size_t(4 * kW * y + i);
          ASSERT_TRUE(same(inPlace[k], apart[k])) << path.name << " value " << k;
        }
    }
  }
}

}  // namespace
