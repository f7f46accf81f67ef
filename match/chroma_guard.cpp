#include "match/chroma_guard.h"

#include <algorithm>
#include <cmath>

#include "core/perceptual_match.h"

namespace mv {
namespace {

constexpr float kPi = kPiIn<float>;
constexpr float kTwoPi = 2 * kPiIn<float>;
constexpr float kLongestShift = 0.12f;

}  // namespace

std::array<float, 2> logicalGuard(float L, float a0, float b0, float a1, float b1) {
  const float c0 = std::hypot(a0, b0);
  // Reach: how much chroma may grow.
  const float sL = unitSmoothstep((L - 0.3f) / 0.35f);
  const float sC = unitSmoothstep((c0 - 0.008f) / 0.03f);
  const float sH = unitSmoothstep((L - 0.85f) / 0.12f);
  const float reach = (0.012f + 0.1f * std::max(sL, sC)) * (1.0f - 0.7f * sH);
  const float c1 = std::hypot(a1, b1);

  float ga, gb;
  if (c0 > 0.005f && c1 > 0.00001f) {
    // Both have a hue: turn by at most T, keep at least half the chroma, grow by at
    // most the reach.
    const float hue0 = std::atan2(b0, a0);
    float dh = std::atan2(b1, a1) - hue0;
    while (dh > kPi) dh -= kTwoPi;
    while (dh < -kPi) dh += kTwoPi;
    const float u = unitSmoothstep((c0 - 0.04f) / 0.06f);
    const float turn = kPi - 2.7925928f * u;
    dh = std::min(std::max(dh, -turn), turn);
    const float c = std::min(std::max(c1, c0 * (0.5f + 0.3f * u)), c0 + reach);
    ga = c * std::cos(hue0 + dh);
    gb = c * std::sin(hue0 + dh);
  } else {
    // A neutral colour takes the target's hue with chroma at most c0 + reach; a
    // neutral target is taken as it is.
    ga = a1;
    gb = b1;
    if (c1 > 0.00001f && c1 > c0 + reach) {
      const float k = (c0 + reach) / c1;
      ga *= k;
      gb *= k;
    }
  }
  float da = ga - a0, db = gb - b0;
  const float length = std::hypot(da, db);
  if (length > kLongestShift) {
    const float k = kLongestShift / length;
    da *= k;
    db *= k;
  }
  return {da, db};
}

QuantileSet weightedQuantiles(std::vector<WeightedValue>& pairs) {
  QuantileSet out;
  // A non-finite value or weight has no place in the order (and would break the sort).
  pairs.erase(
      std::remove_if(pairs.begin(), pairs.end(),
                     [](const WeightedValue& p) { return !std::isfinite(p.first) || !std::isfinite(p.second); }),
      pairs.end());
  if (pairs.empty()) return out;
  double total = 0;
  for (const WeightedValue& p : pairs) total += p.second;
  if (pairs.size() < 16 || total < 8) return out;
  std::sort(pairs.begin(), pairs.end());
  // One walk through the sorted pairs: each level resumes where the last one stopped.
  std::size_t at = 0;
  double running = pairs[0].second;
  for (int i = 0; i < 33; ++i) {
    const double target = (i + 0.5) / 33 * total;
    while (at + 1 < pairs.size() && running < target) running += pairs[++at].second;
    out.q[i] = pairs[at].first;
  }
  for (int k = 1; k < 33; ++k) out.q[k] = std::max(out.q[k], out.q[k - 1] + 0.000001f);
  out.valid = true;
  return out;
}

}  // namespace mv
