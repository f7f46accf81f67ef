// The base fit every method starts from, which is the whole of Classic: lightness
// quantiles, a tone curve with locked end points biased by the exposure prior, and a
// three-zone chroma transfer.
#ifndef MV_MATCH_CLASSIC_FIT_H
#define MV_MATCH_CLASSIC_FIT_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "match/method_fit.h"

namespace mv {

// Calls f(r, g, b) with the samples of an image that the fits read: every k-th pixel in
// storage order, k = max(1, pixel count / 40000); pixels with a non-finite channel are
// skipped, the others clamped to 0..1.
template <class F>
void forEachSample(const AnalysisImage& image, F f) {
  const std::size_t n = static_cast<std::size_t>(std::max(image.width, 0)) * std::max(image.height, 0);
  if (image.pixels.size() < n * 4) return;
  const std::size_t k = std::max<std::size_t>(1, n / 40000);
  for (std::size_t i = 0; i < n; i += k) {
    const float* p = image.pixels.data() + i * 4;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    f(std::min(std::max(p[0], 0.0f), 1.0f), std::min(std::max(p[1], 0.0f), 1.0f), std::min(std::max(p[2], 0.0f), 1.0f));
  }
}

// Oklab samples of an image (forEachSample's pixels).
std::vector<LabSample> labSamples(const AnalysisImage& image);

// Lightness at the nine knot levels (0.5 %, 10 %, 25 %, 40 %, 50 %, 60 %, 75 %, 90 %,
// 99.5 %); the levels themselves when there are no samples.
std::array<float, 9> lightnessQuantiles(const std::vector<LabSample>& samples);

// The base model: the shot's and the reference's lightness quantiles as knots, the
// reference's dominant chroma direction, and, unless either picture is too flat to fit
// (its lightness range 0.04 or less: false, with the identity curve and neutral
// zones), the locked tone curve and the three zones' chroma scales and offsets.
bool fitBase(const FitInputs& in, PerceptualMatch& match);

// Classic: the base fit alone, so there is nothing to add.
void fitClassic(const FitInputs& in, PerceptualMatch& match, std::string* note);

}  // namespace mv

#endif
