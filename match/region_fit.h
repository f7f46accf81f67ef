// Region Match: every colour region of the shot takes the colour of its partner region
// in the reference (ground to ground, sky to sky). Refits the tone curve from the
// region-shifted lightness and regresses the limited chroma offsets onto the 9 x 9 x 9
// chroma lattice of the match.
#ifndef MV_REGION_FIT_H
#define MV_REGION_FIT_H

#include <array>

#include "core/analysis_image.h"
#include "core/perceptual_match.h"
#include "match/method_fit.h"

namespace mv {

// The limited chroma offset of a colour of chroma (a, b) asked to move by (da, db):
// hue turns limited from a half turn (chroma up to 0.04) to about 15 degrees (chroma
// 0.10 and above), chroma kept within 0.8 x .. its own + 0.1, near neutral colours
// unlimited, and the offset no longer than 0.12.
std::array<float, 2> regionOffset(float a, float b, double da, double db);

// Given the base fit's model (srcL = the shot's nine lightness quantiles), replaces
// dstL[1..7] and match.abLattice (1458 floats). With fewer than 64 region samples in
// either image the curve stays as it is and the lattice is all zero.
void fitRegionMatch(const AnalysisImage& shot, const AnalysisImage& reference, PerceptualMatch& match);

// Region Match as a method: fitRegionMatch on the inputs' images.
void fitRegionMethod(const FitInputs& in, PerceptualMatch& match, std::string* note);

}  // namespace mv

#endif
