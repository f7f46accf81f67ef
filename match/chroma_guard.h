// Two numeric tools of the scene match fit: the guard that bounds a proposed change of
// one colour's Oklab chroma, and 33 weighted quantiles of a one-dimensional
// distribution.
#ifndef MV_CHROMA_GUARD_H
#define MV_CHROMA_GUARD_H

#include <array>
#include <utility>
#include <vector>

namespace mv {

// The chroma shift (da, db) a match may apply to a colour of Oklab lightness L and
// chroma (a0, b0) that a transfer would move to (a1, b1): dark near-neutral colours
// and highlights may gain little chroma, saturated colours turn their hue little, no
// colour loses more than half its chroma, and no shift is longer than 0.12.
std::array<float, 2> logicalGuard(float L, float a0, float b0, float a1, float b1);

// 33 quantiles at the weight levels (i + 0.5) / 33, strictly increasing; all zero and
// not valid when there are fewer than 16 pairs or the weights add up to less than 8.
struct QuantileSet {
  float q[33] = {};
  bool valid = false;
};

// (value, weight) pairs, weights non-negative; sorted in place (pairs with a
// non-finite value or weight are dropped first).
using WeightedValue = std::pair<float, float>;
QuantileSet weightedQuantiles(std::vector<WeightedValue>& pairs);

}  // namespace mv

#endif
