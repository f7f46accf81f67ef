/*
 * Fits the look of a reference onto a shot. The registration of the two views, for the methods
 * that use it, starts on a thread of its own, while the calling thread settles the exposure prior
 * and then makes the base fit. fitWith joins the two paths: it waits for the registration, picks
 * the table row whose fit is to run, and lets that fit refine the base model in place. The
 * exposure has to be final before fitWith is entered, because the base fit reads it.
 */
#include "match/match_driver.h"

#include <future>
#include <system_error>
#include <vector>

#include "core/menu_index.h"
#include "match/classic_fit.h"
#include "match/distribution_fit.h"
#include "match/exposure_prior.h"
#include "match/region_fit.h"
#include "match/scene_fit.h"
#include "match/shot_fit.h"

namespace mv {

// A row's position must equal its enum value, since the lookup below indexes with that value.
// Auto's null fit is never called: fitWith swaps in the Shot or Scene row first.
const MatchMethodInfo kMatchMethods[kMatchMethodCount] = {
    {MatchMethod::Region, "Region Match", "region match", fitRegionMethod, false, true, false},
    {MatchMethod::Classic, "Classic (iPad app)", "classic", fitClassic, false, true, false},
    {MatchMethod::Distribution, "Distribution Match", "distribution match", fitDistributionMethod, false, true, false},
    {MatchMethod::Scene, "Scene Match (recommended)", "scene match", fitSceneMethod, true, true, false},
    {MatchMethod::Shot, "Shot Match (same scene)", "shot match", fitShotMethod, false, false, true},
    {MatchMethod::Auto, "Auto (same scene or look)", "auto", nullptr, false, true, true},
};

const MatchMethodInfo& matchMethodInfo(MatchMethod method) {
  return kMatchMethods[clampMenuIndex(static_cast<int>(method), kMatchMethodCount)];
}

const char* matchMethodName(MatchMethod method) { return matchMethodInfo(method).statusName; }

namespace {

// Shot Match and Auto register the two views. Registration needs neither the exposure
// prior nor the base fit, so it runs beside them on a thread of its own where one can
// start; pending is then valid, else the fit registers the views itself.
bool registers(MatchMethod method) {
  // Tests the row's method, not the argument, so a value past the table, held to the last row,
  // counts as Auto here as it does in fitWith.
  const MatchMethod m = matchMethodInfo(method).method;
  return m == MatchMethod::Shot || m == MatchMethod::Auto;
}

// The registration, with the shot's features when a caller has started finding them.
ViewRegistration registerWith(const AnalysisImage& shot, const AnalysisImage& reference,
                              std::future<ViewFeatures>* shotFeatures) {
  // get() empties a future and may not be called on an empty one, so without a valid one
  // registerViews gets no ready-made features.
  if (!shotFeatures || !shotFeatures->valid()) return registerViews(shot, reference);
  const ViewFeatures features = shotFeatures->get();
  return registerViews(shot, reference, &features);
}

std::future<ViewRegistration> startRegistration(const AnalysisImage& shot, const AnalysisImage& reference,
                                                MatchMethod method, std::future<ViewFeatures>* shotFeatures) {
  if (!registers(method)) return {};
  try {
    // The lambda holds references to the caller's images and uses shotFeatures from the new
    // thread, so the caller must leave that future alone until pending is finished. A future from
    // std::async waits in its destructor, which keeps these references valid even when an
    // exception unwinds the caller.
    return std::async(std::launch::async, [&shot, &reference, shotFeatures] {
      return registerWith(shot, reference, shotFeatures);
    });
  } catch (const std::system_error&) {
    return {};
  }
}

PerceptualMatch fitWith(const AnalysisImage& shot, const AnalysisImage& reference, float exposure, MatchMethod method,
                        std::string* note, MatchMethod* fitted, std::future<ViewRegistration>& pending,
                        std::future<ViewFeatures>* shotFeatures) {
  const std::vector<LabSample> shotSamples = labSamples(shot);
  const std::vector<LabSample> refSamples = labSamples(reference);
  // Holds references to the two local sample vectors and later a pointer to the local
  // registration, so a fit must not keep anything from it after returning.
  FitInputs in{shot, reference, shotSamples, refSamples, exposure, nullptr};
  PerceptualMatch m;
  // When the base fit reports false, the method's fit is skipped and m is returned as fitBase left
  // it, though fitted is still set.
  const bool based = fitBase(in, m);
  // Auto: two views of one scene (enough feature matches agree on one model) take the
  // reference's look whole; anything else borrows a look the way Scene Match does.
  const MatchMethodInfo* row = &matchMethodInfo(method);
  ViewRegistration registration;
  if (registers(method)) {
    // get() also rethrows here whatever the registration threw on its own thread.
    registration = pending.valid() ? pending.get() : registerWith(shot, reference, shotFeatures);
    in.registration = &registration;
    if (row->method == MatchMethod::Auto)
      row = &matchMethodInfo(registration.found ? MatchMethod::Shot : MatchMethod::Scene);
  }
  if (fitted) *fitted = row->method;
  if (based && row->fit) row->fit(in, m, note);
  return m;
}

}  // namespace

PerceptualMatch fitPerceptualMatch(const AnalysisImage& shot, const AnalysisImage& reference, float exposure,
                                   MatchMethod method, std::string* note, MatchMethod* fitted) {
  std::future<ViewRegistration> pending = startRegistration(shot, reference, method, nullptr);
  return fitWith(shot, reference, exposure, method, note, fitted, pending, nullptr);
}

std::future<ViewFeatures> startShotFeatures(const AnalysisImage& shot, MatchMethod method) {
  if (!registers(method)) return {};
  try {
    return std::async(std::launch::async, [&shot] { return viewFeatures(shot); });
  } catch (const std::system_error&) {
    return {};
  }
}

MatchOutcome runMatch(const AnalysisImage& shot, const AnalysisImage& reference, MatchMethod method,
                      std::future<ViewFeatures>* shotFeatures) {
  // Started before the exposure work so that the two overlap; started later, the fit would simply
  // wait for it.
  std::future<ViewRegistration> pending = startRegistration(shot, reference, method, shotFeatures);
  MatchOutcome outcome;
  MVExposureStatistics stats{};
  mv_statistics(shot.pixels.data(), shot.width, shot.height, reference.pixels.data(), reference.width, reference.height,
                &stats);
  // Set first, so this value stands when the model gives none.
  outcome.exposure = stats.exposure;
  outcome.description = "Statistical fallback";

  std::vector<float> shotTensor(kTensorFloats, 0.0f), refTensor(kTensorFloats, 0.0f);
  mv_tensor(shot.pixels.data(), shot.width, shot.height, shotTensor.data());
  mv_tensor(reference.pixels.data(), reference.width, reference.height, refTensor.data());
  float ev = 0;
  std::string error;
  if (predictExposure(shotTensor.data(), refTensor.data(), ev, error)) {
    outcome.exposure = ev;
    outcome.aiExposure = true;
    outcome.description = MV_EXPOSURE_MODEL_VERSION " ONNX exposure + statistical color";
  } else {
    outcome.description = "Statistical fallback - " + error;
  }

  std::string note;
  // Takes whichever exposure won above, and writes the method really used, so Auto is reported as
  // Shot or Scene.
  outcome.match = fitWith(shot, reference, outcome.exposure, method, &note, &outcome.fitted, pending, shotFeatures);
  if (!note.empty()) outcome.description += "; " + note;
  return outcome;
}

}  // namespace mv
