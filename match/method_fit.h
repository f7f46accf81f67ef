// What every Match Reference method's fit reads and the one signature each fit has.
// The base fit (match/classic_fit.h) makes the model every method starts from; a
// method's fit then refines that model in place.
#ifndef MV_MATCH_METHOD_FIT_H
#define MV_MATCH_METHOD_FIT_H

#include <array>
#include <string>
#include <vector>

#include "core/analysis_image.h"
#include "core/perceptual_match.h"

namespace mv {

// Values equal the index of the matchMethod choice; new methods are appended so that
// stored projects keep their meaning.
enum class MatchMethod { Region = 0, Classic = 1, Distribution = 2, Scene = 3, Shot = 4, Auto = 5 };

// An Oklab (L, a, b) sample of an analysis image.
using LabSample = std::array<float, 3>;

struct ViewRegistration;

// The inputs of a fit: the two analysis images, their Oklab samples (labSamples), the
// exposure prior in stops (reference relative to shot), and the two views' registration
// for the methods that register them (null otherwise).
struct FitInputs {
  const AnalysisImage& shot;
  const AnalysisImage& reference;
  const std::vector<LabSample>& shotSamples;
  const std::vector<LabSample>& referenceSamples;
  float exposure = 0;
  const ViewRegistration* registration = nullptr;
};

// A method's fit: refines match, which the base fit has made from the same inputs.
// note (may be null) receives how the fit was made, for the status text; a fit with
// nothing to say leaves it alone.
using MethodFit = void (*)(const FitInputs& in, PerceptualMatch& match, std::string* note);

}  // namespace mv

#endif
