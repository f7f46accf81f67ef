// Numeric tools of the match fits: the bounded chroma shift the lattice fits share,
// the scene match fit's own guard on a proposed change of one colour's Oklab chroma,
// and 33 weighted quantiles of a one-dimensional distribution.
#ifndef MV_CHROMA_GUARD_H
#define MV_CHROMA_GUARD_H

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace mv {

// pi in the precision of T.
template <typename T>
constexpr T kPiIn = static_cast<T>(3.14159265358979323846);

// Smooth step on the unit interval in the precision of T: x clamped to 0..1 (a NaN
// counts as 0), then x^2 (3 - 2x).
template <typename T>
T unitSmoothstepIn(T x) {
  const T t = x > 0 ? (x < 1 ? x : T(1)) : T(0);
  return t * t * (T(3) - T(2) * t);
}

// How far boundedChromaShift lets a colour of chroma c0 move toward a target of chroma
// c1. Both must have a hue (c0 above neutralChroma, c1 above targetFloor) for the
// bounds to apply; otherwise the target is taken as it is.
template <typename T>
struct ChromaShiftBounds {
  T neutralChroma, targetFloor;
  // The hue turns at most pi - turnRange * smoothstep((c0 - turnStart) / turnWidth).
  T turnStart, turnWidth, turnRange;
  // The new chroma stays within keepShare * c0 .. c0 + gainLimit.
  T keepShare, gainLimit;
  T longest;  // the shift's largest length
};

// The shift (da, db) that moves chroma (a, b) toward the target (ta, tb) within the
// bounds. Computed in the precision of T, so each fit keeps the values it was tuned
// with.
template <typename T>
std::array<T, 2> boundedChromaShift(T a, T b, T ta, T tb, const ChromaShiftBounds<T>& k) {
  const T c0 = std::hypot(a, b);
  T c1 = std::hypot(ta, tb);
  if (c0 > k.neutralChroma && c1 > k.targetFloor) {
    const T h0 = std::atan2(b, a);
    T dh = std::atan2(tb, ta) - h0;  // within -2 pi .. 2 pi: one turn back suffices
    if (dh > kPiIn<T>) dh -= 2 * kPiIn<T>;
    if (dh < -kPiIn<T>) dh += 2 * kPiIn<T>;
    const T turn = kPiIn<T> - k.turnRange * unitSmoothstepIn<T>((c0 - k.turnStart) / k.turnWidth);
    dh = std::min(std::max(dh, -turn), turn);
    c1 = std::min(std::max(c1, k.keepShare * c0), c0 + k.gainLimit);
    ta = c1 * std::cos(h0 + dh);
    tb = c1 * std::sin(h0 + dh);
  }
  T da = ta - a, db = tb - b;
  const T length = std::hypot(da, db);
  if (length > k.longest) {
    da *= k.longest / length;
    db *= k.longest / length;
  }
  return {da, db};
}

// The chroma shift (da, db) a match may apply to a colour of Oklab lightness L and
// chroma (a0, b0) that a transfer would move to (a1, b1): dark near-neutral colours
// and highlights may gain little chroma, saturated colours turn their hue little, no
// colour loses more than half its chroma, and no shift is longer than 0.12. Unlike
// boundedChromaShift, how far chroma may grow depends on lightness and on chroma, a
// near-neutral colour is bounded too, and the chroma kept follows saturation: a
// different rule, not a different setting.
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
