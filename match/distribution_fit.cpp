#include "match/distribution_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "match/chroma_guard.h"
#include "match/region_analysis.h"

namespace mv {
namespace {

constexpr int kRounds = 24;
constexpr float kTwoPi = 2 * kPiIn<float>;
constexpr float kShortestCandidate = 0.001f;
constexpr float kLargestShift = 0.12f;

using Vec3 = std::array<float, 3>;

// A float strictly inside 0..1 from the top 24 bits of a 32-bit value (the very top
// value rounds to 1, where the Box-Muller radius is 0).
float unitValue(uint32_t w) { return (static_cast<float>(w >> 8) + 0.5f) * 5.9604645e-8f; }

float dot(const Vec3& x, const Vec3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }

// An order-preserving unsigned key of a float: equal floats give equal keys (-0 is
// keyed as +0), and NaNs sort to the ends instead of breaking the sort.
uint32_t orderKey(float v) {
  if (v == 0.0f) v = 0.0f;
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Sorts items stably by a 32-bit key (least significant digit first, three 11-bit
// digits), with scratch as working space. Linear in the count: the transport sorts
// 144 times per fit.
template <class T, class KeyOf>
void radixSort(std::vector<T>& items, std::vector<T>& scratch, KeyOf keyOf) {
  scratch.resize(items.size());
  for (int shift = 0; shift < 32; shift += 11) {
    std::size_t start[2049] = {};
    for (const T& item : items) ++start[((keyOf(item) >> shift) & 2047u) + 1];
    for (int d = 0; d < 2048; ++d) start[d + 1] += start[d];
    for (const T& item : items) scratch[start[(keyOf(item) >> shift) & 2047u]++] = item;
    items.swap(scratch);
  }
}

// The lightness the model's tone curve gives L, exactly as apply maps it: only strictly
// inside a usable black-to-white range, faded in and out over the outer 12 %.
float toneLightness(const PerceptualMatch& m, float L) {
  const float black = m.srcL[0], white = m.srcL[8];
  const float range = white - black;
  if (!(range > 0.04f) || !(L > black && L < white)) return L;
  const float q = (L - black) / range;
  const float t = unitSmoothstep(q / 0.12f) * unitSmoothstep((1.0f - q) / 0.12f);
  return L + t * (m.curve(L) - L);
}

// Every stride-th sample, stride = max(1, count / 12000).
std::vector<Vec3> thin(const std::vector<Vec3>& samples) {
  const std::size_t stride = std::max<std::size_t>(1, samples.size() / kRegionSampleBudget);
  std::vector<Vec3> out;
  out.reserve(samples.size() / stride + 1);
  for (std::size_t i = 0; i < samples.size(); i += stride) out.push_back(samples[i]);
  return out;
}

}  // namespace

std::array<float, 3> gaussianCandidate(uint32_t& state) {
  const uint32_t s = state;
  const uint32_t hashA = 1664525u * s + 1013904223u;
  const uint32_t hashB = 2940799637u * s + 3519870697u;
  const uint32_t hashC = 389569705u * s + 1196435762u;
  const uint32_t hashD = 158984081u * s + 2868466484u;
  const uint32_t hashE = 2862450781u * s + 1649599747u;
  state = 3211393721u * s + 2670642822u;
  return {std::sqrt(-2.0f * std::log(unitValue(hashA))) * std::cos(kTwoPi * unitValue(hashC)),
          std::sqrt(-2.0f * std::log(unitValue(hashB))) * std::cos(kTwoPi * unitValue(hashD)),
          std::sqrt(-2.0f * std::log(unitValue(hashE))) * std::cos(kTwoPi * unitValue(state))};
}

std::array<std::array<float, 3>, 3> orthonormalBasis(uint32_t& state) {
  std::array<Vec3, 3> e{};
  for (int k = 0; k < 3; ++k) {
    for (;;) {
      Vec3 g = gaussianCandidate(state);
      for (int j = 0; j < k; ++j) {
        const float c = dot(g, e[j]);
        for (int x = 0; x < 3; ++x) g[x] -= c * e[j][x];
      }
      const float len = std::sqrt(dot(g, g));
      if (len > kShortestCandidate) {
        for (int x = 0; x < 3; ++x) e[k][x] = g[x] / len;
        break;
      }
    }
  }
  return e;
}

std::array<float, 2> transportShift(float a, float b, float ta, float tb) {
  static constexpr ChromaShiftBounds<float> kBounds{0.005f,     0.00001f, 0.02f, 0.06f,
                                                    2.8795927f, 0.8f,     0.1f,  kLargestShift};
  return boundedChromaShift(a, b, ta, tb, kBounds);
}

ReferenceRank referenceRank(std::size_t r, std::size_t n, std::size_t m) {
  // pos = ((2r + 1) m - n) / 2n: floor and fraction come from the exact integer
  // numerator, so equal counts read rank r exactly, whatever the rounding.
  const int64_t num = (2 * static_cast<int64_t>(r) + 1) * static_cast<int64_t>(m) - static_cast<int64_t>(n);
  const int64_t den = 2 * static_cast<int64_t>(n);
  const int64_t last = static_cast<int64_t>(m) - 1;
  int64_t j = num >= 0 ? num / den : -((-num + den - 1) / den);
  j = std::min<int64_t>(std::max<int64_t>(j, 0), last);
  const double f = static_cast<double>(num - j * den) / static_cast<double>(den);
  return {static_cast<std::size_t>(j), static_cast<std::size_t>(std::min<int64_t>(j + 1, last)),
          static_cast<float>(std::min(std::max(f, 0.0), 1.0))};
}

void fitDistribution(const std::vector<std::array<float, 3>>& frameSamples,
                     const std::vector<std::array<float, 3>>& referenceSamples, PerceptualMatch& match) {
  match.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  if (frameSamples.size() < kFewestRegionSamples || referenceSamples.size() < kFewestRegionSamples) return;

  const std::vector<Vec3> S = thin(frameSamples), R = thin(referenceSamples);
  const std::size_t n = S.size(), m = R.size();

  // Working points: chroma doubled, so a chroma difference weighs twice a lightness one.
  std::vector<Vec3> X(n), Y(m);
  for (std::size_t i = 0; i < n; ++i) X[i] = {toneLightness(match, S[i][0]), 2 * S[i][1], 2 * S[i][2]};
  for (std::size_t j = 0; j < m; ++j) Y[j] = {R[j][0], 2 * R[j][1], 2 * R[j][2]};

  std::vector<ReferenceRank> reads(n);
  for (std::size_t r = 0; r < n; ++r) reads[r] = referenceRank(r, n, m);

  std::vector<float> p(n), q(m);
  std::vector<uint64_t> order(n), orderScratch;  // projection key above, frame index below
  std::vector<uint32_t> qKeys(m), qScratch;
  uint32_t state = kTransportSeed;
  for (int round = 0; round < kRounds; ++round) {
    const std::array<Vec3, 3> basis = orthonormalBasis(state);
    for (const Vec3& e : basis) {
      for (std::size_t i = 0; i < n; ++i) p[i] = dot(e, X[i]);
      for (std::size_t j = 0; j < m; ++j) qKeys[j] = orderKey(dot(e, Y[j]));
      radixSort(qKeys, qScratch, [](uint32_t key) { return key; });
      for (std::size_t j = 0; j < m; ++j) {
        const uint32_t u = (qKeys[j] & 0x80000000u) ? (qKeys[j] & 0x7fffffffu) : ~qKeys[j];
        std::memcpy(&q[j], &u, sizeof u);
      }
      // The sort is stable from index order, so equal projections stay in frame index
      // order and the result does not depend on a sort implementation.
      for (std::size_t i = 0; i < n; ++i) order[i] = (static_cast<uint64_t>(orderKey(p[i])) << 32) | i;
      radixSort(order, orderScratch, [](uint64_t item) { return static_cast<uint32_t>(item >> 32); });
      for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = static_cast<uint32_t>(order[r]);
        const ReferenceRank& k = reads[r];
        const float target = q[k.j0] + k.f * (q[k.j1] - q[k.j0]);
        const float move = target - p[i];
        for (int x = 0; x < 3; ++x) X[i][x] += move * e[x];
      }
    }
  }

  // Each sample's bounded chroma shift, regressed at the sample's own colour.
  std::vector<std::array<float, 2>> shifts(n);
  for (std::size_t i = 0; i < n; ++i) shifts[i] = transportShift(S[i][1], S[i][2], 0.5f * X[i][1], 0.5f * X[i][2]);
  regressField(S, shifts, match.abLattice);
}

void fitDistributionMethod(const FitInputs& in, PerceptualMatch& match, std::string*) {
  match.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  fitDistribution(in.shotSamples, in.referenceSamples, match);
}

}  // namespace mv
