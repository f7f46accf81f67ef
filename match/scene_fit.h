// The Scene Match fit: per-tone-zone statistical, covariance and histogram chroma
// transfers weighted by how well each one fits, pulled toward the partner regions of
// the reference, bounded by the chroma guard and regressed onto the chroma lattice.
#ifndef MV_SCENE_FIT_H
#define MV_SCENE_FIT_H

#include <array>
#include <string>

#include "core/analysis_image.h"
#include "core/perceptual_match.h"
#include "match/method_fit.h"

namespace mv {

// Writes match.abLattice (1458 floats; all zero when either image gives fewer than 64
// usable samples) and, when note is given and the fit ran, replaces its content with
// the transfer weights and the regional share ("statistical 25% / covariance 45% /
// histogram 30%, regional 17%"). Every other field of match is left as it is. The
// same inputs give the same lattice bit for bit.
void fitLogical(const AnalysisImage& source, const AnalysisImage& reference, MatchMethod method, PerceptualMatch& match,
                std::string* note);

// Weights of the statistical, covariance and histogram transfers from their fit
// losses: a small loss gets a large weight (25 / 45 / 30 % for equal losses), no
// weight below about 9 %; the three add up to 1.
std::array<double, 3> transferWeights(double statisticalLoss, double covarianceLoss, double histogramLoss);

// Scene Match as a method: fitLogical on the inputs' images.
void fitSceneMethod(const FitInputs& in, PerceptualMatch& match, std::string* note);

}  // namespace mv

#endif
