// Match Reference: the table of methods and the engine entry that turns two analysis
// images into a fitted perceptual match.
#ifndef MV_MATCH_DRIVER_H
#define MV_MATCH_DRIVER_H

#include <array>
#include <future>
#include <string>
#include <vector>

#include "core/analysis_image.h"
#include "core/perceptual_match.h"
#include "match/method_fit.h"
#include "match/view_registration.h"

namespace mv {

// One row a method, in menu order: the menu label, the name the status text shows,
// its fit (run after the base fit; null for Auto, which chooses Shot Match or Scene
// Match and runs that method's fit), whether its press keeps the shot's own brightness
// (sets Luminance Match to 0), and the Protect Skin Tones its fit is meant for, with
// whether its own press sets it. Auto's press sets both controls as its choice's row
// says, so the same press gives the same picture whatever was pressed before. Adding a
// method: a fit with the MethodFit signature and a row here, appended so stored
// projects keep their meaning.
struct MatchMethodInfo {
  MatchMethod method;
  const char* label;
  const char* statusName;
  MethodFit fit;
  bool keepsShotLightness;
  bool protectsSkin;
  bool pressSetsSkin;
};
constexpr int kMatchMethodCount = 6;
extern const MatchMethodInfo kMatchMethods[kMatchMethodCount];

// The row of a method; values outside the table are held at its ends.
const MatchMethodInfo& matchMethodInfo(MatchMethod method);

// The name of a method as the status text shows it ("region match", "classic", ...).
const char* matchMethodName(MatchMethod method);

struct MatchOutcome {
  PerceptualMatch match;
  float exposure = 0;                       // exposure prior used, stops (reference relative to shot)
  bool aiExposure = false;                  // the learned estimate supplied exposure
  std::string description;                  // how the fit was made
  MatchMethod fitted = MatchMethod::Scene;  // the method that made the fit (Auto's choice)
};

// For the methods that register the views (Shot Match, Auto): starts finding the shot's
// features on a thread of its own, so a caller can read the reference meanwhile. Empty
// for the other methods or when no thread can start. The shot must outlive the future.
std::future<ViewFeatures> startShotFeatures(const AnalysisImage& shot, MatchMethod method);

// Estimates the exposure difference and fits the model; the outcome says which method
// made the fit (Auto's choice). shotFeatures (may be null or empty) is
// startShotFeatures(shot, method). Exceptions pass through.
MatchOutcome runMatch(const AnalysisImage& shot, const AnalysisImage& reference, MatchMethod method,
                      std::future<ViewFeatures>* shotFeatures = nullptr);

// The base fit (match/classic_fit.h), then the chosen method's own fit. Scene Match
// and Shot Match write note. Auto registers the two views (match/view_registration.h)
// and fits with Shot Match when they are one scene, else with Scene Match; fitted (may
// be null) receives the method that made the fit. A method outside the table is held at
// its ends.
PerceptualMatch fitPerceptualMatch(const AnalysisImage& shot, const AnalysisImage& reference, float exposure,
                                   MatchMethod method, std::string* note, MatchMethod* fitted = nullptr);

}  // namespace mv

#endif
