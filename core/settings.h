// Every control value at one time, converted for the pipeline. A plain value:
// nothing in it refers back to the controls, so it outlives control changes.
#ifndef MV_CORE_SETTINGS_H
#define MV_CORE_SETTINGS_H

#include <memory>

#include "core/cube.h"
#include "core/analysis_image.h"
#include "core/perceptual_match.h"

namespace mv {

// The print looks of Settings::stockLook (1..kStockLookCount; 0 is none).
constexpr int kStockLookCount = 5;

// The colour settings (input, gamut, output encoding, view) come first, as the
// ColorConfig the analysis images of this snapshot are made under.
struct Settings : ColorConfig {
  bool hasMatch = false;
  PerceptualMatch match;
  float matchStrength = 1;
  float matchLuminance = 1;
  float matchDepth = 0;
  float matchColorDepth = 0;
  float matchRecover = 0;
  bool protectSkin = true;

  float temperature = 6500;
  float exposure = 0;
  float contrast = 0;
  float saturation = 0;
  float slope = 0;
  float highlightRolloff = 0;
  float shadowKnee = 0;
  float shadowTint[3] = {0.5f, 0.5f, 0.5f};
  float midTint[3] = {0.5f, 0.5f, 0.5f};
  float highlightTint[3] = {0.5f, 0.5f, 0.5f};

  float lift[4] = {0, 0, 0, 0};  // Master, Red, Green, Blue
  float gamma[4] = {1, 1, 1, 1};
  float gain[4] = {1, 1, 1, 1};
  float curves[4][5] = {{0, 0.25f, 0.5f, 0.75f, 1},
                        {0, 0.25f, 0.5f, 0.75f, 1},
                        {0, 0.25f, 0.5f, 0.75f, 1},
                        {0, 0.25f, 0.5f, 0.75f, 1}};  // Luma, Red, Green, Blue
  float hue[6] = {0, 0, 0, 0, 0, 0};                  // Red, Yellow, Green, Cyan, Blue, Magenta
  float sat[6] = {0, 0, 0, 0, 0, 0};

  bool paletteOn = false;
  bool paletteMono = false;
  float paletteShadows[3] = {0.5f, 0.5f, 0.5f};
  float paletteMids[3] = {0.5f, 0.5f, 0.5f};
  float paletteHighlights[3] = {0.5f, 0.5f, 0.5f};
  float paletteAmount = 1;

  std::shared_ptr<const ViewLUT> creativeLUT;
  bool lutRec709 = false;
  float lutAmount = 1;

  int stockLook = 0;  // 0 none, else a print look in menu order
  float stockLookAmount = 1;

  float grainAmount = 0;
  float grainSize = 1;
  float halation = 0;
  float halationThreshold = 0.5f;
  float bloom = 0;
  float grainSaturation = 1;
  float gateAspect = 0;
  float gateGlow = 0.5f;
  float gateOpacity = 1;
  float gateRadius = 0;
  float gateTangent = 0.5f;
  float gateBlur = 0;
  bool grainOverGate = false;
  int grainSeed = 0;

  int referenceView = 0;
  float referenceWipe = 0.5f;
  std::shared_ptr<const AnalysisImage> referencePreview;
};

}  // namespace mv

#endif
