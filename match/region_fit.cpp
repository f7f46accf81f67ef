/*
 * Turns two images into six colour regions each, pairs them softly, and gives every shot sample a
 * blend of the region moves. The lightness part of that blend only reshapes the tone curve,
 * through quantiles of the shifted samples. The chroma part is limited per sample and then
 * regressed onto the lattice. srcL must already be filled, because the new knots are measured
 * against it.
 */
#include "match/region_fit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "match/chroma_guard.h"
#include "match/region_analysis.h"

namespace mv {
namespace {

constexpr double kPairingChromaWeight = 1.0;
constexpr double kLargestOffset = 0.12;
constexpr float kLargestKnotMove = 0.15f;
constexpr float kKnotLevels[9] = {0.005f, 0.1f, 0.25f, 0.4f, 0.5f, 0.6f, 0.75f, 0.9f, 0.995f};

}  // namespace

std::array<float, 2> regionOffset(float a, float b, double da, double db) {
  static constexpr ChromaShiftBounds<double> kBounds{0.005, 0.00001, 0.04, 0.06, 2.8795927, 0.8, 0.1, kLargestOffset};
  // The bound takes the wanted colour, not the move, so the move is added to (a, b) first.
  const std::array<double, 2> shift = boundedChromaShift<double>(a, b, a + da, b + db, kBounds);
  return {static_cast<float>(shift[0]), static_cast<float>(shift[1])};
}

void fitRegionMatch(const AnalysisImage& shot, const AnalysisImage& reference, PerceptualMatch& match) {
  // Zeroed before the early return, so a lattice from an earlier fit cannot survive it.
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
    // An empty shot region also gets a move here, but its membership is 0, so it shifts no sample.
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
    // Memberships sum to 1, so d is a weighted mean: shares 0.7 and 0.3 of moves 0.10 and -0.10
    // give 0.04.
    for (int i = 0; i < 6; ++i)
      for (int c = 0; c < 3; ++c) d[c] += membership[i] * move[i][c];
    shiftedL[k] = static_cast<float>(s.L + d[0]);
    // Keyed by the unshifted colour, which the offset is relative to.
    points[k] = {s.L, s.a, s.b};
    offsets[k] = regionOffset(s.a, s.b, d[1], d[2]);
  }

  // Tone curve refitted to the shifted lightness, end points locked, each inner knot
  // moved at most 0.15 and kept non-decreasing.
  std::sort(shiftedL.begin(), shiftedL.end());
  match.dstL[0] = match.srcL[0];
  for (int i = 1; i < 8; ++i) {
    // The rank is truncated: with n = 12000, level 0.25 gives 2999.75 and reads element 2999.
    const float at = kKnotLevels[i] * static_cast<float>(n - 1);
    const float quantile = shiftedL[std::min(n - 1, static_cast<std::size_t>(at))];
    // With srcL 0.40 and quantile 0.62, the move of 0.22 is cut to 0.15.
    const float d = std::min(std::max(quantile - match.srcL[i], -kLargestKnotMove), kLargestKnotMove);
    // Reads the previous knot's final value, so knots must be set in ascending order.
    match.dstL[i] = std::min(std::max(match.srcL[i] + d, match.dstL[i - 1]), match.srcL[8]);
  }
  match.dstL[8] = match.srcL[8];

  regressField(points, offsets, match.abLattice);
}

void fitRegionMethod(const FitInputs& in, PerceptualMatch& match, std::string*) {
  fitRegionMatch(in.shot, in.reference, match);
}

}  // namespace mv
