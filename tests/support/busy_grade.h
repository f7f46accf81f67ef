// The busy grade the benchmarks and the export tests share: every stage of the
// pipeline on, as controls of an instance in our host and as the snapshot those
// controls gather.
#ifndef MV_TESTS_BUSY_GRADE_H
#define MV_TESTS_BUSY_GRADE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "lut/creative_lut.h"
#include "core/perceptual_match.h"
#include "pipeline/camera.h"
#include "host/presets.h"
#include "core/settings.h"
#include "runner.h"
#include "tests/support/temp_dir.h"

namespace mvbench {

// The busy grade's match: nine knots lifting the mids, zone chroma, reference data.
inline mv::PerceptualMatch busyMatch() {
  mv::PerceptualMatch m;
  const float src[9] = {0.04f, 0.15f, 0.27f, 0.38f, 0.5f, 0.61f, 0.72f, 0.84f, 0.97f};
  const float dst[9] = {0.04f, 0.17f, 0.3f, 0.42f, 0.53f, 0.63f, 0.73f, 0.85f, 0.97f};
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = src[i];
    m.dstL[i] = dst[i];
    m.refL[i] = dst[i] - 0.02f;
  }
  m.shadowAB[1] = -0.012f;
  m.midAB[0] = 0.01f;
  m.highlightAB[1] = 0.015f;
  m.midChroma = 1.1f;
  m.refAB[0] = 0.02f;
  m.refAB[1] = -0.01f;
  return m;
}

// A 33-point creative LUT with a gentle warm twist, written once per run.
inline const std::string& busyLUTPath() {
  static const TempDir dir;  // removed with the file when the program exits
  static const std::string path = [] {
    const std::string p = dir.file("busy33.cube");
    FILE* f = std::fopen(p.c_str(), "w");
    std::fprintf(f, "LUT_3D_SIZE 33\n");
    for (int b = 0; b < 33; ++b)
      for (int g = 0; g < 33; ++g)
        for (int r = 0; r < 33; ++r) {
          const double R = r / 32.0, G = g / 32.0, B = b / 32.0;
          std::fprintf(f, "%.6f %.6f %.6f\n", std::pow(R, 0.95) * 0.98 + 0.01, 0.96 * G + 0.02 * R + 0.01,
                       0.92 * B + 0.03);
        }
    std::fclose(f);
    return p;
  }();
  return path;
}

// Every stage on: Log input through the MV shoulder, white balance, refine, match,
// creative LUT, primaries, curves, vectors, a palette preset, a stock look, grain,
// halation, bloom and a film gate.
inline void setBusyGrade(mvrun::Instance& fx) {
  fx.setChoiceLabel("inputEncoding", "ARRI ALEXA - LogC3 EI 800 / AWG3");
  fx.setChoiceLabel("viewTransform", "MV SDR shoulder");
  const std::pair<const char*, double> values[] = {
      {"temperature", 4300}, {"exposure", 0.3}, {"contrast", 0.2},    {"saturation", 0.15},     {"slope", 0.1},
      {"lutAmount", 0.8},    {"gainRed", 1.05}, {"liftMaster", 0.02}, {"gammaBlue", 0.95},      {"curveLuma1", 0.23},
      {"curveRed3", 0.78},   {"hueRed", 5},     {"satBlue", -0.2},    {"stockLookAmount", 0.7}, {"grainAmount", 0.1},
      {"halation", 0.2},     {"bloom", 0.1},    {"gateRadius", 0.2}};
  for (const auto& [name, v] : values) fx.setDouble(name, v);
  fx.setRGB("midTint", 0.52, 0.5, 0.48);
  fx.setString("matchProfile", busyMatch().serialize());
  fx.setString("lutFile", busyLUTPath());
  fx.userSetChoiceLabel("palette", "WARM");
  fx.setChoiceLabel("stockLook", "2383-inspired");
  fx.setChoiceLabel("filmGate", "4-Perf 35mm - Scope 2.35");
}

// The snapshot the busy grade gathers, built here for the builder benchmarks.
inline mv::Settings busySettings() {
  mv::Settings s;
  s.input = mv::kInputLogC3;
  s.view = 1;
  s.outputRec709 = true;
  s.hasMatch = true;
  s.match = busyMatch();
  s.temperature = 4300;
  s.exposure = 0.3f;
  s.contrast = 0.2f;
  s.saturation = 0.15f;
  s.slope = 0.1f;
  s.midTint[0] = 0.52f;
  s.midTint[2] = 0.48f;
  s.gain[1] = 1.05f;
  s.lift[0] = 0.02f;
  s.gamma[3] = 0.95f;
  s.curves[0][1] = 0.23f;
  s.curves[1][3] = 0.78f;
  s.hue[0] = 5;
  s.sat[4] = -0.2f;
  const mv::PalettePreset& warm = mv::kPalettes[20];
  s.paletteOn = true;
  std::copy(warm.shadows, warm.shadows + 3, s.paletteShadows);
  std::copy(warm.mids, warm.mids + 3, s.paletteMids);
  std::copy(warm.highlights, warm.highlights + 3, s.paletteHighlights);
  s.creativeLUT = mv::creativeLUT(busyLUTPath());
  s.lutRec709 = true;
  s.lutAmount = 0.8f;
  s.stockLook = 4;
  s.stockLookAmount = 0.7f;
  s.grainAmount = 0.1f;
  s.halation = 0.2f;
  s.bloom = 0.1f;
  s.gateAspect = 2.35f;
  s.gateRadius = 0.2f;
  return s;
}

}  // namespace mvbench

#endif
