#include "match/classic_fit.h"

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

// Tone-curve knots: the lightness quantile levels, and the base fit's limits.
constexpr double kKnotLevels[9] = {0.005, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 0.995};
constexpr float kSmallestRange = 0.04f;
constexpr float kPriorPerStop = 0.01f;
constexpr float kPriorLimit = 0.02f;
constexpr float kPriorThreshold = 0.02f;
constexpr float kLargestMove = 0.12f;
constexpr float kChromaScaleMin = 0.7f;
constexpr float kChromaScaleMax = 1.4f;
constexpr float kChromaFloor = 0.015f;
constexpr float kOffsetLimit = 0.05f;

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

struct ZoneStats {
  float meanA = 0, meanB = 0, chroma = 0;
};

// Weighted mean (a, b) and mean chroma of each zone, with q the lightness normalised
// to lo..lo + range. A zone holding a weight of 1 or less reports zeros.
std::array<ZoneStats, 3> zoneStatistics(const std::vector<LabSample>& samples, float lo, float range) {
  float w[3] = {0, 0, 0}, sa[3] = {0, 0, 0}, sb[3] = {0, 0, 0}, sc[3] = {0, 0, 0};
  for (const LabSample& s : samples) {
    const ZoneWeights z = zoneWeights((s[0] - lo) / range);
    const float zw[3] = {z.shadow, z.mid, z.highlight};
    const float c = std::hypot(s[1], s[2]);
    for (int k = 0; k < 3; ++k) {
      w[k] += zw[k];
      sa[k] += zw[k] * s[1];
      sb[k] += zw[k] * s[2];
      sc[k] += zw[k] * c;
    }
  }
  std::array<ZoneStats, 3> out;
  for (int k = 0; k < 3; ++k)
    if (w[k] > 1.0f) out[k] = {sa[k] / w[k], sb[k] / w[k], sc[k] / w[k]};
  return out;
}

}  // namespace

std::vector<LabSample> labSamples(const AnalysisImage& image) {
  std::vector<LabSample> out;
  forEachSample(image, [&](float r, float g, float b) {
    const float rgb[3] = {r, g, b};
    out.push_back(lab(rgb));
  });
  return out;
}

std::array<float, 9> lightnessQuantiles(const std::vector<LabSample>& samples) {
  std::array<float, 9> q;
  if (samples.empty()) {
    for (int i = 0; i < 9; ++i) q[i] = static_cast<float>(kKnotLevels[i]);
    return q;
  }
  std::vector<float> L(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) L[i] = samples[i][0];
  std::sort(L.begin(), L.end());
  const std::size_t n = L.size();
  for (int i = 0; i < 9; ++i)
    q[i] = L[std::min(n - 1, static_cast<std::size_t>(kKnotLevels[i] * static_cast<double>(n - 1)))];
  return q;
}

bool fitBase(const FitInputs& in, PerceptualMatch& match) {
  const std::array<float, 9> s = lightnessQuantiles(in.shotSamples);
  const std::array<float, 9> r = lightnessQuantiles(in.referenceSamples);
  match = PerceptualMatch();
  for (int i = 0; i < 9; ++i) {
    match.srcL[i] = match.dstL[i] = s[i];
    match.refL[i] = r[i];
  }

  // The reference's dominant chroma direction: the chroma-weighted mean (a, b).
  double sumC = 0, sumA = 0, sumB = 0;
  for (const LabSample& p : in.referenceSamples) {
    const double c = std::hypot(static_cast<double>(p[1]), static_cast<double>(p[2]));
    sumC += c;
    sumA += c * p[1];
    sumB += c * p[2];
  }
  if (sumC > 0.000001) {
    match.refAB[0] = static_cast<float>(sumA / sumC);
    match.refAB[1] = static_cast<float>(sumB / sumC);
  }

  // Too flat to fit: the identity curve with neutral zones.
  if (!(s[8] - s[0] > kSmallestRange) || !(r[8] - r[0] > kSmallestRange)) return false;

  // Tone curve with locked end points: each inner knot moves toward the reference's
  // quantile mapped into the shot's range; larger moves lean with the exposure prior.
  const float prior = clampf(kPriorPerStop * in.exposure, -kPriorLimit, kPriorLimit);
  for (int i = 1; i < 8; ++i) {
    const float t = s[0] + (s[8] - s[0]) * (r[i] - r[0]) / (r[8] - r[0]);
    float d = t - s[i];
    if (std::fabs(d) > kPriorThreshold) d += prior;
    d = clampf(d, -kLargestMove, kLargestMove);
    match.dstL[i] = clampf(s[i] + d, match.dstL[i - 1], s[8]);
  }

  // Three-zone chroma transfer.
  const std::array<ZoneStats, 3> zs = zoneStatistics(in.shotSamples, s[0], s[8] - s[0]);
  const std::array<ZoneStats, 3> zr = zoneStatistics(in.referenceSamples, r[0], r[8] - r[0]);
  float* scales[3] = {&match.shadowChroma, &match.midChroma, &match.highlightChroma};
  float* offsets[3] = {match.shadowAB, match.midAB, match.highlightAB};
  for (int k = 0; k < 3; ++k) {
    const float scale =
        zs[k].chroma > kChromaFloor ? clampf(zr[k].chroma / zs[k].chroma, kChromaScaleMin, kChromaScaleMax) : 1.0f;
    *scales[k] = scale;
    offsets[k][0] = clampf(zr[k].meanA - scale * zs[k].meanA, -kOffsetLimit, kOffsetLimit);
    offsets[k][1] = clampf(zr[k].meanB - scale * zs[k].meanB, -kOffsetLimit, kOffsetLimit);
  }
  return true;
}

void fitClassic(const FitInputs&, PerceptualMatch&, std::string*) {}

}  // namespace mv
