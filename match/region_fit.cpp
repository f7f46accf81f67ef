#include "match/region_fit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "match/region_analysis.h"

namespace mv {
namespace {

constexpr double kPairingChromaWeight = 1.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kLargestOffset = 0.12;
constexpr float kLargestKnotMove = 0.15f;
constexpr float kKnotLevels[9] = {0.005f, 0.1f, 0.25f, 0.4f, 0.5f, 0.6f, 0.75f, 0.9f, 0.995f};

double smoothstep(double x) {
  const double t = std::min(std::max(x, 0.0), 1.0);
  return t * t * (3 - 2 * t);
}

}  // namespace

std::array<float, 2> regionOffset(float a, float b, double da, double db) {
  double ta = a + da, tb = b + db;
  const double c0 = std::hypot(static_cast<double>(a), static_cast<double>(b));
  double c1 = std::hypot(ta, tb);
  if (c0 > 0.005 && c1 > 0.00001) {
    const double h0 = std::atan2(static_cast<double>(b), static_cast<double>(a));
    double r = std::atan2(tb, ta) - h0;
    if (r > kPi) r -= 2 * kPi;
    if (r < -kPi) r += 2 * kPi;
    const double limit = kPi - 2.8795927 * smoothstep((c0 - 0.04) / 0.06);
    r = std::min(std::max(r, -limit), limit);
    c1 = std::min(std::max(c1, 0.8 * c0), c0 + 0.1);
    ta = c1 * std::cos(h0 + r);
    tb = c1 * std::sin(h0 + r);
  }
  double oa = ta - a, ob = tb - b;
  const double len = std::hypot(oa, ob);
  if (len > kLargestOffset) {
    oa *= kLargestOffset / len;
    ob *= kLargestOffset / len;
  }
  return {static_cast<float>(oa), static_cast<float>(ob)};
}

void fitRegionMatch(const AnalysisImage& shot, const AnalysisImage& reference, PerceptualMatch& match) {
  match.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  const std::vector<RegionSample> shotSamples = regionSamples(shot, kRegionSampleBudget);
  const std::vector<RegionSample> refSamples = regionSamples(reference, kRegionSampleBudget);
  if (shotSamples.size() < kFewestRegionSamples || refSamples.size() < kFewestRegionSamples) return;

  const std::vector<Region> shotRegions = findRegions(shotSamples);
  const std::vector<Region> refRegions = findRegions(refSamples);
  float shotLo, shotHi, refLo, refHi;
  brightnessRange(shotSamples, shotLo, shotHi);
  brightnessRange(refSamples, refLo, refHi);
  const RegionPairing pairing =
      pairRegions(shotRegions, refRegions, shotLo, shotHi, refLo, refHi, kPairingChromaWeight);

  // How far each shot region has to move to reach its pairing-weighted partner colour.
  double move[6][3];
  for (int i = 0; i < 6; ++i) {
    double partner[3] = {0, 0, 0};
    for (int j = 0; j < 6; ++j) {
      partner[0] += pairing.weights[i][j] * refRegions[j].L;
      partner[1] += pairing.weights[i][j] * refRegions[j].a;
      partner[2] += pairing.weights[i][j] * refRegions[j].b;
    }
    move[i][0] = partner[0] - shotRegions[i].L;
    move[i][1] = partner[1] - shotRegions[i].a;
    move[i][2] = partner[2] - shotRegions[i].b;
  }

  // Each sample moves by its membership-weighted share of the regions' moves.
  const std::size_t n = shotSamples.size();
  std::vector<float> shiftedL(n);
  std::vector<std::array<float, 3>> points(n);
  std::vector<std::array<float, 2>> offsets(n);
  for (std::size_t k = 0; k < n; ++k) {
    const RegionSample& s = shotSamples[k];
    double membership[6];
    regionMembership(s, shotRegions, membership);
    double d[3] = {0, 0, 0};
    for (int i = 0; i < 6; ++i)
      for (int c = 0; c < 3; ++c) d[c] += membership[i] * move[i][c];
    shiftedL[k] = static_cast<float>(s.L + d[0]);
    points[k] = {s.L, s.a, s.b};
    offsets[k] = regionOffset(s.a, s.b, d[1], d[2]);
  }

  // Tone curve refitted to the shifted lightness, end points locked, each inner knot
  // moved at most 0.15 and kept non-decreasing.
  std::sort(shiftedL.begin(), shiftedL.end());
  match.dstL[0] = match.srcL[0];
  for (int i = 1; i < 8; ++i) {
    const float at = kKnotLevels[i] * static_cast<float>(n - 1);
    const float quantile = shiftedL[std::min(n - 1, static_cast<std::size_t>(at))];
    const float d = std::min(std::max(quantile - match.srcL[i], -kLargestKnotMove), kLargestKnotMove);
    match.dstL[i] = std::min(std::max(match.srcL[i] + d, match.dstL[i - 1]), match.srcL[8]);
  }
  match.dstL[8] = match.srcL[8];

  regressField(points, offsets, match.abLattice);
}

}  // namespace mv
