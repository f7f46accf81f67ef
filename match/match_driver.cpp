#include "match/match_driver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "match/distribution_fit.h"
#include "match/exposure_prior.h"
#include "match/region_fit.h"
#include "match/scene_fit.h"
#include "core/menu_index.h"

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

const MatchMethodInfo kMatchMethods[kMatchMethodCount] = {
    {MatchMethod::Region, "Region Match", "region match", false},
    {MatchMethod::Classic, "Classic (iPad app)", "classic", false},
    {MatchMethod::Distribution, "Distribution Match", "distribution match", false},
    {MatchMethod::Scene, "Scene Match (recommended)", "scene match", true},
    {MatchMethod::Shot, "Shot Match (same scene)", "shot match", false},
    {MatchMethod::Auto, "Auto (same scene or look)", "auto", false},
};

const MatchMethodInfo& matchMethodInfo(MatchMethod method) {
  return kMatchMethods[clampMenuIndex(static_cast<int>(method), kMatchMethodCount)];
}

const char* matchMethodName(MatchMethod method) { return matchMethodInfo(method).statusName; }

std::vector<LabSample> labSamples(const AnalysisImage& image) {
  std::vector<LabSample> out;
  const std::size_t n = static_cast<std::size_t>(std::max(image.width, 0)) * std::max(image.height, 0);
  if (image.pixels.size() < n * 4) return out;
  const std::size_t k = std::max<std::size_t>(1, n / 40000);
  out.reserve(n / k + 1);
  for (std::size_t i = 0; i < n; i += k) {
    const float* p = image.pixels.data() + i * 4;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const float rgb[3] = {clampf(p[0], 0, 1), clampf(p[1], 0, 1), clampf(p[2], 0, 1)};
    out.push_back(lab(rgb));
  }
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

PerceptualMatch fitPerceptualMatch(const AnalysisImage& shot, const AnalysisImage& reference, float exposure,
                                   MatchMethod method, std::string* note, MatchMethod* fitted) {
  // Auto: two views of one scene (they overlap in one consistent move) take the
  // reference's look whole; anything else borrows a look the way Scene Match does.
  SceneAlignment alignment;
  if (method == MatchMethod::Auto) {
    alignment = alignScenes(shot, reference);
    method = alignment.found ? MatchMethod::Shot : MatchMethod::Scene;
  }
  if (fitted) *fitted = method;
  const std::vector<LabSample> shotSamples = labSamples(shot);
  const std::vector<LabSample> refSamples = labSamples(reference);
  const std::array<float, 9> s = lightnessQuantiles(shotSamples);
  const std::array<float, 9> r = lightnessQuantiles(refSamples);

  PerceptualMatch m;
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = m.dstL[i] = s[i];
    m.refL[i] = r[i];
  }

  // The reference's dominant chroma direction: the chroma-weighted mean (a, b).
  double sumC = 0, sumA = 0, sumB = 0;
  for (const LabSample& p : refSamples) {
    const double c = std::hypot(static_cast<double>(p[1]), static_cast<double>(p[2]));
    sumC += c;
    sumA += c * p[1];
    sumB += c * p[2];
  }
  if (sumC > 0.000001) {
    m.refAB[0] = static_cast<float>(sumA / sumC);
    m.refAB[1] = static_cast<float>(sumB / sumC);
  }

  // Too flat to fit: the identity curve with neutral zones.
  if (!(s[8] - s[0] > kSmallestRange) || !(r[8] - r[0] > kSmallestRange)) return m;

  // Tone curve with locked end points: each inner knot moves toward the reference's
  // quantile mapped into the shot's range; larger moves lean with the exposure prior.
  const float prior = clampf(kPriorPerStop * exposure, -kPriorLimit, kPriorLimit);
  for (int i = 1; i < 8; ++i) {
    const float t = s[0] + (s[8] - s[0]) * (r[i] - r[0]) / (r[8] - r[0]);
    float d = t - s[i];
    if (std::fabs(d) > kPriorThreshold) d += prior;
    d = clampf(d, -kLargestMove, kLargestMove);
    m.dstL[i] = clampf(s[i] + d, m.dstL[i - 1], s[8]);
  }

  // Three-zone chroma transfer.
  const std::array<ZoneStats, 3> zs = zoneStatistics(shotSamples, s[0], s[8] - s[0]);
  const std::array<ZoneStats, 3> zr = zoneStatistics(refSamples, r[0], r[8] - r[0]);
  float* scales[3] = {&m.shadowChroma, &m.midChroma, &m.highlightChroma};
  float* offsets[3] = {m.shadowAB, m.midAB, m.highlightAB};
  for (int k = 0; k < 3; ++k) {
    const float scale =
        zs[k].chroma > kChromaFloor ? clampf(zr[k].chroma / zs[k].chroma, kChromaScaleMin, kChromaScaleMax) : 1.0f;
    *scales[k] = scale;
    offsets[k][0] = clampf(zr[k].meanA - scale * zs[k].meanA, -kOffsetLimit, kOffsetLimit);
    offsets[k][1] = clampf(zr[k].meanB - scale * zs[k].meanB, -kOffsetLimit, kOffsetLimit);
  }

  // Classic is the base fit alone; the lattice methods build on it.
  switch (method) {
    case MatchMethod::Classic:
      break;
    case MatchMethod::Distribution:
      m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
      fitDistribution(shotSamples, refSamples, m);
      break;
    case MatchMethod::Region:
      m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
      fitRegionMatch(shot, reference, m);
      break;
    case MatchMethod::Shot:
      fitShotMatch(shot, reference, alignment.found ? &alignment : nullptr, m, note);
      break;
    default:
      fitLogical(shot, reference, method, m, note);
      break;
  }
  return m;
}

MatchOutcome runMatch(const AnalysisImage& shot, const AnalysisImage& reference, MatchMethod method) {
  MatchOutcome outcome;
  MVExposureStatistics stats{};
  mv_statistics(shot.pixels.data(), shot.width, shot.height, reference.pixels.data(), reference.width,
                reference.height, &stats);
  outcome.exposure = stats.exposure;
  outcome.description = "Statistical fallback";

  std::vector<float> shotTensor(kTensorFloats, 0.0f), refTensor(kTensorFloats, 0.0f);
  mv_tensor(shot.pixels.data(), shot.width, shot.height, shotTensor.data());
  mv_tensor(reference.pixels.data(), reference.width, reference.height, refTensor.data());
  float ev = 0;
  std::string error;
  if (predictExposure(shotTensor.data(), refTensor.data(), ev, error)) {
    outcome.exposure = ev;
    outcome.aiExposure = true;
    outcome.description = "v1.2.1 ONNX exposure + statistical color";
  } else {
    outcome.description = "Statistical fallback - " + error;
  }

  std::string note;
  outcome.match = fitPerceptualMatch(shot, reference, outcome.exposure, method, &note, &outcome.fitted);
  if (!note.empty()) outcome.description += "; " + note;
  return outcome;
}

}  // namespace mv
