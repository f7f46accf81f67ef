// Match Reference: the engine entry that turns two analysis images into a fitted
// perceptual match, and the base fit every method shares.
#ifndef MV_MATCH_DRIVER_H
#define MV_MATCH_DRIVER_H

#include <array>
#include <string>
#include <vector>

#include "core/analysis_image.h"
#include "core/perceptual_match.h"
#include "match/shot_fit.h"

namespace mv {

// Values equal the index of the matchMethod choice; new methods are appended so that
// stored projects keep their meaning.
enum class MatchMethod { Region = 0, Classic = 1, Distribution = 2, Scene = 3, Shot = 4, Auto = 5 };

// One row a method, in menu order: the menu label, the name the status text shows and
// whether its press keeps the shot's own brightness (sets Luminance Match to 0).
struct MatchMethodInfo {
  MatchMethod method;
  const char* label;
  const char* statusName;
  bool keepsShotLightness;
};
constexpr int kMatchMethodCount = 6;
extern const MatchMethodInfo kMatchMethods[kMatchMethodCount];

// The row of a method; values outside the table are held at its ends.
const MatchMethodInfo& matchMethodInfo(MatchMethod method);

// The name of a method as the status text shows it ("region match", "classic", ...).
const char* matchMethodName(MatchMethod method);

struct MatchOutcome {
  PerceptualMatch match;
  float exposure = 0;       // exposure prior used, stops (reference relative to shot)
  bool aiExposure = false;  // the learned estimate supplied exposure
  std::string description;  // how the fit was made
  MatchMethod fitted = MatchMethod::Scene;  // the method that made the fit (Auto's choice)
};

// An Oklab (L, a, b) sample of an analysis image.
using LabSample = std::array<float, 3>;

// Oklab samples of an image: every k-th pixel in storage order, k = max(1, pixel
// count / 40000); pixels with a non-finite channel are skipped, the others clamped to
// 0..1.
std::vector<LabSample> labSamples(const AnalysisImage& image);

// Lightness at the nine knot levels (0.5 %, 10 %, 25 %, 40 %, 50 %, 60 %, 75 %, 90 %,
// 99.5 %); the levels themselves when there are no samples.
std::array<float, 9> lightnessQuantiles(const std::vector<LabSample>& samples);

// Estimates the exposure difference and fits the model; the outcome says which method
// made the fit (Auto's choice). Exceptions pass through.
MatchOutcome runMatch(const AnalysisImage& shot, const AnalysisImage& reference, MatchMethod method);

// The shared base fit (lightness quantiles, locked tone curve biased by the exposure
// prior, three-zone chroma transfer), then the chosen method's own work. Scene Match
// and Shot Match write note. Auto looks for the two pictures' overlap and fits with
// Shot Match where it finds one, else with Scene Match; fitted (may be null) receives
// the method that made the fit.
PerceptualMatch fitPerceptualMatch(const AnalysisImage& shot, const AnalysisImage& reference, float exposure,
                                   MatchMethod method, std::string* note, MatchMethod* fitted = nullptr);

}  // namespace mv

#endif
