// Camera makers' view LUTs through the real bundle: synthetic LUT files that encode
// a known transform are placed where MV_LUT_DIR points, and a Log input rendered
// with the manufacturer-LUT view must come out as that transform of its code values.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "pipeline/builder.h"
#include "pipeline/camera.h"
#include "core/mv_kernel.h"
#include "runner.h"
#include "support/temp_dir.h"
#include "support/view_lut_files.h"

namespace {

std::string lutDir() {
  // Removed with its files when the program exits.
  static const TempDir dir;
  return dir.path();
}

class ViewLUTs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    writeViewLUT3D(lutDir(), "ARRI_LogC3-to-Gamma24_Rec709_D65-v1_33.cube");
    writeViewLUT3D(lutDir(), "SL3SG3Ctos709.cube");
    writeViewLUT1D(lutDir(), "Resolve10RLFtoRG3V3FR.cube", 1024);
    // No LogC4 file: that camera falls back to the MV view.
    setenv("MV_LUT_DIR", lutDir().c_str(), 1);
    plugin_ = new mvrun::Plugin();
  }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
  }
  void SetUp() override {
    fx_ = plugin_->createInstance();
    src_.fill(0, 0, 0, 1);
    for (int x = 0; x < 4; ++x) {
      float* p = src_.pixel(x, 0);
      p[0] = 0.25f + 0.1f * x;
      p[1] = 0.55f - 0.05f * x;
      p[2] = 0.4f + 0.08f * x;
    }
    fx_->setImage("Source", &src_);
    fx_->setImage("Output", &dst_);
  }
  void render() { ASSERT_EQ(fx_->render(mvrun::RenderArgs::full(kBounds)), kOfxStatOK); }

  static constexpr OfxRectI kBounds{0, 0, 4, 1};
  static mvrun::Plugin* plugin_;
  std::unique_ptr<mvrun::Instance> fx_;
  mvrun::Image src_{kBounds}, dst_{kBounds};
};
mvrun::Plugin* ViewLUTs::plugin_ = nullptr;

TEST_F(ViewLUTs, ThreeDimensionalLUTReproducesItsTransform) {
  // Rec.709 output: the LUT's Rec.709 code values come out as they are. The LUT
  // receives the camera's own code values back, so the whole path is the LUT.
  for (const char* input : {"ARRI ALEXA - LogC3 EI 800 / AWG3", "Sony FX3 / FX30 / FX6 - S-Log3 / S-Gamut3.Cine"}) {
    SCOPED_TRACE(input);
    fx_->setChoiceLabel("inputEncoding", input);
    render();
    for (int x = 0; x < 4; ++x) {
      const float* s = src_.pixel(x, 0);
      const double v[3] = {s[0], s[1], s[2]};
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(dst_.pixel(x, 0)[c], viewLUTTransform(c, v), 2e-4) << x << " " << c;
    }
  }
  // VENICE footage has its own S-Gamut3.Cine matrix, while the Sony LUT expects the
  // generic S-Gamut3.Cine: its code values reach the LUT re-expressed in that gamut.
  fx_->setChoiceLabel("inputEncoding", "Sony VENICE - S-Log3 / S-Gamut3.Cine");
  render();
  const mv::Mat3 toLUT = mv::multiply(mv::viewLUTMatrix(4, true), mv::inputMatrix(4, true));
  const mv::LogCurve& slog3 = mv::logCurveFor(4);
  for (int x = 0; x < 4; ++x) {
    const float* s = src_.pixel(x, 0);
    double lin[3], v[3];
    for (int c = 0; c < 3; ++c) lin[c] = mv::logDecode(slog3, s[c]);
    for (int c = 0; c < 3; ++c)  // the lattice lookup clamps its input to 0..1
      v[c] = std::clamp(
          mv::logEncode(slog3, toLUT[c * 3] * lin[0] + toLUT[c * 3 + 1] * lin[1] + toLUT[c * 3 + 2] * lin[2]), 0.0,
          1.0);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(dst_.pixel(x, 0)[c], viewLUTTransform(c, v), 2e-4) << x << " " << c;
  }

  // sRGB output: the same light, expressed as sRGB code values.
  fx_->setChoiceLabel("inputEncoding", "ARRI ALEXA - LogC3 EI 800 / AWG3");
  fx_->setChoice("outputEncoding", 0);
  render();
  const float* s = src_.pixel(1, 0);
  const double v[3] = {s[0], s[1], s[2]};
  for (int c = 0; c < 3; ++c) {
    const double lin = std::pow(viewLUTTransform(c, v), 2.4);
    const double srgb = lin >= 0.0031308 ? 1.055 * std::pow(lin, 1 / 2.4) - 0.055 : 12.92 * lin;
    EXPECT_NEAR(dst_.pixel(1, 0)[c], srgb, 2e-4);
  }
}

TEST_F(ViewLUTs, OneDimensionalLUTWorksTheSameWay) {
  fx_->setChoiceLabel("inputEncoding", "RED - Log Film (Rec.709 primaries assumed)");
  render();
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(dst_.pixel(x, 0)[c], 0.1 + 0.8 * src_.pixel(x, 0)[c], 2e-4);
}

TEST_F(ViewLUTs, MissingLUTFallsBackToTheMVViewWithTheShoulder) {
  fx_->setChoiceLabel("inputEncoding", "ARRI ALEXA - LogC4 / AWG4");
  render();
  mv::Settings s;
  s.input = 3;
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, 4, 1, cache, block);
  ASSERT_EQ(block[MV_P_VIEW_MODE], 0.0f);
  ASSERT_EQ(block[MV_P_VIEW_TONE], 1.0f);
  for (int x = 0; x < 4; ++x) {
    const float* p = src_.pixel(x, 0);
    const MVV3 e = mv_pixel(block.data(), mv_v3(p[0], p[1], p[2]), float(x), 0.0f);
    EXPECT_EQ(dst_.pixel(x, 0)[0], e.x);
    EXPECT_EQ(dst_.pixel(x, 0)[2], e.z);
  }
  // Choosing the MV shoulder by hand for a camera that has a LUT gives the same view.
  fx_->setChoiceLabel("inputEncoding", "ARRI ALEXA - LogC3 EI 800 / AWG3");
  fx_->setChoice("viewTransform", 1);
  render();
  s.input = 2;
  s.view = 1;
  mv::buildParams(s, 4, 1, cache, block);
  ASSERT_EQ(block[MV_P_VIEW_MODE], 0.0f);
  const float* p = src_.pixel(2, 0);
  EXPECT_EQ(dst_.pixel(2, 0)[1], mv_pixel(block.data(), mv_v3(p[0], p[1], p[2]), 2.0f, 0.0f).y);
}

}  // namespace
