// Shot Match: matching two shots of one scene. The fit takes the reference's look
// whole: it looks for where the two pictures overlap and, when they do, fits the
// match from pixel pairs at the same place in the scene; otherwise it transfers the
// two pictures' lightness distributions and colour distributions into each other.
#ifndef MV_SHOT_FIT_H
#define MV_SHOT_FIT_H

#include <string>

#include "core/analysis_image.h"
#include "core/perceptual_match.h"
#include "match/method_fit.h"

namespace mv {

// Where the reference lies in the shot: a reference analysis pixel (u, v) shows the
// point of the scene at shot analysis pixel ((u - dx) / scale, (v - dy) / scale).
struct SceneAlignment {
  bool found = false;  // the two pictures overlap in one consistent move
  float scale = 1.0f;  // reference pixels per shot pixel
  float dx = 0.0f, dy = 0.0f;
  float score = 0.0f;    // normalised correlation of the two pictures' lightness gradients there, -1..1
  float overlap = 0.0f;  // share of the shot's area the reference covers, 0..1
};

// Searches a few relative scales and every shift for the move that lines up the
// lightness gradients of the two pictures best. A colour look changes gradient sizes
// but not where edges lie, so two views of one scene correlate strongly at the right
// move whatever look either carries; unrelated pictures do not correlate anywhere.
// Found when the best correlation is at least kAlignmentThreshold over at least
// kAlignmentOverlap of the shot. Empty or tiny images are never found.
constexpr float kAlignmentThreshold = 0.45f;
constexpr float kAlignmentOverlap = 0.15f;
SceneAlignment alignScenes(const AnalysisImage& shot, const AnalysisImage& reference);

// Fits `match` (whose refL and refAB the base fit has set) to take the reference's
// look whole: a tone curve whose end knots lie outside 0..1 (so no displayed colour
// meets its fades) and a chroma lattice. alignment may be null (then it is searched
// here). note receives how the pairs were made.
void fitShotMatch(const AnalysisImage& shot, const AnalysisImage& reference, const SceneAlignment* alignment,
                  PerceptualMatch& match, std::string* note);

// Shot Match as a method: fitShotMatch on the inputs' images, with their alignment
// when a search has found it.
void fitShotMethod(const FitInputs& in, PerceptualMatch& match, std::string* note);

}  // namespace mv

#endif
