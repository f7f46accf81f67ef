// Shot Match: matching two shots of one scene. The fit takes the reference's look
// whole: it registers the two views (match/view_registration.h) and, when they show the
// same scene, fits the match from colour pairs at the same points of the scene;
// otherwise it follows the global exposure and white-balance change the two pictures'
// statistics show, and transfers what remains of their distributions within bounds.
#ifndef MV_SHOT_FIT_H
#define MV_SHOT_FIT_H

#include <string>

#include "core/analysis_image.h"
#include "core/perceptual_match.h"
#include "match/method_fit.h"
#include "match/view_registration.h"

namespace mv {

// The registered views are compared at this many pixels on the shot's long side.
constexpr int kPairSide = 256;

// A global change between two pictures without a shared area, and how strongly the
// pictures show it (0: no evidence, so no move; 1: consistent everywhere, full move).
// The exposure's evidence is full when the 10 % to 90 % log-luminance quantiles shift
// by amounts at most kExposureSpreadFull stops apart, and none beyond
// kExposureSpreadNone; the balance's likewise for the 20 % to 80 % quantiles of the
// pixels' log red/green and blue/green ratios. Moves too large for one scene's shots,
// and pictures with too few tones to tell, lower the evidence too.
constexpr float kExposureSpreadFull = 0.25f, kExposureSpreadNone = 0.75f;
constexpr float kBalanceSpreadFull = 0.1f, kBalanceSpreadNone = 0.35f;
struct GlobalMove {
  float stops = 0;                   // exposure, reference relative to shot, evidence applied
  float balance[2] = {0, 0};         // log2 red/green and blue/green, evidence applied
  float exposureEvidence = 0;        // 0..1
  float balanceEvidence[2] = {0, 0};  // 0..1
};
GlobalMove globalMove(const AnalysisImage& shot, const AnalysisImage& reference);

// Fits `match` (whose refL and refAB the base fit has set) to take the reference's
// look whole: a tone curve whose end knots lie outside 0..1 (so no displayed colour
// meets its fades) and a chroma lattice. registration may be null (then the views are
// registered here). note receives how the pairs were made.
void fitShotMatch(const AnalysisImage& shot, const AnalysisImage& reference, const ViewRegistration* registration,
                  PerceptualMatch& match, std::string* note);

// Shot Match as a method: fitShotMatch on the inputs' images, with their registration
// when Auto has made it.
void fitShotMethod(const FitInputs& in, PerceptualMatch& match, std::string* note);

}  // namespace mv

#endif
