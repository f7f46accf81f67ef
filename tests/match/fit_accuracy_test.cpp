// Accuracy of the match fits: every number of a fitted profile against the same steps
// worked out again, independently and in double precision, on small fixtures that
// take every branch (unequal sample counts, every tonal zone, the limits and caps,
// ties).
//
// The fits run in single precision; the reference here runs in double precision, so
// two things can separate them:
//  - rounding. Each fitted number is a smooth function of the samples' Oklab colours,
//    which mv::lab gives within kLabL / kLabAB of the exact conversion. Alongside each
//    number the reference works out how far the fit's value of it can lie: those
//    input errors and each step's own single-precision rounding, carried through the
//    step to first order (the comment at each step says how). Every number is held to
//    its own bound.
//  - a discrete choice (a threshold test, a quantile's pick, a sample's nearest region,
//    a transport rank) whose value lies within rounding of its threshold: there both
//    answers are right and the two fits part ways. The reference notes every choice
//    that comes that close (Trace), and each fixture must have none, so that both
//    sides take the same branches and only rounding is left. The reference also counts
//    the branches it takes, and each case names the branches it is there to exercise.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "match/chroma_guard.h"
#include "match/distribution_fit.h"
#include "match/match_driver.h"
#include "core/perceptual_match.h"
#include "match/region_analysis.h"
#include "match/region_fit.h"
#include "match/scene_fit.h"
#include "support/oklab_reference.h"

namespace {

using D2 = std::array<double, 2>;
using D3 = std::array<double, 3>;
using F3 = std::array<float, 3>;
using mv::AnalysisImage;
using mv::MatchMethod;
using mv::PerceptualMatch;

constexpr double kPi = 3.14159265358979323846;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Unit roundoff of single precision.
constexpr double kEps = 1.0 / 16777216.0;
// How far mv::lab's L and (a, b) may lie from the exact conversion. Over all 8-bit
// code values the largest errors are about 1.8e-7 (L) and 4.2e-7 (a); the tests hold
// mv::lab to these bounds on every colour they use and on the lattice nodes.
constexpr double kLabL = 2.5e-7;
constexpr double kLabAB = 6e-7;

// The error of the Oklab samples as a fit sees them: kLabL / kLabAB when the fit
// converts code values itself; 0 where a test hands the fit and the reference the
// same single-precision samples.
struct InputError {
  double L = kLabL, ab = kLabAB;
};
InputError gInput;
struct SharedSamples {
  SharedSamples() { gInput = {0, 0}; }
  ~SharedSamples() { gInput = {}; }
};

// ---------------------------------------------------------------------------------
// Shared double-precision helpers

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

double smooth(double x) {
  x = clamp01(x);
  return x * x * (3 - 2 * x);
}

// Shadow, midtone and highlight weights of a normalised lightness.
struct Zones {
  double w[3];
};
Zones zones(double q) {
  const double h = smooth((q - 0.55) / 0.4), s = 1 - smooth((q - 0.15) / 0.4);
  return {{s, 1 - s - h, h}};
}

// Oklab of lattice node (i, j, k): code values (i/8, j/8, k/8).
D3 nodeLab(int node) { return mvtest::oklabReference(node % 9 / 8.0, node / 9 % 9 / 8.0, node / 81 / 8.0); }

// Order statistic at trunc(p x (n - 1)) of ascending values.
double atLevel(const std::vector<double>& sorted, double p) {
  const std::size_t n = sorted.size();
  return sorted[std::min(n - 1, static_cast<std::size_t>(p * static_cast<double>(n - 1)))];
}

// Wraps an angle difference into -pi..pi (the fits use these single-precision
// constants for pi and 2 pi).
double wrapAngle(double h) {
  while (h > 3.1415927) h -= 6.2831855;
  while (h < -3.1415927) h += 6.2831855;
  return h;
}

// What the reference did: the branches it took, and each discrete choice whose value
// came within its single-precision error of the threshold.
struct Trace {
  std::map<std::string, int> took;
  std::vector<std::string> close;

  void branch(const char* name) { ++took[name]; }
  void choice(const char* what, double value, double threshold, double tol) {
    if (std::fabs(value - threshold) < tol) {
      std::ostringstream s;
      s << what << ": " << value << " against " << threshold << " (error up to " << tol << ")";
      if (close.size() < 12)
        close.push_back(s.str());
      else
        close.back() = "...";
    }
  }
  std::string report() const {
    std::string out;
    for (const std::string& c : close) out += "\n  " + c;
    return out;
  }
};

// A fixture takes every branch it names and makes no choice within rounding of its
// threshold.
void expectCleanFixture(const Trace& trace, const std::vector<const char*>& branches) {
  EXPECT_TRUE(trace.close.empty()) << "choices too close to call:" << trace.report();
  for (const char* b : branches) {
    const auto it = trace.took.find(b);
    EXPECT_TRUE(it != trace.took.end() && it->second > 0) << "branch not taken: " << b;
  }
}

// Compares n stored numbers with the reference, each within its bound plus its own
// rounding to the stored type (half an ulp); reports the count outside and the worst.
template <class T>
void expectNear(const std::string& what, const T* got, const double* want, const double* bounds, std::size_t n) {
  const double stored = sizeof(T) == sizeof(float) ? kEps : 1e-16;
  std::size_t bad = 0, worst = 0;
  double worstRatio = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const double allowed = bounds[i] + stored * std::fabs(want[i]);
    const double e = std::fabs(static_cast<double>(got[i]) - want[i]);
    if (!(e <= allowed)) ++bad;
    const double ratio = e / (allowed + 1e-300);
    if (!(ratio <= worstRatio)) worstRatio = ratio, worst = i;
  }
  EXPECT_EQ(bad, 0u) << what << ": " << bad << " of " << n << " outside their bounds; worst [" << worst << "] "
                     << got[worst] << " against " << want[worst] << " (bound " << bounds[worst] << ")";
}
template <class T>
void expectNear(const std::string& what, const T* got, const double* want, std::size_t n, double bound) {
  expectNear(what, got, want, std::vector<double>(n, bound).data(), n);
}
template <class T>
void expectNear(const std::string& what, T got, double want, double bound) {
  expectNear(what, &got, &want, 1, bound);
}

// ---------------------------------------------------------------------------------
// Fixtures: small analysis images

// Deterministic noise in -1..1.
double noise(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return (x & 0xffffff) / 8388607.5 - 1;
}

// A band of rows of one colour with per-pixel grain (code values, before the 1/255
// steps of an analysis image). Channels may leave 0..1: the samplers clamp.
struct Band {
  int rows;
  double r, g, b, grain;
};

// width x (sum of rows) pixels, bands top to bottom, quantised to 1/255 like every
// analysis image; every `hole`-th pixel (from pixel 3) is NaN and skipped by the
// samplers.
AnalysisImage banded(int width, const std::vector<Band>& bands, uint32_t seed, int hole = 0) {
  AnalysisImage img;
  img.width = width;
  for (const Band& b : bands) img.height += b.rows;
  img.pixels.resize(static_cast<std::size_t>(width) * img.height * 4);
  std::size_t i = 0;
  for (const Band& b : bands)
    for (int y = 0; y < b.rows; ++y)
      for (int x = 0; x < width; ++x, ++i) {
        const double c[3] = {b.r, b.g, b.b};
        for (int k = 0; k < 3; ++k) {
          const double v = c[k] + b.grain * noise(seed + 977 * static_cast<uint32_t>(i) + 131 * k);
          img.pixels[i * 4 + k] = static_cast<float>(std::round(v * 255) / 255);
        }
        img.pixels[i * 4 + 3] = 1;
        if (hole > 0 && i >= 3 && (i - 3) % hole == 0) img.pixels[i * 4 + 1] = kNaN;
      }
  return img;
}

// ---------------------------------------------------------------------------------
// Reference: chroma guard and weighted quantiles

// Tolerance of a threshold test on a chroma or lightness worked out from a few Oklab
// coordinates: each is within kLabAB, and a handful of single-precision operations
// on values below 2 add a few 1e-7.
constexpr double kChoiceTol = 1e-5;

// How far a limit's turn may lie from the exact one when its target is known within
// targetTol: the target's hue moves by targetTol / c1, the colour's by kLabAB / c0.
double turnTol(double c0, double c1, double targetTol) {
  return 2 * (targetTol / std::max(c1, 1e-9) + kLabAB / std::max(c0, 1e-9)) + 1e-6;
}

// The limits below note their close calls with the colour within kChoiceTol and the
// target within targetTol.
D2 guardRef(double L, double a0, double b0, double a1, double b1, Trace& tr, double targetTol = kChoiceTol) {
  const double c0 = std::hypot(a0, b0), c1 = std::hypot(a1, b1);
  const double reach = (0.012 + 0.1 * std::max(smooth((L - 0.3) / 0.35), smooth((c0 - 0.008) / 0.03))) *
                       (1 - 0.7 * smooth((L - 0.85) / 0.12));
  double ga = a1, gb = b1;
  // The hue branch and the neutral one part ways only where the floor on lost chroma
  // acts (c1 below half of c0) or the target's hue is undefined (c1 near 1e-5).
  if (c1 < 0.5 * c0 + targetTol) tr.choice("guard chroma against 0.005", c0, 0.005, kChoiceTol);
  if (c0 > 0.005 - kChoiceTol) tr.choice("guard target chroma against 1e-5", c1, 0.00001, targetTol);
  if (c0 > 0.005 && c1 > 0.00001) {
    tr.branch("guard.hue");
    const double hue0 = std::atan2(b0, a0);
    double dh = wrapAngle(std::atan2(b1, a1) - hue0);
    const double u = smooth((c0 - 0.04) / 0.06);
    const double turn = 3.1415927 - 2.7925928 * u;
    if (turn < 3.1415) tr.choice("guard turn near a half turn", std::fabs(dh), 3.1415927, turnTol(c0, c1, targetTol));
    if (std::fabs(dh) > turn) tr.branch("guard.turnLimited");
    dh = std::min(std::max(dh, -turn), turn);
    const double floor = c0 * (0.5 + 0.3 * u), cap = c0 + reach;
    if (c1 < floor) tr.branch("guard.lossFloor");
    if (std::max(c1, floor) > cap) tr.branch("guard.growthCap");
    const double c = std::min(std::max(c1, floor), cap);
    ga = c * std::cos(hue0 + dh);
    gb = c * std::sin(hue0 + dh);
  } else if (c1 > 0.00001 && c1 > c0 + reach) {
    tr.branch("guard.neutralCapped");
    ga *= (c0 + reach) / c1;
    gb *= (c0 + reach) / c1;
  } else {
    tr.branch("guard.neutralFree");
  }
  double da = ga - a0, db = gb - b0;
  const double len = std::hypot(da, db);
  if (len > 0.12) {
    tr.branch("guard.lengthCap");
    da *= 0.12 / len;
    db *= 0.12 / len;
  }
  return {da, db};
}

struct Quantiles {
  double q[33] = {};
  bool valid = false;
};

// 33 weighted quantiles. sumTol is how far the fit's running weight sums may lie from
// these (its weights are single-precision zone weights): a level whose target lies
// that close to a running sum could pick the neighbouring value.
Quantiles quantilesRef(std::vector<std::pair<double, double>> pairs, Trace& tr, double sumTol = 0,
                       double valueTol = 0) {
  Quantiles out;
  if (pairs.empty()) return out;
  double W = 0;
  for (const auto& p : pairs) W += p.second;
  tr.choice("quantile weight against 8", W, 8, sumTol);
  if (pairs.size() < 16 || W < 8) {
    tr.branch("quantiles.invalid");
    return out;
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<double> running(pairs.size());
  double sum = 0;
  for (std::size_t j = 0; j < pairs.size(); ++j) running[j] = sum += pairs[j].second;
  std::size_t j = 0;
  for (int i = 0; i < 33; ++i) {
    const double target = (i + 0.5) / 33 * W;
    while (j + 1 < pairs.size() && running[j] < target) ++j;
    // Close calls matter only where the neighbouring value differs. With weights the fit
    // holds exactly (sumTol 0) both sides add and compare the same numbers.
    const double slack = sumTol > 0 ? sumTol + 1e-12 * W : 0;
    if (j > 0 && pairs[j].first - pairs[j - 1].first > valueTol)
      tr.choice("quantile pick (previous pair)", running[j - 1], target, slack);
    if (j + 1 < pairs.size() && pairs[j + 1].first - pairs[j].first > valueTol)
      tr.choice("quantile pick (next pair)", running[j], target, slack);
    out.q[i] = pairs[j].first;
  }
  for (int k = 1; k < 33; ++k) {
    if (out.q[k] < out.q[k - 1] + 0.000001) tr.branch("quantiles.pushedApart");
    out.q[k] = std::max(out.q[k], out.q[k - 1] + 0.000001);
  }
  out.valid = true;
  return out;
}

// ---------------------------------------------------------------------------------
// Reference: region analysis

struct Sample {
  double L, a, b, y;
};
struct Region {
  double weight, L, a, b, y;
};
struct Pairing {
  double w[6][6], cost[6], structure[6];
  double wTol[6][6];  // how far the fit's weights may lie from these
  double structureTol[6];
};

std::vector<Sample> samplesRef(const AnalysisImage& img, std::size_t budget) {
  std::vector<Sample> out;
  const std::size_t pixels = img.pixels.size() / 4;
  if (pixels == 0 || img.width <= 0 || img.height <= 0) return out;
  const std::size_t stride = std::max<std::size_t>(1, pixels / budget);
  for (std::size_t i = 0; i < pixels; i += stride) {
    const float* p = &img.pixels[i * 4];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const D3 c = mvtest::oklabReference(clamp01(p[0]), clamp01(p[1]), clamp01(p[2]));
    out.push_back({c[0], c[1], c[2], static_cast<double>(i / img.width) / std::max(img.height - 1, 1)});
  }
  return out;
}

double kmeansDistance(const Sample& s, const Region& c) {
  return (s.L - c.L) * (s.L - c.L) + 4 * (s.a - c.a) * (s.a - c.a) + 4 * (s.b - c.b) * (s.b - c.b) +
         0.04 * (s.y - c.y) * (s.y - c.y);
}

// How far the fit's single-precision distance of a sample to a centre may lie from
// the exact one: both ends of each difference carry the samples' error (the centre is
// a mean of samples, rounded to a float: kEps more), and the squares and sums round.
double distanceTol(const Sample& s, const Region& c) {
  const double dL = std::fabs(s.L - c.L), dab = std::fabs(s.a - c.a) + std::fabs(s.b - c.b);
  return 2 * dL * (2 * gInput.L + kEps) + 8 * dab * (2 * gInput.ab + kEps) +
         8 * kEps * (kmeansDistance(s, c) + dL + 4 * dab);
}

// The index of the nearest centre (the lower index on ties), noting a close call
// between two centres that differ.
int nearestRegion(const Sample& s, const std::vector<Region>& regions, Trace& tr, bool withHeight,
                  bool nonEmptyOnly = false) {
  double d[6];
  int best = -1;
  for (int r = 0; r < 6; ++r) {
    Region c = regions[r];
    if (!withHeight) c.y = s.y;
    d[r] = kmeansDistance(s, c);
    if (nonEmptyOnly && regions[r].weight <= 0) continue;
    if (best < 0 || d[r] < d[best]) best = r;
  }
  for (int r = 0; r < 6; ++r) {
    if (r == best || (nonEmptyOnly && regions[r].weight <= 0)) continue;
    const Region& x = regions[r];
    const Region& y = regions[best];
    if (x.L == y.L && x.a == y.a && x.b == y.b && (!withHeight || x.y == y.y)) continue;  // same centre
    Region cr = regions[r], cb = regions[best];
    if (!withHeight) cr.y = cb.y = s.y;
    tr.choice("nearest region", d[r], d[best], distanceTol(s, cr) + distanceTol(s, cb));
  }
  return best;
}

std::vector<Region> regionsRef(const std::vector<Sample>& samples, Trace& tr) {
  const std::size_t n = samples.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return samples[x].L < samples[y].L || (samples[x].L == samples[y].L && x < y);
  });
  std::vector<Region> regions(6);
  for (int r = 0; r < 6; ++r) {
    const std::size_t p = static_cast<std::size_t>(std::floor((2 * r + 1) / 12.0 * static_cast<double>(n - 1)));
    const Sample& s = samples[order[p]];
    regions[r] = {0, s.L, s.a, s.b, s.y};
    // A neighbour in lightness order of another colour could take the seed's place.
    // (Samples of one colour are taken in storage order, as the fit does; any order
    // would do, and it changes only the seed's height.)
    for (std::size_t q : {p - 1, p + 1}) {
      if (q >= n) continue;
      const Sample& t = samples[order[q]];
      if (t.L != s.L || t.a != s.a || t.b != s.b) tr.choice("seed lightness order", t.L, s.L, 2 * gInput.L + 2 * kEps);
    }
  }
  std::vector<int> member(n, 0);
  std::vector<double> count(6);
  for (int it = 0; it < 20; ++it) {
    for (std::size_t i = 0; i < n; ++i) member[i] = nearestRegion(samples[i], regions, tr, true);
    // Extended-precision sums: a region of one repeated colour has exactly that colour
    // as its mean, as it has in the fit (whose samples are single precision).
    long double sum[6][4] = {};
    std::fill(count.begin(), count.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const Sample& s = samples[i];
      long double* t = sum[member[i]];
      t[0] += s.L, t[1] += s.a, t[2] += s.b, t[3] += s.y;
      count[member[i]] += 1;
    }
    for (int r = 0; r < 6; ++r)
      if (count[r] > 0)
        regions[r] = {0, static_cast<double>(sum[r][0] / count[r]), static_cast<double>(sum[r][1] / count[r]),
                      static_cast<double>(sum[r][2] / count[r]), static_cast<double>(sum[r][3] / count[r])};
  }
  for (int r = 0; r < 6; ++r) {
    regions[r].weight = count[r] / static_cast<double>(n);
    if (count[r] == 0) tr.branch("regions.empty");
  }
  return regions;
}

void rangeRef(const std::vector<Sample>& samples, double& lo, double& hi, Trace& tr) {
  std::vector<double> L;
  for (const Sample& s : samples) L.push_back(s.L);
  std::sort(L.begin(), L.end());
  const double last = static_cast<double>(L.size() - 1);
  lo = L[static_cast<std::size_t>(0.005 * last)];
  hi = L[static_cast<std::size_t>(0.995 * last)];
  if (hi < lo + 0.04) {
    tr.branch("range.widened");
    hi = lo + 0.04;
  }
}

// The pairing, and the bound of each weight: the weights are exp(-4 cost) normalised,
// so each moves by 4 (its cost's error + the weighted mean cost error) of itself. A
// cost's error, first order, with every region mean within gInput and the ranges' ends
// too: the rank term 2 |4 dl| 4 (dls + dlr); the colour term (4 |dH| ddH + 2 |dC|
// ddC) / 0.04^2, where the hue chord dH and chroma difference dC move by at most twice
// and once the chroma points' error (sqrt 2 gInput.ab each); the height term by its
// heights' rounding (kEps each); the size term is exact.
Pairing pairingRef(const std::vector<Region>& src, const std::vector<Region>& ref, double srcLo, double srcHi,
                   double refLo, double refHi, double chromaWeight, Trace& tr) {
  Pairing out{};
  const double point = std::sqrt(2.0) * gInput.ab;
  for (int i = 0; i < 6; ++i) {
    const Region& s = src[i];
    double cost[6], structure[6], costTol[6] = {}, rankTol[6] = {};
    for (int j = 0; j < 6; ++j) {
      const Region& r = ref[j];
      if (r.weight <= 0) {
        cost[j] = 1e30, structure[j] = 0;
        continue;
      }
      const double ls = (s.L - srcLo) / (srcHi - srcLo), lr = (r.L - refLo) / (refHi - refLo);
      const double tl = std::pow(4 * (ls - lr), 2);
      const double ty = std::pow((s.y - r.y) / 0.35, 2);
      const double cs = std::hypot(s.a, s.b), cr = std::hypot(r.a, r.b);
      double dh = std::atan2(s.b, s.a) - std::atan2(r.b, r.a);
      while (dh > 3.14159265) dh -= 6.2831853;
      while (dh < -3.14159265) dh += 6.2831853;
      const double dH = 2 * std::sqrt(cs * cr) * std::sin(dh / 2);
      const double dC = (cs - cr) * chromaWeight;
      const double tc = (2 * dH * dH + dC * dC) / (0.04 * 0.04);
      const double ts = std::max(0.0, std::log(s.weight / r.weight));
      if (ts > 0) tr.branch("pairing.sizeTerm");
      cost[j] = tl + ty + tc + ts;
      structure[j] = tl + ty;
      const double dls = gInput.L * (2 + 2 * std::fabs(ls)) / (srcHi - srcLo);
      const double dlr = gInput.L * (2 + 2 * std::fabs(lr)) / (refHi - refLo);
      rankTol[j] = 2 * std::fabs(4 * (ls - lr)) * 4 * (dls + dlr) + 2 * std::fabs(s.y - r.y) * 2 * kEps / (0.35 * 0.35);
      costTol[j] = rankTol[j] +
                   (4 * std::fabs(dH) * 2 * 2 * point + 2 * std::fabs(dC) * chromaWeight * 2 * point) / (0.04 * 0.04);
    }
    int best = 0;
    for (int j = 1; j < 6; ++j)
      if (cost[j] < cost[best]) best = j;
    out.cost[i] = cost[best];
    double e[6], sum = 0;
    for (int j = 0; j < 6; ++j) sum += e[j] = cost[j] < 1e29 ? std::exp(-4 * (cost[j] - cost[best])) : 0;
    out.structure[i] = 0;
    if (!(sum > 0)) tr.branch("pairing.oneHot");
    double meanTol = 0;
    for (int j = 0; j < 6; ++j) {
      out.w[i][j] = sum > 0 ? e[j] / sum : (j == best ? 1 : 0);
      out.structure[i] += out.w[i][j] * structure[j];
      meanTol += out.w[i][j] * costTol[j];
    }
    out.structureTol[i] = 0;
    for (int j = 0; j < 6; ++j) {
      out.wTol[i][j] = out.w[i][j] * 4 * (costTol[j] + meanTol) + 4 * kEps * out.w[i][j];
      out.structureTol[i] += out.wTol[i][j] * structure[j] + out.w[i][j] * rankTol[j];
    }
  }
  return out;
}

// Memberships, and (with dm) the bound of each: the fit's exponent d^2 / 0.005 moves by
// the distance's bound / 0.005, plus rounding; normalising adds the weighted mean of
// those relative errors; and exponentials below the smallest normal float round
// coarsely or to 0.
void membershipRef(const Sample& s, const std::vector<Region>& regions, double* m, Trace& tr, double* dm = nullptr) {
  double sum = 0, rho[6] = {};
  for (int j = 0; j < 6; ++j) {
    Region c = regions[j];
    c.y = s.y;
    const double x = kmeansDistance(s, c) / 0.005;
    m[j] = regions[j].weight > 0 ? std::exp(-x) : 0;
    rho[j] = distanceTol(s, c) / 0.005 + 2 * kEps * (x + 1);
    sum += m[j];
  }
  // The fit's exponents may each be off by their bound, so the sum's log by the largest.
  tr.choice("membership sum against 1e-30 (log)", std::log(std::max(sum, 1e-300)), std::log(1e-30),
            *std::max_element(rho, rho + 6));
  if (sum >= 1e-30) {
    double mean = 0;
    for (int j = 0; j < 6; ++j) m[j] /= sum, mean += m[j] * rho[j];
    // A single-precision exponential below the smallest normal float (1.2e-38) loses
    // its precision or underflows to 0.
    if (dm)
      for (int j = 0; j < 6; ++j) dm[j] = m[j] * (rho[j] + mean) + 1.2e-38 / sum;
    return;
  }
  tr.branch("membership.nearest");
  const int nearest = nearestRegion(s, regions, tr, false, true);
  for (int j = 0; j < 6; ++j) m[j] = j == nearest ? 1 : 0;
  if (dm) std::fill(dm, dm + 6, 0.0);
}

// How far a piecewise smooth map's outputs move when each input moves by its bound:
// first order, their largest change over the corners of the inputs' error box.
template <std::size_t N, class F>
auto cornerTol(F f, const std::array<double, N>& x, const std::array<double, N>& dx) {
  const auto at = f(x);
  auto tol = at;
  for (auto& t : tol) t = 0;
  for (unsigned corner = 0; corner < (1u << N); ++corner) {
    std::array<double, N> y = x;
    for (std::size_t k = 0; k < N; ++k) y[k] += (corner >> k & 1) ? dx[k] : -dx[k];
    const auto v = f(y);
    for (std::size_t c = 0; c < tol.size(); ++c) tol[c] = std::max(tol[c], std::fabs(v[c] - at[c]));
  }
  return tol;
}

// The 1458-float lattice, node by node (red fastest), as doubles; with tol, the bound
// of each entry. The fit's node colours come from mv::lab (within kLabL / kLabAB) and
// its points carry gInput; each kernel exponent then moves by at most its derivative
// times those errors plus its single-precision rounding, which moves the weighted mean
// by sum(w dx |v - mean|) / (sum(w) + 4); the values' own bounds (valueTol) pass
// through the weighted means.
std::vector<double> regressRef(const std::vector<D3>& points, const std::vector<D2>& values,
                               std::vector<double>* tol = nullptr, const std::vector<D2>* valueTol = nullptr,
                               Trace* tr = nullptr) {
  std::vector<double> out(1458);
  if (tol) tol->assign(1458, 0.0);
  const std::size_t n = points.size();
  std::vector<double> E(n), F(n), dx(n), dy(n);
  for (int node = 0; node < 729; ++node) {
    const D3 at = nodeLab(node);
    double se = 0, sf = 0, ve[2] = {0, 0}, vf[2] = {0, 0}, sfTol = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double dL = points[k][0] - at[0], da = points[k][1] - at[1], db = points[k][2] - at[2];
      const double x = (dL * dL + 4 * da * da + 4 * db * db) / 0.0072, y = dL * dL / 0.0128;
      E[k] = std::exp(-x), F[k] = std::exp(-y);
      dx[k] = (2 * std::fabs(dL) * (kLabL + gInput.L) + 8 * (std::fabs(da) + std::fabs(db)) * (kLabAB + gInput.ab)) /
                  0.0072 +
              6 * kEps * (x + 1);
      dy[k] = 2 * std::fabs(dL) * (kLabL + gInput.L) / 0.0128 + 6 * kEps * (y + 1);
      se += E[k], sf += F[k], sfTol += F[k] * dy[k];
      for (int c = 0; c < 2; ++c) ve[c] += E[k] * values[k][c], vf[c] += F[k] * values[k][c];
    }
    if (tr) tr->choice("lightness band weight against 1e-6", sf, 1e-6, sfTol);
    for (int c = 0; c < 2; ++c) {
      const double band = sf > 1e-6 ? vf[c] / sf : 0;
      const double v = (ve[c] + 4 * band) / (se + 4);
      out[2 * node + c] = v;
      if (!tol) continue;
      double eTerm = 0, fTerm = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const double own = valueTol ? (*valueTol)[k][c] : 0;
        eTerm += E[k] * (dx[k] * std::fabs(values[k][c] - v) + own);
        if (sf > 1e-6) fTerm += F[k] * (dy[k] * std::fabs(values[k][c] - band) + own) / sf;
      }
      (*tol)[2 * node + c] = (eTerm + 4 * fTerm) / (se + 4) + 4 * kEps * std::fabs(v);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Reference: base fit (Classic)

// A fitted profile in double precision; zone order shadow, midtone, highlight.
// Each field comes with the bound within which the fit must give it.
struct Profile {
  double srcL[9], dstL[9], refL[9], refAB[2] = {0, 0};
  double zoneAB[3][2] = {}, zoneScale[3] = {1, 1, 1};
  std::vector<double> lattice;  // empty or 1458

  double knotsTol = 0, dstTol = 0, refABTol = 0, zoneABTol[3][2] = {}, zoneScaleTol[3] = {};
  std::vector<double> latticeTol;  // per entry
};

// How far the single-precision zone weights may lie from the exact ones, for a sample
// at normalised lightness t of an image whose black-to-white range is `range`. Outside
// its ramp a weight is exactly 0 or 1 (shadows ramp over t = 0.15..0.55, highlights
// over 0.55..0.95, midtones over both), with room for t's own error; inside, it moves
// by at most 1.5 / 0.4 times t's error, and t = (L - lo) / range takes the Oklab
// error of L, lo and hi: (2 + 2|t|) kLabL / range, plus rounding.
Zones zoneWeightTol(double t, double range) {
  const double dt = (2 + 2 * std::fabs(t)) * gInput.L / range + 4 * kEps * (1 + std::fabs(t));
  const double dw = 3.75 * dt + 8 * kEps;
  auto ramp = [&](double from, double to) { return t > from - dt && t < to + dt ? dw : 0.0; };
  return {{ramp(0.15, 0.55), ramp(0.15, 0.95), ramp(0.55, 0.95)}};
}

std::vector<D3> labSamplesRef(const AnalysisImage& img) {
  std::vector<D3> out;
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  const std::size_t k = std::max<std::size_t>(1, n / 40000);
  for (std::size_t i = 0; i < n; i += k) {
    const float* p = &img.pixels[i * 4];
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
      out.push_back(mvtest::oklabReference(clamp01(p[0]), clamp01(p[1]), clamp01(p[2])));
  }
  return out;
}

constexpr double kKnotLevels[9] = {0.005, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 0.995};

void knotsRef(const std::vector<D3>& samples, double* q) {
  std::vector<double> L;
  for (const D3& s : samples) L.push_back(s[0]);
  std::sort(L.begin(), L.end());
  for (int i = 0; i < 9; ++i) q[i] = L.empty() ? kKnotLevels[i] : atLevel(L, kKnotLevels[i]);
}

struct ZoneChroma {
  double a = 0, b = 0, chroma = 0;
  double aTol = 0, bTol = 0, chromaTol = 0;  // bounds of the fit's single-precision means
};

// Zone means of (a, b) and of chroma; zeros for a zone holding a weight of 1 or less.
// The fit sums in single precision. Each mean m = sum(w x) / sum(w) is then off by at
// most: the samples' own error (kLabAB; sqrt 2 of it for chroma), the weights' errors
// sum(dw |x - m|) / W, and the two running sums' rounding, n kEps (sum(w |x|) / W +
// |m|) for n samples.
std::array<ZoneChroma, 3> zoneChromaRef(const std::vector<D3>& samples, double lo, double range, Trace& tr) {
  const std::size_t n = samples.size();
  std::vector<Zones> z, dw;
  for (const D3& s : samples) {
    const double t = (s[0] - lo) / range;
    z.push_back(zones(t));
    dw.push_back(zoneWeightTol(t, range));
  }
  std::array<ZoneChroma, 3> out;
  for (int k = 0; k < 3; ++k) {
    double W = 0, A = 0, B = 0, C = 0, sumTol = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = z[i].w[k];
      W += w, A += w * samples[i][1], B += w * samples[i][2], C += w * std::hypot(samples[i][1], samples[i][2]);
      // Whole weights (0 or 1, exact outside the ramps) add without rounding.
      sumTol += dw[i].w[k] + (w == std::floor(w) ? 0 : kEps * (W + 1));
    }
    tr.choice("zone weight against 1", W, 1, sumTol);
    if (!(W > 1)) {
      tr.branch("classic.emptyZone");
      continue;
    }
    ZoneChroma& o = out[k];
    o.a = A / W, o.b = B / W, o.chroma = C / W;
    auto tol = [&](int c, double m, double own) {
      double weights = 0, size = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = c == 2 ? std::hypot(samples[i][1], samples[i][2]) : samples[i][1 + c];
        weights += dw[i].w[k] * std::fabs(x - m);
        size += z[i].w[k] * std::fabs(x);
      }
      return own + weights / W + n * kEps * (size / W + std::fabs(m)) + 2 * kEps * std::fabs(m);
    };
    o.aTol = tol(0, o.a, gInput.ab);
    o.bTol = tol(1, o.b, gInput.ab);
    o.chromaTol = tol(2, o.chroma, std::sqrt(2.0) * gInput.ab);
  }
  return out;
}

struct Base {
  Profile profile;
  std::vector<D3> shot, ref;
  bool fitted = false;  // the images have the range for a fit
};

Base baseRef(const AnalysisImage& shotImage, const AnalysisImage& refImage, double exposure, Trace& tr) {
  Base out;
  Profile& p = out.profile;
  out.shot = labSamplesRef(shotImage);
  out.ref = labSamplesRef(refImage);
  double s[9], r[9];
  knotsRef(out.shot, s);
  knotsRef(out.ref, r);
  for (int i = 0; i < 9; ++i) p.srcL[i] = p.dstL[i] = s[i], p.refL[i] = r[i];
  double sc = 0, sa = 0, sb = 0;
  for (const D3& x : out.ref) {
    const double c = std::hypot(x[1], x[2]);
    sc += c, sa += c * x[1], sb += c * x[2];
  }
  if (sc > 0.000001) p.refAB[0] = sa / sc, p.refAB[1] = sb / sc;
  // Knots are picks of single-precision lightness. refAB is a chroma-weighted mean (in
  // double) of (a, b): it moves by the samples' error in (a, b) and by their weights'
  // (chroma, within sqrt 2 kLabAB) times their distance from the mean.
  p.knotsTol = gInput.L;
  p.dstTol = gInput.L;
  double spread = 0;
  for (const D3& x : out.ref) spread += std::max(std::fabs(x[1] - p.refAB[0]), std::fabs(x[2] - p.refAB[1]));
  p.refABTol = sc > 0.000001 ? gInput.ab + std::sqrt(2.0) * gInput.ab * spread / sc : 0;
  tr.choice("shot range against 0.04", s[8] - s[0], 0.04, 2 * gInput.L + 4 * kEps);
  tr.choice("reference range against 0.04", r[8] - r[0], 0.04, 2 * gInput.L + 4 * kEps);
  if (!(s[8] - s[0] > 0.04) || !(r[8] - r[0] > 0.04)) {
    tr.branch("classic.flat");
    return out;
  }
  out.fitted = true;
  // An inner knot lands on s0 + (s8 - s0) (ri - r0) / (r8 - r0) (+ the prior; its own
  // si cancels): s0, s8, ri and r0 each within kLabL, r8 - r0 scaled by rho = (s8 -
  // s0) / (r8 - r0), and a few roundings of values below 1.5.
  const double rho = (s[8] - s[0]) / (r[8] - r[0]);
  p.dstTol = (3 + 4 * rho) * gInput.L + 10 * kEps;
  const double prior = std::min(std::max(0.01 * exposure, -0.02), 0.02);
  for (int i = 1; i < 8; ++i) {
    double d = s[0] + (s[8] - s[0]) * (r[i] - r[0]) / (r[8] - r[0]) - s[i];
    tr.choice("knot move against 0.02", std::fabs(d), 0.02, 2 * p.dstTol);
    if (std::fabs(d) > 0.02) {
      tr.branch("classic.prior");
      d += prior;
    }
    if (std::fabs(d) > 0.12) tr.branch("classic.moveLimit");
    d = std::min(std::max(d, -0.12), 0.12);
    if (s[i] + d < p.dstL[i - 1]) tr.branch("classic.monotone");
    p.dstL[i] = std::min(std::max(s[i] + d, p.dstL[i - 1]), s[8]);
  }
  const std::array<ZoneChroma, 3> zs = zoneChromaRef(out.shot, s[0], s[8] - s[0], tr);
  const std::array<ZoneChroma, 3> zr = zoneChromaRef(out.ref, r[0], r[8] - r[0], tr);
  for (int k = 0; k < 3; ++k) {
    tr.choice("shot zone chroma against 0.015", zs[k].chroma, 0.015, zs[k].chromaTol);
    double scale = 1, scaleTol = 0;
    if (zs[k].chroma > 0.015) {
      scale = zr[k].chroma / zs[k].chroma;
      // The ratio moves by at most (d rc + scale d sc) / sc (clamping only shrinks
      // that).
      scaleTol = (zr[k].chromaTol + scale * zs[k].chromaTol) / zs[k].chroma + 2 * kEps * scale;
      if (scale < 0.7 || scale > 1.4) tr.branch("classic.scaleLimit");
      scale = std::min(std::max(scale, 0.7), 1.4);
    } else {
      tr.branch("classic.neutralZone");
    }
    p.zoneScale[k] = scale;
    p.zoneScaleTol[k] = scaleTol;
    for (int c = 0; c < 2; ++c) {
      const double sm = c ? zs[k].b : zs[k].a, rm = c ? zr[k].b : zr[k].a;
      const double o = rm - scale * sm;
      if (std::fabs(o) > 0.05) tr.branch("classic.offsetLimit");
      p.zoneAB[k][c] = std::min(std::max(o, -0.05), 0.05);
      p.zoneABTol[k][c] = (c ? zr[k].bTol : zr[k].aTol) + scale * (c ? zs[k].bTol : zs[k].aTol) +
                          std::fabs(sm) * scaleTol + 2 * kEps * (std::fabs(rm) + scale * std::fabs(sm));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Reference: Region Match

D2 regionOffsetRef(double a, double b, double da, double db, Trace& tr, double targetTol = kChoiceTol) {
  double ta = a + da, tb = b + db;
  const double c0 = std::hypot(a, b);
  double c1 = std::hypot(ta, tb);
  if (c1 < 0.8 * c0 + targetTol) tr.choice("region chroma against 0.005", c0, 0.005, kChoiceTol);
  if (c0 > 0.005 - kChoiceTol) tr.choice("region target chroma against 1e-5", c1, 0.00001, targetTol);
  if (c0 > 0.005 && c1 > 0.00001) {
    tr.branch("region.limited");
    const double h0 = std::atan2(b, a);
    double r = std::atan2(tb, ta) - h0;
    if (r > kPi) r -= 2 * kPi;
    if (r < -kPi) r += 2 * kPi;
    const double limit = kPi - 2.8795927 * smooth((c0 - 0.04) / 0.06);
    if (limit < 3.1415) tr.choice("region turn near a half turn", std::fabs(r), kPi, turnTol(c0, c1, targetTol));
    if (std::fabs(r) > limit) tr.branch("region.turnLimited");
    r = std::min(std::max(r, -limit), limit);
    if (c1 < 0.8 * c0) tr.branch("region.chromaFloor");
    if (std::max(c1, 0.8 * c0) > c0 + 0.1) tr.branch("region.chromaCap");
    c1 = std::min(std::max(c1, 0.8 * c0), c0 + 0.1);
    ta = c1 * std::cos(h0 + r);
    tb = c1 * std::sin(h0 + r);
  } else {
    tr.branch("region.neutral");
  }
  D2 o = {ta - a, tb - b};
  const double len = std::hypot(o[0], o[1]);
  if (len > 0.12) {
    tr.branch("region.lengthCap");
    o[0] *= 0.12 / len, o[1] *= 0.12 / len;
  }
  return o;
}

// Region Match, with the bound of each refitted knot and lattice entry. A sample's
// shift is its memberships times the region moves (partner - region mean): it moves by
// the memberships' bounds times the moves' spread, plus each move's own bound (the
// region mean and the partner's means within gInput, the pairing weights within their
// bounds times how far each partner lies from the pairing's blend). The limits move
// their output by at most their gain over the error box of their inputs.
void regionFitRef(const AnalysisImage& shotImage, const AnalysisImage& refImage, Profile& p, Trace& tr) {
  p.lattice.assign(1458, 0.0);
  p.latticeTol.assign(1458, 0.0);
  const std::vector<Sample> shot = samplesRef(shotImage, 12000), ref = samplesRef(refImage, 12000);
  if (shot.size() < 64 || ref.size() < 64) {
    tr.branch("region.tooFew");
    return;
  }
  const std::vector<Region> shotRegions = regionsRef(shot, tr), refRegions = regionsRef(ref, tr);
  double shotLo, shotHi, refLo, refHi;
  rangeRef(shot, shotLo, shotHi, tr);
  rangeRef(ref, refLo, refHi, tr);
  const Pairing pairing = pairingRef(shotRegions, refRegions, shotLo, shotHi, refLo, refHi, 1.0, tr);
  double move[6][3] = {}, moveTol[6][3] = {};
  for (int i = 0; i < 6; ++i) {
    double partner[3] = {0, 0, 0};
    for (int j = 0; j < 6; ++j) {
      partner[0] += pairing.w[i][j] * refRegions[j].L;
      partner[1] += pairing.w[i][j] * refRegions[j].a;
      partner[2] += pairing.w[i][j] * refRegions[j].b;
    }
    const double centre[3] = {shotRegions[i].L, shotRegions[i].a, shotRegions[i].b};
    for (int c = 0; c < 3; ++c) {
      move[i][c] = partner[c] - centre[c];
      const double g = c ? gInput.ab : gInput.L;
      moveTol[i][c] = 2 * g;
      for (int j = 0; j < 6; ++j) {
        const double at = c == 0 ? refRegions[j].L : c == 1 ? refRegions[j].a : refRegions[j].b;
        moveTol[i][c] += pairing.wTol[i][j] * std::fabs(at - partner[c]);
      }
    }
  }
  std::vector<double> shifted, shiftedTol;
  std::vector<D3> points;
  std::vector<D2> offsets, offsetTol;
  Trace scratch;
  for (const Sample& s : shot) {
    double m[6], dm[6], d[3] = {0, 0, 0}, dTol[3] = {0, 0, 0};
    membershipRef(s, shotRegions, m, tr, dm);
    for (int i = 0; i < 6; ++i)
      for (int c = 0; c < 3; ++c) d[c] += m[i] * move[i][c];
    for (int i = 0; i < 6; ++i)
      for (int c = 0; c < 3; ++c) dTol[c] += dm[i] * std::fabs(move[i][c] - d[c]) + m[i] * moveTol[i][c];
    shifted.push_back(s.L + d[0]);
    shiftedTol.push_back(gInput.L + dTol[0] + 4 * kEps);
    points.push_back({s.L, s.a, s.b});
    offsets.push_back(regionOffsetRef(s.a, s.b, d[1], d[2], tr, std::max(dTol[1], dTol[2]) + gInput.ab));
    const D2 gain = cornerTol<4>(
        [&scratch](const std::array<double, 4>& x) { return regionOffsetRef(x[0], x[1], x[2], x[3], scratch); },
        {s.a, s.b, d[1], d[2]}, {gInput.ab, gInput.ab, dTol[1], dTol[2]});
    offsetTol.push_back({gain[0] + 4 * kEps, gain[1] + 4 * kEps});
  }
  std::sort(shifted.begin(), shifted.end());
  const std::size_t n = shifted.size();
  // An order statistic of values each within t lies within t of the exact one.
  const double knotTol = *std::max_element(shiftedTol.begin(), shiftedTol.end());
  p.dstL[0] = p.srcL[0];
  for (int i = 1; i < 8; ++i) {
    // The position is worked out in single precision.
    const float at = static_cast<float>(kKnotLevels[i]) * static_cast<float>(n - 1);
    const double q = shifted[std::min(n - 1, static_cast<std::size_t>(at))];
    if (std::fabs(q - p.srcL[i]) > 0.15) tr.branch("region.knotLimit");
    const double d = std::min(std::max(q - p.srcL[i], -0.15), 0.15);
    if (p.srcL[i] + d < p.dstL[i - 1]) tr.branch("region.monotone");
    p.dstL[i] = std::min(std::max(p.srcL[i] + d, p.dstL[i - 1]), p.srcL[8]);
  }
  p.dstL[8] = p.srcL[8];
  p.dstTol = std::max(p.knotsTol, knotTol + p.knotsTol);
  p.lattice = regressRef(points, offsets, &p.latticeTol, &offsetTol, &tr);
}

// ---------------------------------------------------------------------------------
// Reference: Distribution Match

// The lightness the model's tone curve gives L (with the fade over the outer 12 %).
double toneRef(const double* srcL, const double* dstL, double L) {
  const double black = srcL[0], white = srcL[8];
  if (!(white - black > 0.04) || !(L > black && L < white)) return L;
  const double q = (L - black) / (white - black);
  const double t = smooth(q / 0.12) * smooth((1 - q) / 0.12);
  double M = L;
  for (int k = 1; k < 9; ++k)
    if (srcL[k - 1] <= L && L <= srcL[k] && srcL[k] - srcL[k - 1] > 0.00001) {
      M = dstL[k - 1] + (L - srcL[k - 1]) * (dstL[k] - dstL[k - 1]) / (srcL[k] - srcL[k - 1]);
      break;
    }
  return L + t * (M - L);
}

double unitOf(uint32_t w) { return (std::floor(w / 256.0) + 0.5) / 16777216.0; }

D3 gaussianRef(uint32_t& s) {
  const uint32_t a = 1664525u * s + 1013904223u, b = 2940799637u * s + 3519870697u, c = 389569705u * s + 1196435762u,
                 d = 158984081u * s + 2868466484u, e = 2862450781u * s + 1649599747u;
  s = 3211393721u * s + 2670642822u;
  auto g = [](uint32_t radius, uint32_t angle) {
    return std::sqrt(-2 * std::log(unitOf(radius))) * std::cos(6.2831855 * unitOf(angle));
  };
  return {g(a, c), g(b, d), g(e, s)};
}

double dot(const D3& x, const D3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; }

std::array<D3, 3> basisRef(uint32_t& s, Trace& tr) {
  std::array<D3, 3> e{};
  for (int k = 0; k < 3; ++k)
    for (;;) {
      D3 g = gaussianRef(s);
      for (int j = 0; j < k; ++j) {
        const double c = dot(g, e[j]);
        for (int x = 0; x < 3; ++x) g[x] -= c * e[j][x];
      }
      const double len = std::sqrt(dot(g, g));
      tr.choice("basis candidate length", len, 0.001, 1e-6);
      if (len > 0.001) {
        for (int x = 0; x < 3; ++x) e[k][x] = g[x] / len;
        break;
      }
      tr.branch("distribution.redraw");
    }
  return e;
}

D2 transportShiftRef(double a, double b, double ta, double tb, Trace& tr, double targetTol = kChoiceTol) {
  const double c0 = std::hypot(a, b), c1 = std::hypot(ta, tb);
  if (c1 < 0.8 * c0 + targetTol) tr.choice("transport chroma against 0.005", c0, 0.005, kChoiceTol);
  if (c0 > 0.005 - kChoiceTol) tr.choice("transport target chroma against 1e-5", c1, 0.00001, targetTol);
  double ga = ta, gb = tb;
  if (c0 > 0.005 && c1 > 0.00001) {
    tr.branch("distribution.limited");
    const double hue0 = std::atan2(b, a);
    double dh = wrapAngle(std::atan2(tb, ta) - hue0);
    const double turn = 3.1415927 - 2.8795927 * smooth((c0 - 0.02) / 0.06);
    if (turn < 3.1415)
      tr.choice("transport turn near a half turn", std::fabs(dh), 3.1415927, turnTol(c0, c1, targetTol));
    if (std::fabs(dh) > turn) tr.branch("distribution.turnLimited");
    dh = std::min(std::max(dh, -turn), turn);
    if (c1 < 0.8 * c0) tr.branch("distribution.chromaFloor");
    if (std::max(c1, 0.8 * c0) > c0 + 0.1) tr.branch("distribution.chromaCap");
    const double c = std::min(std::max(c1, 0.8 * c0), c0 + 0.1);
    ga = c * std::cos(hue0 + dh);
    gb = c * std::sin(hue0 + dh);
  } else {
    tr.branch("distribution.neutral");
  }
  D2 d = {ga - a, gb - b};
  const double len = std::hypot(d[0], d[1]);
  if (len > 0.12) {
    tr.branch("distribution.lengthCap");
    d[0] *= 0.12 / len, d[1] *= 0.12 / len;
  }
  return d;
}

// Sum over the inputs of how far f moves when that input alone moves by its bound: the
// first-order bound of a smooth f.
template <std::size_t N, class F>
double gradientTol(F f, const std::array<double, N>& x, const std::array<double, N>& dx) {
  const double at = f(x);
  double tol = 0;
  for (std::size_t k = 0; k < N; ++k) {
    std::array<double, N> up = x, down = x;
    up[k] += dx[k], down[k] -= dx[k];
    tol += std::max(std::fabs(f(up) - at), std::fabs(f(down) - at));
  }
  return tol;
}

// The transport and the lattice, with the bound of each entry. inputTol is the largest
// error of a sample's working coordinates (L, 2a, 2b) as the fit holds them and
// toneTol that of its toned lightness (0 and rounding when the fit is handed the
// samples and the curve).
//
// The fit's points: after each round a point sits at the sum of its three targets
// (moving along one direction leaves its projections on the other two alone), so a
// round forgets the points' earlier errors. A target is an interpolated projection of
// reference points: within inputTol plus |Y| times its direction's error, which is
// measured against the fit's own directions (mv::orthonormalBasis), plus rounding. A
// projection of a point adds |X| times the direction's error. Two points whose
// projections lie closer than twice that could rank either way.
void distributionRef(const std::vector<D3>& frame, const std::vector<D3>& reference, const double* srcL,
                     const double* dstL, std::vector<double>& lattice, std::vector<double>& latticeTol, Trace& tr,
                     double inputTol, double toneTol) {
  lattice.assign(1458, 0.0);
  latticeTol.assign(1458, 0.0);
  if (frame.size() < 64 || reference.size() < 64) {
    tr.branch("distribution.tooFew");
    return;
  }
  auto thin = [](const std::vector<D3>& v) {
    std::vector<D3> out;
    const std::size_t stride = std::max<std::size_t>(1, v.size() / 12000);
    for (std::size_t i = 0; i < v.size(); i += stride) out.push_back(v[i]);
    return out;
  };
  const std::vector<D3> S = thin(frame), R = thin(reference);
  const std::size_t n = S.size(), m = R.size();
  std::vector<D3> X(n), Y(m);
  for (std::size_t i = 0; i < n; ++i) X[i] = {toneRef(srcL, dstL, S[i][0]), 2 * S[i][1], 2 * S[i][2]};
  for (std::size_t j = 0; j < m; ++j) Y[j] = {R[j][0], 2 * R[j][1], 2 * R[j][2]};
  auto norm = [](const D3& v) { return std::sqrt(dot(v, v)); };
  double maxY = 0;
  for (const D3& y : Y) maxY = std::max(maxY, norm(y));
  double pointTol = inputTol + toneTol;
  uint32_t state = 20261119u;
  std::vector<double> p(n), q(m);
  std::vector<std::size_t> order(n);
  for (int round = 0; round < 24; ++round) {
    uint32_t fitState = state;
    const std::array<std::array<float, 3>, 3> fitBasis = mv::orthonormalBasis(fitState);
    const std::array<D3, 3> basis = basisRef(state, tr);
    double nextTol = 0, drift = 0;
    for (int k = 0; k < 3; ++k) {
      const D3& e = basis[k];
      const D3 diff = {fitBasis[k][0] - e[0], fitBasis[k][1] - e[1], fitBasis[k][2] - e[2]};
      const double de = norm(diff);
      for (int j = 0; j < 3; ++j) {
        const double fd = double(fitBasis[j][0]) * fitBasis[k][0] + double(fitBasis[j][1]) * fitBasis[k][1] +
                          double(fitBasis[j][2]) * fitBasis[k][2];
        drift = std::max(drift, std::fabs(fd - (j == k ? 1 : 0)));
      }
      double maxX = 0;
      for (const D3& x : X) maxX = std::max(maxX, norm(x));
      const double projTol = pointTol + maxX * de + 4 * kEps * maxX;
      const double targetTol = inputTol + maxY * de + 4 * kEps * maxY;
      for (std::size_t i = 0; i < n; ++i) p[i] = dot(e, X[i]);
      for (std::size_t j = 0; j < m; ++j) q[j] = dot(e, Y[j]);
      std::sort(q.begin(), q.end());
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(),
                [&](std::size_t x, std::size_t y) { return p[x] < p[y] || (p[x] == p[y] && x < y); });
      for (std::size_t r = 0; r + 1 < n; ++r)
        if (X[order[r]] != X[order[r + 1]]) tr.choice("transport rank", p[order[r + 1]], p[order[r]], 2 * projTol);
      for (std::size_t r = 0; r < n; ++r) {
        const double pos = (r + 0.5) / n * m - 0.5;
        const double j0 = std::min(std::max(std::floor(pos), 0.0), m - 1.0);
        const std::size_t j1 = std::min<std::size_t>(j0 + 1, m - 1);
        const double f = std::min(std::max(pos - j0, 0.0), 1.0);
        if (f > 0 && f < 1) tr.branch("distribution.interpolated");
        const double target = q[static_cast<std::size_t>(j0)] + f * (q[j1] - q[static_cast<std::size_t>(j0)]);
        const std::size_t i = order[r];
        for (int x = 0; x < 3; ++x) X[i][x] += (target - p[i]) * e[x];
      }
      // Within the round a point still carries its earlier error along the axes to come.
      nextTol += targetTol + maxX * de + 8 * kEps * maxX;
      pointTol += targetTol + maxX * de + 8 * kEps * maxX;
      if (k == 2) {
        double maxX2 = 0;
        for (const D3& x : X) maxX2 = std::max(maxX2, norm(x));
        pointTol = nextTol + 3 * drift * maxX2;
      }
    }
  }
  // Each transported chroma is half a point's last position, within half its bound;
  // the shift's limits pass that on with their gain.
  std::vector<D2> shifts, shiftTol;
  Trace scratch;
  const double chromaTol = pointTol / 2, own = inputTol / 2;
  for (std::size_t i = 0; i < n; ++i) {
    shifts.push_back(transportShiftRef(S[i][1], S[i][2], X[i][1] / 2, X[i][2] / 2, tr, chromaTol + 1e-7));
    const D2 gain = cornerTol<4>(
        [&scratch](const std::array<double, 4>& x) { return transportShiftRef(x[0], x[1], x[2], x[3], scratch); },
        {S[i][1], S[i][2], X[i][1] / 2, X[i][2] / 2}, {own, own, chromaTol, chromaTol});
    shiftTol.push_back({gain[0] + 4 * kEps, gain[1] + 4 * kEps});
  }
  lattice = regressRef(S, shifts, &latticeTol, &shiftTol, &tr);
}

// ---------------------------------------------------------------------------------
// Reference: Scene Match

// Values within this of each other are interchangeable as a quantile: the fit may pick
// either. A quantile of values each within d of exact is within 3 d + this: the pick
// moves with its value, or to a neighbour that its error let swap places with it
// (within 2 d), or to one within this.
constexpr double kQuantileValueTol = 2e-6;
double quantileTol(double valueTol) { return 3 * valueTol + kQuantileValueTol; }

// Zone moments, with the bounds of the means and of the covariance entries: a sample
// moves each by its own error (gInput; twice the centred value for the products) and
// each weight by its error times the centred value (squared for the covariances).
struct Moments {
  double weight = 0, a = 0, b = 0, aa = 0, ab = 0, bb = 0;
  double meanTol = 0, covTol = 0;
};

// One image's samples, range, zone weights (with their single-precision error) and
// zone moments (shadows, midtones, highlights, all).
struct SceneImage {
  std::vector<Sample> s;
  double lo = 0, hi = 0;
  std::vector<Zones> z;
  std::vector<Zones> zTol;
  std::array<Moments, 4> m;
  double weightOf(std::size_t i, int zone) const { return zone == 3 ? 1.0 : z[i].w[zone]; }
  double weightTolOf(std::size_t i, int zone) const { return zone == 3 ? 0.0 : zTol[i].w[zone]; }
};

SceneImage sceneImage(const std::vector<Sample>& samples, Trace& tr) {
  SceneImage im;
  im.s = samples;
  rangeRef(samples, im.lo, im.hi, tr);
  for (const Sample& x : samples) {
    const double t = (x.L - im.lo) / (im.hi - im.lo);
    im.z.push_back(zones(t));
    im.zTol.push_back(zoneWeightTol(t, im.hi - im.lo));
  }
  for (int zone = 0; zone < 4; ++zone) {
    Moments& m = im.m[zone];
    double A = 0, B = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double w = im.weightOf(i, zone);
      m.weight += w, A += w * samples[i].a, B += w * samples[i].b;
    }
    if (m.weight > 0) m.a = A / m.weight, m.b = B / m.weight;
    double meanTol = 0, covTol = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double w = im.weightOf(i, zone), da = samples[i].a - m.a, db = samples[i].b - m.b;
      m.aa += w * da * da, m.ab += w * da * db, m.bb += w * db * db;
      const double dw = im.weightTolOf(i, zone), d = std::max(std::fabs(da), std::fabs(db));
      meanTol += dw * d;
      covTol += w * 2 * d * 2 * gInput.ab + dw * d * d;
    }
    const double w = std::max(m.weight, 1e-9);
    m.aa = m.aa / w + 0.0001, m.ab /= w, m.bb = m.bb / w + 0.0001;
    m.meanTol = gInput.ab + meanTol / w;
    m.covTol = covTol / w + 4 * kEps * std::max(m.aa, m.bb);
  }
  const double least = 0.02 * static_cast<double>(samples.size());
  for (int zone = 0; zone < 3; ++zone) {
    double sumTol = 1e-12 * least;  // the fit adds its single-precision weights in double
    for (const Zones& dw : im.zTol) sumTol += dw.w[zone];
    tr.choice("zone weight against 2 % of the samples", im.m[zone].weight, least, sumTol);
    if (im.m[zone].weight < least) {
      tr.branch("scene.sparseZone");
      const double w = im.m[zone].weight;
      im.m[zone] = im.m[3];
      im.m[zone].weight = w;
    }
  }
  return im;
}

struct Sym {
  double p, q, r;  // [[p, q], [q, r]]
};
struct M2 {
  double m[2][2];
};

template <class F>
Sym matrixFunction(const Sym& x, F f) {
  const double th = std::atan2(2 * x.q, x.p - x.r) / 2, c = std::cos(th), s = std::sin(th);
  const double F1 = f(c * c * x.p + 2 * c * s * x.q + s * s * x.r), F2 = f(s * s * x.p - 2 * c * s * x.q + c * c * x.r);
  return {c * c * F1 + s * s * F2, c * s * (F1 - F2), s * s * F1 + c * c * F2};
}
Sym sqrtOf(const Sym& x) {
  return matrixFunction(x, [](double l) { return std::sqrt(std::max(l, 1e-12)); });
}
M2 full(const Sym& x) { return {{{x.p, x.q}, {x.q, x.r}}}; }
M2 mul(const M2& x, const M2& y) {
  M2 o{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) o.m[i][j] = x.m[i][0] * y.m[0][j] + x.m[i][1] * y.m[1][j];
  return o;
}
Sym symOf(const M2& x) { return {x.m[0][0], (x.m[0][1] + x.m[1][0]) / 2, x.m[1][1]}; }

// The statistical and the covariance map of a zone from the frame's covariance (fa,
// fab, fb) and the reference's (ra, rab, rb), as the four entries of a 2 x 2 matrix.
std::array<double, 4> statisticalMap(const std::array<double, 6>& c) {
  return {std::min(std::max(std::sqrt(c[3] / c[0]), 0.5), 2.0), 0, 0,
          std::min(std::max(std::sqrt(c[5] / c[2]), 0.5), 2.0)};
}
std::array<double, 4> covarianceMap(const std::array<double, 6>& c, Trace* tr = nullptr) {
  const Sym cs{c[0], c[1], c[2]}, cr{c[3], c[4], c[5]};
  const M2 A = full(sqrtOf(cs));
  const M2 B = full(matrixFunction(cs, [](double l) { return 1 / std::sqrt(std::max(l, 1e-12)); }));
  const Sym M = symOf(mul(mul(A, full(cr)), A));
  const Sym T = symOf(mul(mul(B, full(sqrtOf(M))), B));
  const Sym out = matrixFunction(T, [tr](double l) {
    if (tr && (l < 0.5 || l > 2)) tr->branch("scene.covarianceLimit");
    return std::min(std::max(l, 0.5), 2.0);
  });
  return {out.p, out.q, out.q, out.r};
}

double histogramRef(double x, const Quantiles& Q, const Quantiles& R, double* slope = nullptr) {
  if (slope) *slope = 1;
  if (x <= Q.q[0]) return R.q[0] + (x - Q.q[0]);
  if (x >= Q.q[32]) return R.q[32] + (x - Q.q[32]);
  int u = 0;
  while (Q.q[u] <= x) ++u;
  const int k = std::min(std::max(u - 1, 0), 31);
  const double step = Q.q[k + 1] - Q.q[k];
  const double f = step > 0.0000001 ? (x - Q.q[k]) / step : 0.5;
  // x on a quantile is a sample of that very colour: both sides hold it exactly there.
  if (slope) *slope = x == Q.q[k] ? 0 : std::fabs(R.q[k + 1] - R.q[k]) / std::max(step, 0.0000001);
  return R.q[k] + f * (R.q[k + 1] - R.q[k]);
}

struct SceneTransfers {
  std::array<double, 4> matrix[2][3], matrixTol[2][3];  // statistical, covariance; per zone
  Quantiles fa[3], fb[3], ra[3], rb[3], refChroma[3];
};

// Quantiles of a (channel 0) or b of the samples that belong to a zone.
Quantiles zoneQuantiles(const SceneImage& im, int zone, int channel, Trace& tr) {
  std::vector<std::pair<double, double>> pairs;
  double sumTol = 0;
  for (std::size_t i = 0; i < im.s.size(); ++i) {
    const double w = im.z[i].w[zone];
    tr.choice("zone member weight against 0.02", w, 0.02, im.zTol[i].w[zone]);
    if (w > 0.02) pairs.push_back({channel ? im.s[i].b : im.s[i].a, w}), sumTol += im.zTol[i].w[zone];
  }
  return quantilesRef(pairs, tr, sumTol, kQuantileValueTol);
}

Quantiles allQuantiles(const SceneImage& im, int channel, Trace& tr) {
  tr.branch("scene.quantileFallback");
  std::vector<std::pair<double, double>> pairs;
  for (const Sample& x : im.s) pairs.push_back({channel ? x.b : x.a, 1.0});
  return quantilesRef(pairs, tr, 0, kQuantileValueTol);
}

// One transfer (0 statistical, 1 covariance, 2 histogram) over the frame: the proposed
// shifts with their bounds, and the fit loss with its bound.
struct Score {
  std::vector<D2> shifts;
  std::vector<double> shiftTol;
  double loss = 0, lossTol = 0;
};

Score scoreRef(int transfer, const SceneImage& f, const SceneImage& r, const SceneTransfers& t, Trace& tr) {
  const std::size_t n = f.s.size();
  Score out;
  std::vector<D2> predicted(n);
  double G = 0, W[3] = {}, A[3] = {}, B[3] = {}, sumTol[3] = {};
  std::vector<std::pair<double, double>> chroma[3];
  Trace scratch;
  for (std::size_t i = 0; i < n; ++i) {
    const Sample& s = f.s[i];
    double pa = 0, pb = 0, mapped[3][2], own[3] = {};
    for (int z = 0; z < 3; ++z) {
      if (transfer == 2) {
        double slope[2];
        mapped[z][0] = histogramRef(s.a, t.fa[z], t.ra[z], &slope[0]);
        mapped[z][1] = histogramRef(s.b, t.fb[z], t.rb[z], &slope[1]);
        // x is within gInput, the map's quantiles within quantileTol(gInput): the
        // result moves by the segment's slope times x's and its ends' errors, and by
        // the reference quantile's.
        const double q = quantileTol(gInput.ab);
        own[z] = std::max(slope[0], slope[1]) * (gInput.ab + 2 * q) + q;
      } else {
        const std::array<double, 4>& M = t.matrix[transfer][z];
        const std::array<double, 4>& dM = t.matrixTol[transfer][z];
        const double da = s.a - f.m[z].a, db = s.b - f.m[z].b;
        mapped[z][0] = M[0] * da + M[1] * db + r.m[z].a;
        mapped[z][1] = M[2] * da + M[3] * db + r.m[z].b;
        own[z] = std::max(std::fabs(M[0]) + std::fabs(M[1]), std::fabs(M[2]) + std::fabs(M[3])) *
                     (gInput.ab + f.m[z].meanTol) +
                 r.m[z].meanTol + std::max(dM[0] + dM[1], dM[2] + dM[3]) * std::max(std::fabs(da), std::fabs(db));
      }
      pa += f.z[i].w[z] * mapped[z][0], pb += f.z[i].w[z] * mapped[z][1];
    }
    double tol = 4 * kEps;
    for (int z = 0; z < 3; ++z)
      tol +=
          f.z[i].w[z] * own[z] + f.zTol[i].w[z] * std::max(std::fabs(mapped[z][0] - pa), std::fabs(mapped[z][1] - pb));
    predicted[i] = {pa, pb};
    out.shifts.push_back({pa - s.a, pb - s.b});
    out.shiftTol.push_back(tol + gInput.ab);
    const D2 g = guardRef(s.L, s.a, s.b, pa, pb, tr, out.shiftTol.back());
    G += std::hypot(g[0] - out.shifts[i][0], g[1] - out.shifts[i][1]);
    for (int z = 0; z < 3; ++z) {
      const double w = f.z[i].w[z];
      W[z] += w, A[z] += w * pa, B[z] += w * pb;
      if (w > 0.02) chroma[z].push_back({std::hypot(pa, pb), w}), sumTol[z] += f.zTol[i].w[z];
    }
  }
  const double N = static_cast<double>(n);
  // The loss's bound, term by term: a square x^2 of a difference known within dx moves
  // by 2 |x| dx + dx^2. The guard's correction of each sample moves by at most its
  // change over the error box of its inputs; a predicted zone mean by the weighted
  // mean of the predictions' bounds and of its weights' errors times the distances;
  // a covariance square root by its change over the error box of the covariance; a
  // quantile by quantileTol of the largest bound of the values it picks from.
  auto squared = [](double x, double dx) { return 2 * std::fabs(x) * dx + dx * dx; };
  double dG = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Sample& s = f.s[i];
    const double e = out.shiftTol[i];
    dG += cornerTol<4>(
        [&](const std::array<double, 4>& x) {
          const D2 g = guardRef(s.L, x[0], x[1], x[2], x[3], scratch);
          return std::array<double, 1>{std::hypot(g[0] - (x[2] - x[0]), g[1] - (x[3] - x[1]))};
        },
        {s.a, s.b, predicted[i][0], predicted[i][1]}, {gInput.ab, gInput.ab, e, e})[0];
  }
  double loss = (G / N) * (G / N), lossTol = squared(G / N, dG / N);
  for (int z = 0; z < 3; ++z) {
    const double ma = W[z] > 0 ? A[z] / W[z] : 0, mb = W[z] > 0 ? B[z] / W[z] : 0;
    if (W[z] < 0.02 * N) continue;  // the weight test was checked with the zone's moments
    Sym cp{0, 0, 0};
    double meanTol = 0, covTol = 0, chromaTol = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = f.z[i].w[z], da = predicted[i][0] - ma, db = predicted[i][1] - mb;
      const double d = std::max(std::fabs(da), std::fabs(db)), dw = f.zTol[i].w[z];
      cp.p += w * da * da, cp.q += w * da * db, cp.r += w * db * db;
      meanTol += w * out.shiftTol[i] + dw * d;
      covTol += w * 2 * d * out.shiftTol[i] + dw * d * d;
      if (w > 0.02) chromaTol = std::max(chromaTol, quantileTol(std::sqrt(2.0) * out.shiftTol[i]));
    }
    meanTol /= W[z], covTol /= W[z];
    cp = {cp.p / W[z] + 0.0001, cp.q / W[z], cp.r / W[z] + 0.0001};
    const Sym cr{r.m[z].aa, r.m[z].ab, r.m[z].bb};
    const Sym sp = sqrtOf(cp), sr = sqrtOf(cr);
    auto rootTol = [](const Sym& c, double dc) {
      return cornerTol<3>(
          [](const std::array<double, 3>& x) {
            const Sym q = sqrtOf({x[0], x[1], x[2]});
            return std::array<double, 3>{q.p, q.q, q.r};
          },
          {c.p, c.q, c.r}, {dc, dc, dc});
    };
    const std::array<double, 3> dsp = rootTol(cp, covTol), dsr = rootTol(cr, r.m[z].covTol);
    const double e1 = (sp.p - sr.p) * (sp.p - sr.p) + 2 * (sp.q - sr.q) * (sp.q - sr.q) + (sp.r - sr.r) * (sp.r - sr.r);
    const double e1Tol = squared(sp.p - sr.p, dsp[0] + dsr[0]) + 2 * squared(sp.q - sr.q, dsp[1] + dsr[1]) +
                         squared(sp.r - sr.r, dsp[2] + dsr[2]);
    const double e2 = (ma - r.m[z].a) * (ma - r.m[z].a) + (mb - r.m[z].b) * (mb - r.m[z].b);
    const double e2Tol =
        squared(ma - r.m[z].a, meanTol + r.m[z].meanTol) + squared(mb - r.m[z].b, meanTol + r.m[z].meanTol);
    double e3 = 0, e3Tol = 0;
    const Quantiles pq = quantilesRef(chroma[z], tr, sumTol[z], kQuantileValueTol);
    if (pq.valid && t.refChroma[z].valid) {
      for (int k = 0; k < 33; ++k) {
        const double d = pq.q[k] - t.refChroma[z].q[k];
        e3 += d * d, e3Tol += squared(d, chromaTol + quantileTol(std::sqrt(2.0) * gInput.ab));
      }
      e3 /= 33, e3Tol /= 33;
    } else {
      tr.branch("scene.noChromaTerm");
    }
    loss += W[z] / N * (e1 + e2 + e3);
    lossTol += W[z] / N * (e1Tol + e2Tol + e3Tol);
  }
  out.loss = loss;
  out.lossTol = lossTol;
  return out;
}

struct SceneResult {
  std::vector<double> lattice, latticeTol;
  double weights[3] = {0, 0, 0}, weightsTol[3] = {0, 0, 0};
  double regionalShare = 0, regionalShareTol = 0;
  bool ran = false;
};

// Chroma radius of each region over the samples nearest to it (0.01 for none).
std::array<double, 6> spreadRef(const std::vector<Sample>& samples, const std::vector<Region>& regions, Trace& tr) {
  double sum[6] = {}, count[6] = {};
  for (const Sample& s : samples) {
    const int r = nearestRegion(s, regions, tr, true);
    sum[r] += (s.a - regions[r].a) * (s.a - regions[r].a) + (s.b - regions[r].b) * (s.b - regions[r].b);
    count[r] += 1;
  }
  std::array<double, 6> out;
  for (int r = 0; r < 6; ++r) out[r] = count[r] > 0 ? std::sqrt(sum[r] / count[r] + 0.0001) : 0.01;
  return out;
}

SceneResult sceneRef(const AnalysisImage& frameImage, const AnalysisImage& refImage, Trace& tr) {
  SceneResult out;
  out.lattice.assign(1458, 0.0);
  out.latticeTol.assign(1458, 0.0);
  const std::vector<Sample> fs = samplesRef(frameImage, 12000), rs = samplesRef(refImage, 12000);
  if (fs.size() < 64 || rs.size() < 64) {
    tr.branch("scene.tooFew");
    return out;
  }
  out.ran = true;
  const SceneImage f = sceneImage(fs, tr), r = sceneImage(rs, tr);
  const std::size_t n = fs.size();
  const double N = static_cast<double>(n);

  SceneTransfers t;
  for (int z = 0; z < 3; ++z) {
    for (int c = 0; c < 2; ++c) {
      Quantiles& fq = c ? t.fb[z] : t.fa[z];
      Quantiles& rq = c ? t.rb[z] : t.ra[z];
      fq = zoneQuantiles(f, z, c, tr);
      rq = zoneQuantiles(r, z, c, tr);
      if (!fq.valid || !rq.valid) {
        if (!fq.valid) fq = allQuantiles(f, c, tr);
        if (!rq.valid) rq = allQuantiles(r, c, tr);
      }
    }
    const Moments &fm = f.m[z], &rm = r.m[z];
    const std::array<double, 6> cov = {fm.aa, fm.ab, fm.bb, rm.aa, rm.ab, rm.bb};
    const std::array<double, 6> covTol = {fm.covTol, fm.covTol, fm.covTol, rm.covTol, rm.covTol, rm.covTol};
    t.matrix[0][z] = statisticalMap(cov);
    t.matrix[1][z] = covarianceMap(cov, &tr);
    t.matrixTol[0][z] = cornerTol<6>(statisticalMap, cov, covTol);
    t.matrixTol[1][z] = cornerTol<6>([](const std::array<double, 6>& x) { return covarianceMap(x); }, cov, covTol);
    const double sa = std::sqrt(rm.aa / fm.aa), sb = std::sqrt(rm.bb / fm.bb);
    if (sa < 0.5 || sa > 2 || sb < 0.5 || sb > 2) tr.branch("scene.statisticalLimit");
    std::vector<std::pair<double, double>> pairs;
    double sumTol = 0;
    for (std::size_t i = 0; i < rs.size(); ++i)
      if (r.z[i].w[z] > 0.02) pairs.push_back({std::hypot(rs[i].a, rs[i].b), r.z[i].w[z]}), sumTol += r.zTol[i].w[z];
    t.refChroma[z] = quantilesRef(pairs, tr, sumTol, kQuantileValueTol);
  }

  Score score[3];
  for (int k = 0; k < 3; ++k) score[k] = scoreRef(k, f, r, t, tr);
  auto weigh = [&tr](const std::array<double, 3>& loss) {
    const double least = std::min({loss[0], loss[1], loss[2]}) + 0.00001;
    std::array<double, 3> w = {0.25 * least / (loss[0] + 0.00001), 0.45 * least / (loss[1] + 0.00001),
                               0.30 * least / (loss[2] + 0.00001)};
    double sum = w[0] + w[1] + w[2];
    for (double& x : w) {
      x /= sum;
      if (x < 0.1) tr.branch("scene.weightFloor");
      x = std::max(x, 0.1);
    }
    sum = w[0] + w[1] + w[2];
    for (double& x : w) x /= sum;
    return w;
  };
  const std::array<double, 3> losses = {score[0].loss, score[1].loss, score[2].loss};
  const std::array<double, 3> weights = weigh(losses);
  Trace scratch;
  std::array<double, 3> weightTol = cornerTol<3>([&](const std::array<double, 3>& x) { return weigh(x); }, losses,
                                                 {score[0].lossTol, score[1].lossTol, score[2].lossTol});
  for (int k = 0; k < 3; ++k) out.weights[k] = weights[k], out.weightsTol[k] = weightTol[k] += 4 * kEps;
  const std::vector<Region> fr = regionsRef(fs, tr), rr = regionsRef(rs, tr);
  const Pairing P = pairingRef(fr, rr, f.lo, f.hi, r.lo, r.hi, 1.0 / 3.0, tr);
  const std::array<double, 6> sigma = spreadRef(fs, fr, tr), rho6 = spreadRef(rs, rr, tr);
  // Spreads: the root of a mean squared chroma distance (+ 0.0001) moves by at most
  // twice the points' error (gInput each end), so by 2 gInput / 0.01 of itself at most.
  const double spreadRel = 2 * 2 * gInput.ab / 0.01;
  double tau[6][2] = {}, tauTol[6] = {}, scale[6], scaleTol[6], confidence[6], confidenceTol[6];
  for (int i = 0; i < 6; ++i) {
    double spread = 0, spreadTol = 0;
    for (int j = 0; j < 6; ++j) {
      tau[i][0] += P.w[i][j] * rr[j].a, tau[i][1] += P.w[i][j] * rr[j].b;
      spread += P.w[i][j] * rho6[j];
      spreadTol += P.wTol[i][j] * rho6[j] + P.w[i][j] * rho6[j] * spreadRel;
    }
    tauTol[i] = gInput.ab;
    for (int j = 0; j < 6; ++j)
      tauTol[i] += P.wTol[i][j] * std::max(std::fabs(rr[j].a - tau[i][0]), std::fabs(rr[j].b - tau[i][1]));
    scale[i] = spread / sigma[i];
    scaleTol[i] = (spreadTol / spread + spreadRel) * scale[i];  // clamping only shrinks it
    if (scale[i] < 0.6) tr.branch("scene.spreadFloor");
    if (scale[i] > 1.6) tr.branch("scene.spreadCap");
    scale[i] = std::min(std::max(scale[i], 0.6), 1.6);
    confidence[i] = 1 / (1 + 0.5 * P.structure[i]);
    confidenceTol[i] = 0.5 * confidence[i] * confidence[i] * P.structureTol[i];
  }

  std::vector<D3> points;
  std::vector<D2> values, valueTol;
  for (std::size_t i = 0; i < n; ++i) {
    const Sample& s = fs[i];
    D2 d = {0, 0};
    double dTol = 0;
    for (int k = 0; k < 3; ++k) {
      d[0] += out.weights[k] * score[k].shifts[i][0], d[1] += out.weights[k] * score[k].shifts[i][1];
      dTol += out.weights[k] * score[k].shiftTol[i];
    }
    for (int k = 0; k < 3; ++k)
      dTol += weightTol[k] * std::max(std::fabs(score[k].shifts[i][0] - d[0]), std::fabs(score[k].shifts[i][1] - d[1]));
    double m[6], dm[6], share = 0, shareTol = 0, R[6][2], RTol[6];
    membershipRef(s, fr, m, tr, dm);
    D2 reg = {0, 0};
    for (int j = 0; j < 6; ++j) {
      share += m[j] * confidence[j];
      shareTol += dm[j] * confidence[j] + m[j] * confidenceTol[j];
      R[j][0] = tau[j][0] + scale[j] * (s.a - fr[j].a) - s.a;
      R[j][1] = tau[j][1] + scale[j] * (s.b - fr[j].b) - s.b;
      RTol[j] = tauTol[j] + scaleTol[j] * std::max(std::fabs(s.a - fr[j].a), std::fabs(s.b - fr[j].b)) +
                (scale[j] + 1) * 2 * gInput.ab;
      reg[0] += m[j] * R[j][0], reg[1] += m[j] * R[j][1];
    }
    double regTol = 0;
    for (int j = 0; j < 6; ++j)
      regTol += dm[j] * std::max(std::fabs(R[j][0] - reg[0]), std::fabs(R[j][1] - reg[1])) + m[j] * RTol[j];
    share *= 0.85, shareTol *= 0.85;
    const double gap = std::max(std::fabs(reg[0] - d[0]), std::fabs(reg[1] - d[1]));
    d = {(1 - share) * d[0] + share * reg[0], (1 - share) * d[1] + share * reg[1]};
    dTol = (1 - share) * dTol + share * regTol + shareTol * gap + 4 * kEps;
    out.regionalShare += share;
    out.regionalShareTol += shareTol;
    points.push_back({s.L, s.a, s.b});
    values.push_back(guardRef(s.L, s.a, s.b, s.a + d[0], s.b + d[1], tr, dTol + gInput.ab));
    const D2 g = cornerTol<5>(
        [&scratch](const std::array<double, 5>& x) {
          return guardRef(x[0], x[1], x[2], x[1] + x[3], x[2] + x[4], scratch);
        },
        {s.L, s.a, s.b, d[0], d[1]}, {gInput.L, gInput.ab, gInput.ab, dTol, dTol});
    valueTol.push_back({g[0] + 4 * kEps, g[1] + 4 * kEps});
  }
  out.regionalShare /= N;
  out.regionalShareTol /= N;
  std::vector<double> regressedTol;
  out.lattice = regressRef(points, values, &regressedTol, &valueTol, &tr);
  for (int node = 0; node < 729; ++node) {
    const D3 c = nodeLab(node);
    double* o = &out.lattice[2 * node];
    const double oTol = std::max(regressedTol[2 * node], regressedTol[2 * node + 1]);
    const D2 g = cornerTol<5>(
        [&scratch](const std::array<double, 5>& x) {
          return guardRef(x[0], x[1], x[2], x[1] + x[3], x[2] + x[4], scratch);
        },
        {c[0], c[1], c[2], o[0], o[1]}, {kLabL, kLabAB, kLabAB, oTol, oTol});
    out.latticeTol[2 * node] = g[0] + 4 * kEps;
    out.latticeTol[2 * node + 1] = g[1] + 4 * kEps;
    const D2 guarded = guardRef(c[0], c[1], c[2], c[1] + o[0], c[2] + o[1], tr, oTol + kLabAB);
    o[0] = guarded[0], o[1] = guarded[1];
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Comparing a fitted profile

void expectLabWithinBounds(const AnalysisImage& img) {
  double worst[3] = {0, 0, 0};
  for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    const float* p = &img.pixels[i];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const float c[3] = {std::fmin(std::fmax(p[0], 0.0f), 1.0f), std::fmin(std::fmax(p[1], 0.0f), 1.0f),
                        std::fmin(std::fmax(p[2], 0.0f), 1.0f)};
    const F3 f = mv::lab(c);
    const D3 d = mvtest::oklabReference(c[0], c[1], c[2]);
    for (int k = 0; k < 3; ++k) worst[k] = std::max(worst[k], std::fabs(f[k] - d[k]));
  }
  EXPECT_LE(worst[0], kLabL) << "the bounds below take mv::lab's lightness within kLabL";
  EXPECT_LE(std::max(worst[1], worst[2]), kLabAB) << "the bounds below take mv::lab's (a, b) within kLabAB";
}

void expectProfile(const std::string& what, const PerceptualMatch& m, const Profile& p) {
  expectNear(what + " srcL", m.srcL, p.srcL, 9, p.knotsTol);
  expectNear(what + " refL", m.refL, p.refL, 9, p.knotsTol);
  expectNear(what + " dstL", m.dstL, p.dstL, 9, p.dstTol);
  expectNear(what + " refAB", m.refAB, p.refAB, 2, p.refABTol);
  const float* ab[3] = {m.shadowAB, m.midAB, m.highlightAB};
  const float scales[3] = {m.shadowChroma, m.midChroma, m.highlightChroma};
  for (int k = 0; k < 3; ++k) {
    const std::string zone = what + (k == 0 ? " shadow" : k == 1 ? " midtone" : " highlight");
    expectNear(zone + " offset a", ab[k][0], p.zoneAB[k][0], p.zoneABTol[k][0]);
    expectNear(zone + " offset b", ab[k][1], p.zoneAB[k][1], p.zoneABTol[k][1]);
    expectNear(zone + " scale", scales[k], p.zoneScale[k], p.zoneScaleTol[k]);
  }
  EXPECT_EQ(m.cdepth, 0.0f) << what;
  EXPECT_EQ(m.dmute, 0.0f) << what;
  ASSERT_EQ(m.abLattice.size(), p.lattice.size()) << what;
  if (!p.lattice.empty())
    expectNear(what + " lattice", m.abLattice.data(), p.lattice.data(), p.latticeTol.data(), 1458);
}

// ---------------------------------------------------------------------------------
// Fixtures

// Six bands from dark to light, each its own hue; gain brightens, tint warms, chroma
// scales the distance from grey.
std::vector<Band> sixBands(int rows, double gain = 1, double tint = 0, double chroma = 1, double grain = 1) {
  const double base[6][4] = {{0.10, 0.08, 0.05, 0.02},    // dark earth
                             {0.18, 0.30, 0.12, 0.03},    // foliage
                             {0.55, 0.35, 0.25, 0.03},    // skin
                             {0.40, 0.55, 0.80, 0.03},    // sky
                             {0.75, 0.72, 0.55, 0.02},    // sand
                             {0.92, 0.93, 0.95, 0.015}};  // cloud
  std::vector<Band> out;
  for (const auto& c : base) {
    const double grey = (c[0] + c[1] + c[2]) / 3;
    auto ch = [&](double v) { return gain * (grey + chroma * (v - grey)); };
    out.push_back({rows, ch(c[0]) + tint, ch(c[1]), ch(c[2]) - tint, grain * c[3]});
  }
  return out;
}

// An analysis image of width x height NaN pixels (skipped by every sampler) with the
// given pixels set.
AnalysisImage sparse(int width, int height, const std::vector<std::pair<std::size_t, D3>>& pixels) {
  AnalysisImage img;
  img.width = width;
  img.height = height;
  img.pixels.assign(static_cast<std::size_t>(width) * height * 4, kNaN);
  for (const auto& [i, c] : pixels)
    for (int k = 0; k < 3; ++k) img.pixels[i * 4 + k] = static_cast<float>(std::round(c[k] * 255) / 255);
  return img;
}

// Oklab samples as single-precision triples: lightness from lo to hi, chroma up to
// `chroma` around hue `hue` (spread `spread` radians), some of them near neutral.
std::vector<F3> cloud(std::size_t n, uint32_t seed, double lo, double hi, double chroma, double hue, double spread) {
  std::vector<F3> out;
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t k = seed * 7919u + static_cast<uint32_t>(i) * 104729u;
    const double L = lo + (hi - lo) * (0.5 + 0.5 * noise(k));
    const double c = i % 9 == 0 ? 0.004 * (0.5 + 0.5 * noise(k + 1)) : chroma * (0.5 + 0.5 * noise(k + 1));
    const double h = hue + spread * noise(k + 2);
    out.push_back({static_cast<float>(L), static_cast<float>(c * std::cos(h)), static_cast<float>(c * std::sin(h))});
  }
  return out;
}

std::vector<D3> toDouble(const std::vector<F3>& v) {
  std::vector<D3> out;
  for (const F3& x : v) out.push_back({x[0], x[1], x[2]});
  return out;
}

struct FitCase {
  const char* what;
  AnalysisImage shot, ref;
  double exposure;
  std::vector<const char*> branches;
};

// The grain seeds of the fixtures below are ones for which no discrete choice of a fit
// comes within rounding of its threshold (each test asserts it): with every
// single-precision error counted at its worst, most seeds of the transport and Scene
// Match fixtures give some close call.
std::vector<FitCase> classicCases() {
  const uint32_t seed = 11;
  std::vector<FitCase> out;
  out.push_back({"brighter, warmer, more colourful reference",
                 banded(13, sixBands(3), seed),
                 banded(11, sixBands(4, 1.15, 0.1, 1.8), seed + 1, 7),
                 1.5,
                 {"classic.prior", "classic.scaleLimit"}});
  // A lone dark red pixel under light near-greys: the shot's shadows hold a weight of
  // exactly 1 (so they count as empty), and its other zones have no chroma.
  AnalysisImage greys =
      banded(11, {{5, 0.68, 0.68, 0.66, 0.04}, {5, 0.78, 0.78, 0.8, 0.04}, {6, 0.9, 0.9, 0.9, 0.04}}, seed + 2);
  const float red[3] = {0.3f, 0.0f, 0.05f};
  std::copy(red, red + 3, greys.pixels.begin() + 40);
  out.push_back({"lone dark red pixel under near-greys",
                 greys,
                 banded(12, sixBands(3, 1, 0.05), seed + 3, 5),
                 0,
                 {"classic.emptyZone", "classic.neutralZone", "classic.moveLimit", "classic.offsetLimit"}});
  // 80,000 pixels: every second one is sampled; only every 500th holds a colour, and
  // the odd pixels beside them hold red that a sampler taking them would see.
  std::vector<std::pair<std::size_t, D3>> px;
  for (std::size_t i = 0; i < 80000; i += 500) {
    const double u = i / 80000.0;
    px.push_back({i, {0.15 + 0.6 * u + 0.05 * noise(seed + i), 0.2 + 0.5 * u, 0.3 + 0.4 * u * u}});
    px.push_back({i + 1, {1, 0, 0}});
  }
  out.push_back({"strided 80,000-pixel shot",
                 sparse(400, 200, px),
                 banded(10, sixBands(3, 0.9, 0, 0.3), seed + 4),
                 -4,
                 {"classic.prior", "classic.scaleLimit", "classic.monotone"}});
  out.push_back({"flat shot",
                 banded(9, {{10, 0.4, 0.42, 0.45, 0.005}}, seed + 5, 4),
                 banded(10, sixBands(2), seed + 6),
                 1,
                 {"classic.flat"}});
  return out;
}

// Makes every pixel but the first `keep` valid ones NaN.
AnalysisImage keepFirst(AnalysisImage img, std::size_t keep) {
  std::size_t valid = 0;
  for (std::size_t i = 0; i < img.pixels.size(); i += 4)
    if (std::isfinite(img.pixels[i + 1]) && ++valid > keep) img.pixels[i + 1] = kNaN;
  return img;
}

std::vector<FitCase> regionCases() {
  std::vector<FitCase> out;
  out.push_back({"six bands each, graded reference",
                 banded(12, sixBands(2), 1),
                 banded(14, sixBands(2, 1.15, 0.05, 1.3), 2, 9),
                 0.5,
                 {"region.limited"}});
  // Grey, a saturated red the reference lacks and a dark blue, each one flat row: two
  // seeds fall on each colour, and the second of each pair ends empty.
  out.push_back({"three flat colours against brighter bands",
                 banded(40, {{1, 0.5, 0.5, 0.5, 0}, {1, 0.85, 0.12, 0.1, 0}, {1, 0.12, 0.16, 0.42, 0}}, 1),
                 banded(13, sixBands(2, 1.3, -0.04, 1.6), 2, 11),
                 0,
                 {"regions.empty", "region.neutral", "region.turnLimited", "region.chromaFloor", "region.knotLimit"}});
  out.push_back({"reference of 63 valid pixels",
                 banded(12, sixBands(2), 1),
                 keepFirst(banded(7, sixBands(2, 1.1), 2), 63),
                 0,
                 {"region.tooFew"}});
  return out;
}

// n pixels of n different colours spread over the code value cube (the transport
// splits identical colours along one direction and leaves them tied on the next, where
// rounding alone would order them).
AnalysisImage distinctColours(int width, int height, uint32_t seed, double warm = 0) {
  AnalysisImage img;
  img.width = width;
  img.height = height;
  for (int i = 0; i < width * height; ++i) {
    const uint32_t k = seed + static_cast<uint32_t>(i);
    double c[3] = {(25 + (37 * k) % 211) / 255.0 + warm, (25 + (61 * k) % 199) / 255.0,
                   (25 + (23 * k) % 193) / 255.0 - warm};
    if (k % 9 == 0) c[1] = c[0], c[2] = c[0] + (k % 3) / 255.0;  // near greys

    for (double v : c) img.pixels.push_back(static_cast<float>(std::round(clamp01(v) * 255) / 255));
    img.pixels.push_back(1);
  }
  return img;
}

FitCase distributionCase() {
  const uint32_t seed = 7630;
  return {"warmer reference",
          distinctColours(8, 8, seed),
          distinctColours(13, 11, seed * 7 + 3, 0.12),
          0.5,
          {"distribution.limited", "distribution.interpolated", "distribution.neutral"}};
}

std::vector<FitCase> sceneCases() {
  std::vector<FitCase> out;
  out.push_back({"six bands each, graded reference",
                 banded(12, sixBands(2), 929),
                 banded(14, sixBands(2, 1.1, 0.05, 1.3), 930, 9),
                 0.5,
                 {"guard.hue"}});
  // Each colour one row: three seeds on each, two of them ending empty.
  out.push_back(
      {"reference of two flat colours",
       banded(12, sixBands(2, 1, 0, 1, 2.5), 1),
       banded(66, {{1, 0.12, 0.1, 0.08, 0}, {1, 0.85, 0.8, 0.7, 0}}, 2),
       0,
       {"regions.empty", "scene.spreadFloor", "scene.sparseZone", "scene.quantileFallback", "scene.noChromaTerm"}});
  out.push_back({"dark and bright frame against a saturated reference",
                 banded(12, {{6, 0.1, 0.1, 0.12, 0.01}, {6, 0.93, 0.92, 0.9, 0.01}}, 2),
                 banded(13, sixBands(2, 1, 0.1, 2.2, 3), 3, 7),
                 0,
                 {"scene.sparseZone", "scene.quantileFallback", "scene.statisticalLimit", "scene.covarianceLimit",
                  "scene.spreadCap", "guard.growthCap"}});
  out.push_back({"frame of 63 valid pixels",
                 keepFirst(banded(7, sixBands(2), 1), 63),
                 banded(12, sixBands(2), 2),
                 0,
                 {"scene.tooFew"}});
  return out;
}

Profile regionRef(const FitCase& c, Trace& tr) {
  Base base = baseRef(c.shot, c.ref, c.exposure, tr);
  if (base.fitted) regionFitRef(c.shot, c.ref, base.profile, tr);
  return base.profile;
}

// The largest error of the working coordinates (L, 2a, 2b) of an image's samples as
// the fit holds them (mv::labSamples), measured.
double workingTol(const AnalysisImage& img, const std::vector<D3>& exact) {
  const std::vector<mv::LabSample> fit = mv::labSamples(img);
  EXPECT_EQ(fit.size(), exact.size());
  double tol = 0;
  for (std::size_t i = 0; i < std::min(fit.size(), exact.size()); ++i)
    tol = std::max(tol, std::sqrt(std::pow(fit[i][0] - exact[i][0], 2) + 4 * std::pow(fit[i][1] - exact[i][1], 2) +
                                  4 * std::pow(fit[i][2] - exact[i][2], 2)));
  return tol;
}

Profile distributionRefOf(const FitCase& c, Trace& tr) {
  Base base = baseRef(c.shot, c.ref, c.exposure, tr);
  Profile& p = base.profile;
  if (!base.fitted) return p;
  // The toned lightness moves with the sample's lightness and with every knot, each
  // within its bound.
  double toneTol = 0;
  for (const D3& x : base.shot) {
    std::array<double, 19> v, dv;
    v[0] = x[0], dv[0] = kLabL;
    for (int k = 0; k < 9; ++k)
      v[1 + k] = p.srcL[k], dv[1 + k] = p.knotsTol, v[10 + k] = p.dstL[k], dv[10 + k] = p.dstTol;
    toneTol = std::max(
        toneTol, gradientTol<19>([](const std::array<double, 19>& y) { return toneRef(&y[1], &y[10], y[0]); }, v, dv) +
                     8 * kEps);
  }
  const double inputTol = std::max(workingTol(c.shot, base.shot), workingTol(c.ref, base.ref));
  distributionRef(base.shot, base.ref, p.srcL, p.dstL, p.lattice, p.latticeTol, tr, inputTol, toneTol);
  return p;
}

Profile sceneRefOf(const FitCase& c, Trace& tr, SceneResult* scene = nullptr) {
  Base base = baseRef(c.shot, c.ref, c.exposure, tr);
  if (base.fitted) {
    SceneResult r = sceneRef(c.shot, c.ref, tr);
    base.profile.lattice = r.lattice;
    base.profile.latticeTol = r.latticeTol;
    if (scene) *scene = r;
  }
  return base.profile;
}

// Transport cases handed to fitDistribution directly: the fit and the reference take
// the same single-precision samples and tone curve.
struct TransportCase {
  const char* what;
  std::vector<F3> frame, ref;
  float srcL[9], dstL[9];
  std::vector<const char*> branches;
};

TransportCase transportCase(int which, uint32_t seed) {
  if (which == 0)
    return {"64 frame and 173 reference samples, curve with fades",
            cloud(64, seed, 0.1, 0.95, 0.16, 0.8, 1.5),
            cloud(173, seed + 1, 0.1, 0.95, 0.2, 1.6, 1.4),
            {0.22f, 0.3f, 0.38f, 0.46f, 0.54f, 0.62f, 0.7f, 0.78f, 0.84f},
            {0.22f, 0.33f, 0.42f, 0.5f, 0.57f, 0.64f, 0.71f, 0.78f, 0.84f},
            {"distribution.interpolated", "distribution.limited", "distribution.neutral"}};
  if (which == 1)
    return {"66 frame and 64 reference samples of other hues, unusable curve",
            cloud(66, seed, 0.1, 0.95, 0.24, 0.3, 0.5),
            cloud(64, seed + 1, 0.1, 0.95, 0.3, 3.4, 0.6),
            {0.5f, 0.505f, 0.51f, 0.515f, 0.52f, 0.525f, 0.53f, 0.535f, 0.54f},
            {0.5f, 0.55f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.54f},
            {"distribution.interpolated", "distribution.turnLimited", "distribution.chromaFloor",
             "distribution.neutral", "distribution.lengthCap"}};
  return {"63 reference samples",
          cloud(80, seed, 0.2, 0.8, 0.1, 0, 3),
          cloud(63, seed + 1, 0.2, 0.8, 0.1, 0, 3),
          {0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.75f, 0.8f, 0.85f},
          {0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.75f, 0.8f, 0.85f},
          {"distribution.tooFew"}};
}

std::vector<double> transportRef(const TransportCase& c, Trace& tr, std::vector<double>& tol) {
  double src[9], dst[9];
  for (int i = 0; i < 9; ++i) src[i] = c.srcL[i], dst[i] = c.dstL[i];
  std::vector<double> lattice;
  // The fit tones in single precision: a few operations on values below 1.
  distributionRef(toDouble(c.frame), toDouble(c.ref), src, dst, lattice, tol, tr, 0, 8 * kEps);
  return lattice;
}

Sample toSample(const mv::RegionSample& s) { return {s.L, s.a, s.b, s.y}; }
Region toRegion(const mv::Region& r) { return {r.weight, r.L, r.a, r.b, r.y}; }

// ---------------------------------------------------------------------------------
// Tests

TEST(FitAccuracy, ChromaLimitsMatchTheReference) {
  // The three limits on the same single-precision colours: Scene Match's guard, Region
  // Match's offset limit and Distribution Match's shift limit. Bound: their angles are
  // off by at most about 1e-6 rad (two atan2, a difference, a sum and the turn limit,
  // each a few ulps of a value below 2 pi), on chroma below 0.3: 3e-7; chroma, the
  // subtraction of the colour and the 0.12 cap add a few ulps of 0.3.
  constexpr double kBound = 5e-7;
  enum Limit { kGuard, kRegion, kTransport };
  const struct Case {
    Limit limit;
    const char* what;
    float L, a0, b0, a1, b1;
    const char* branch;
  } cases[] = {
      {kGuard, "guard: dark near-neutral colour asked for chroma", 0.2f, 0.002f, 0.001f, 0.05f, 0.03f,
       "guard.neutralCapped"},
      {kGuard, "guard: midtone near-neutral colour asked for 0.2", 0.7f, 0.001f, -0.002f, 0.1f, 0.17f,
       "guard.neutralCapped"},
      {kGuard, "guard: highlight near-neutral colour, reach cut", 0.93f, -0.003f, 0.002f, -0.08f, 0.05f,
       "guard.neutralCapped"},
      {kGuard, "guard: near-neutral colour, small target taken", 0.5f, 0.001f, 0.001f, 0.006f, -0.004f,
       "guard.neutralFree"},
      {kGuard, "guard: colour asked to lose all chroma", 0.6f, 0.03f, -0.02f, 0, 0, "guard.neutralFree"},
      {kGuard, "guard: saturated colour asked to lose all chroma", 0.6f, 0.1f, 0.1f, 0, 0, "guard.lengthCap"},
      {kGuard, "guard: saturated colour turned 90 degrees", 0.6f, 0.15f, 0, 0, 0.15f, "guard.turnLimited"},
      {kGuard, "guard: pale colour turned 120 degrees", 0.5f, 0.03f, 0, -0.015f, 0.026f, "guard.hue"},
      {kGuard, "guard: saturated colour dropping to a tenth", 0.55f, 0.12f, -0.16f, 0.012f, -0.016f, "guard.lossFloor"},
      {kGuard, "guard: chroma 0.07, both limits halfway", 0.45f, 0, 0.07f, 0.01f, -0.002f, "guard.turnLimited"},
      {kGuard, "guard: dark chromatic colour asked to grow", 0.25f, 0.02f, 0.02f, 0.2f, 0.2f, "guard.growthCap"},
      {kGuard, "guard: turn across the half turn", 0.5f, -0.1f, 0.0087f, -0.1f, -0.0087f, "guard.hue"},
      {kGuard, "guard: target equal to the colour", 0.5f, 0.05f, 0.02f, 0.05f, 0.02f, "guard.hue"},
      {kRegion, "region: grey asked for chroma 0.32", 0, 0.002f, 0.001f, 0.25f, -0.2f, "region.lengthCap"},
      {kRegion, "region: grey asked for chroma 0.05", 0, 0.003f, 0, 0.03f, 0.04f, "region.neutral"},
      {kRegion, "region: chroma 0.2 asked for the opposite hue", 0, 0.2f, 0, -0.2f, 0.001f, "region.turnLimited"},
      {kRegion, "region: chroma 0.2 asked to drop to 0.05", 0, 0.1f, 0.1732f, 0.025f, 0.0433f, "region.chromaFloor"},
      {kRegion, "region: chroma 0.03 turned 150 degrees", 0, 0.03f, 0, -0.026f, 0.015f, "region.limited"},
      {kRegion, "region: chroma 0.07 turned 120 degrees", 0, 0.07f, 0, -0.035f, 0.0606f, "region.turnLimited"},
      {kRegion, "region: chroma 0.06 asked for 0.2", 0, 0.06f, 0, 0.2f, 0.01f, "region.chromaCap"},
      {kTransport, "transport: near-neutral colour takes the chroma", 0, 0.003f, 0, -0.05f, 0.04f,
       "distribution.neutral"},
      {kTransport, "transport: neutral colour asked for 0.5", 0, 0, 0, 0.3f, 0.4f, "distribution.lengthCap"},
      {kTransport, "transport: chroma 0.1 turned 90 degrees", 0, 0.1f, 0, 0, 0.1f, "distribution.turnLimited"},
      {kTransport, "transport: chroma 0.1 dropping to 0.01", 0, 0.1f, 0, 0.01f, 0, "distribution.chromaFloor"},
      {kTransport, "transport: chroma 0.05 asked for 0.2", 0, 0.05f, 0, 0.2f, 0.002f, "distribution.chromaCap"},
      {kTransport, "transport: chroma 0.015 turned 170 degrees", 0, 0, 0.015f, 0.0026f, -0.0148f,
       "distribution.limited"},
      {kTransport, "transport: chroma 0.05 turned 100 degrees", 0, 0.05f, 0, -0.0087f, 0.0492f,
       "distribution.turnLimited"},
  };
  for (const Case& c : cases) {
    Trace tr;
    D2 want{};
    std::array<float, 2> got{};
    const double da = static_cast<double>(c.a1) - c.a0, db = static_cast<double>(c.b1) - c.b0;
    switch (c.limit) {
      case kGuard:
        want = guardRef(c.L, c.a0, c.b0, c.a1, c.b1, tr);
        got = mv::logicalGuard(c.L, c.a0, c.b0, c.a1, c.b1);
        break;
      case kRegion:
        want = regionOffsetRef(c.a0, c.b0, da, db, tr);
        got = mv::regionOffset(c.a0, c.b0, da, db);
        break;
      case kTransport:
        want = transportShiftRef(c.a0, c.b0, c.a1, c.b1, tr);
        got = mv::transportShift(c.a0, c.b0, c.a1, c.b1);
        break;
    }
    expectCleanFixture(tr, {c.branch});
    expectNear(c.what, got.data(), want.data(), 2, kBound);
  }
}

TEST(FitAccuracy, WeightedQuantilesMatchTheReference) {
  std::vector<std::pair<const char*, std::vector<mv::WeightedValue>>> cases;
  std::vector<mv::WeightedValue> v;
  for (int i = 0; i < 20; ++i)
    v.push_back({static_cast<float>(0.2 * noise(i)), static_cast<float>(0.2 + 0.8 * std::fabs(noise(100 + i)))});
  cases.push_back({"20 pairs of unequal weight, in no order", v});
  v.clear();
  for (int i = 0; i < 24; ++i) v.push_back({i % 3 == 0 ? 0.1f : i % 3 == 1 ? 0.2f : -0.05f, (1 + i % 5) / 3.0f});
  cases.push_back({"three values repeated with different weights", v});
  v.clear();
  for (int i = 0; i < 66; ++i) v.push_back({(65 - i) / 100.0f - 0.3f, 1.0f});
  cases.push_back({"66 pairs of weight 1: levels land on running sums", v});
  cases.push_back({"16 pairs of weight 0.5 (total exactly 8)", std::vector<mv::WeightedValue>(16, {0.125f, 0.5f})});
  cases.push_back({"15 pairs", std::vector<mv::WeightedValue>(15, {0.1f, 1.0f})});
  cases.push_back({"total weight 7.8", std::vector<mv::WeightedValue>(40, {0.1f, 0.195f})});
  cases.push_back({"one value 40 times", std::vector<mv::WeightedValue>(40, {-0.2f, 1.0f})});
  for (auto& [what, pairs] : cases) {
    std::vector<std::pair<double, double>> exact;
    double largest = 0;
    for (const auto& p : pairs)
      exact.push_back({p.first, p.second}), largest = std::max(largest, std::fabs(p.first) + 4e-5);
    Trace tr;
    const Quantiles want = quantilesRef(exact, tr);
    const mv::QuantileSet got = mv::weightedQuantiles(pairs);
    ASSERT_EQ(got.valid, want.valid) << what;
    // The quantiles are the pairs' own values; only the 1e-6 steps that part equal
    // neighbours round, by half an ulp of the value each, 32 of them at most.
    expectNear(what, got.q, want.q, 33, 32 * std::ldexp(1.0, std::ilogb(largest) - 24));
  }
}

TEST(FitAccuracy, RegionToolsMatchTheReference) {
  // Samples of 24,010 pixels (stride 2) with NaN pixels and channels outside 0..1: the
  // fit's Oklab within kLabL / kLabAB, the height a single division.
  {
    const AnalysisImage img = banded(70, {{343, 0.5, 0.45, 0.4, 0.7}}, 5, 13);
    const std::vector<mv::RegionSample> got = mv::regionSamples(img, 12000);
    const std::vector<Sample> want = samplesRef(img, 12000);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(want.size(), 11000u);
    std::vector<float> g[4];
    std::vector<double> w[4];
    for (std::size_t i = 0; i < got.size(); ++i) {
      g[0].push_back(got[i].L), g[1].push_back(got[i].a), g[2].push_back(got[i].b), g[3].push_back(got[i].y);
      w[0].push_back(want[i].L), w[1].push_back(want[i].a), w[2].push_back(want[i].b), w[3].push_back(want[i].y);
    }
    const double bound[4] = {kLabL, kLabAB, kLabAB, 0};
    for (int k = 0; k < 4; ++k)
      expectNear(std::string("samples ") + "Laby"[k], g[k].data(), w[k].data(), g[k].size(), bound[k]);
  }

  // Regions, range, membership and pairing of the fit's own samples, so only the fits'
  // arithmetic differs: region means are double sums of the same floats (1e-12 of
  // themselves at most), the range picks them, pairing is double arithmetic on the
  // same regions; memberships carry their first-order bound.
  SharedSamples shared;
  // A picture whose colour runs from dark blue at the top to light yellow at the
  // bottom, so that height and colour both decide where the regions part.
  std::vector<Band> rows;
  for (int y = 0; y < 24; ++y) {
    const double u = y / 23.0;
    rows.push_back({1, 0.15 + 0.7 * u, 0.2 + 0.6 * u, 0.5 + 0.1 * u - 0.3 * u * u, 0.05});
  }
  const AnalysisImage ramp = banded(9, rows, 6);
  const AnalysisImage images[] = {
      banded(12, sixBands(2), 1),
      banded(14, sixBands(2, 1.15, 0.05, 1.3), 2, 9),
      banded(40, {{1, 0.5, 0.5, 0.5, 0}, {1, 0.85, 0.12, 0.1, 0}, {1, 0.12, 0.16, 0.42, 0}}, 3),
      banded(66, {{1, 0.12, 0.1, 0.08, 0}, {1, 0.85, 0.8, 0.7, 0}}, 4),
      banded(30, {{3, 0.4, 0.45, 0.5, 0}}, 5),
      ramp};
  std::vector<std::vector<mv::Region>> found;
  std::vector<std::pair<float, float>> ranges;
  Trace tr;
  for (int k = 0; k < 6; ++k) {
    const std::string what = "image " + std::to_string(k);
    const std::vector<mv::RegionSample> fs = mv::regionSamples(images[k], 12000);
    std::vector<Sample> rs;
    for (const mv::RegionSample& x : fs) rs.push_back(toSample(x));
    const std::vector<Region> want = regionsRef(rs, tr);
    found.push_back(mv::findRegions(fs));
    ASSERT_EQ(found.back().size(), 6u);
    for (int r = 0; r < 6; ++r) {
      const mv::Region& g = found.back()[r];
      const double got[5] = {g.weight, g.L, g.a, g.b, g.y},
                   exact[5] = {want[r].weight, want[r].L, want[r].a, want[r].b, want[r].y};
      expectNear(what + " region " + std::to_string(r), got, exact, 5, 1e-12);
    }
    float lo, hi;
    double wantLo, wantHi;
    mv::brightnessRange(fs, lo, hi);
    rangeRef(rs, wantLo, wantHi, tr);
    expectNear(what + " range lo", lo, wantLo, 0);
    expectNear(what + " range hi", hi, wantHi, 0);
    ranges.push_back({lo, hi});

    std::vector<Region> regions;
    for (const mv::Region& r : found.back()) regions.push_back(toRegion(r));
    std::vector<mv::RegionSample> probes = fs;
    probes.push_back({0.0f, 0.4f, -0.4f, 0.5f});  // far from every region: all of it to the nearest
    for (std::size_t i = 0; i < probes.size(); ++i) {
      double got[6], exact[6], bound[6];
      mv::regionMembership(probes[i], found.back(), got);
      membershipRef(toSample(probes[i]), regions, exact, tr, bound);
      expectNear(what + " membership of sample " + std::to_string(i), got, exact, bound, 6);
    }
  }
  expectCleanFixture(tr, {"regions.empty", "range.widened", "membership.nearest"});

  // Pairings: graded bands, flat colours with empty regions on either side, a
  // reference with no region left, and hues across the half turn.
  std::vector<mv::Region> none = found[1], across = found[0];
  for (mv::Region& r : none) r.weight = 0;
  across[1].a = -0.1, across[1].b = 0.004, across[1].weight *= 3;
  std::vector<mv::Region> turned = across;
  for (mv::Region& r : turned) r.b = -r.b;
  const struct {
    const char* what;
    int src, ref;
    const std::vector<mv::Region>* source;
    const std::vector<mv::Region>* reference;
    double chromaWeight;
  } pairings[] = {{"graded bands", 0, 1, &found[0], &found[1], 1.0},
                  {"graded bands, chroma weight 1/3", 0, 1, &found[0], &found[1], 1.0 / 3.0},
                  {"flat colours to bands", 2, 1, &found[2], &found[1], 1.0},
                  {"bands to two flat colours", 1, 3, &found[1], &found[3], 1.0 / 3.0},
                  {"no reference region left", 0, 1, &found[0], &none, 1.0},
                  {"hues across the half turn", 0, 0, &across, &turned, 1.0}};
  Trace pairingTrace;
  for (const auto& c : pairings) {
    const mv::RegionPairing got = mv::pairRegions(*c.source, *c.reference, ranges[c.src].first, ranges[c.src].second,
                                                  ranges[c.ref].first, ranges[c.ref].second, c.chromaWeight);
    std::vector<Region> src, ref;
    for (const mv::Region& r : *c.source) src.push_back(toRegion(r));
    for (const mv::Region& r : *c.reference) ref.push_back(toRegion(r));
    const Pairing want = pairingRef(src, ref, ranges[c.src].first, ranges[c.src].second, ranges[c.ref].first,
                                    ranges[c.ref].second, c.chromaWeight, pairingTrace);
    for (int i = 0; i < 6; ++i) {
      const std::string row = std::string(c.what) + " row " + std::to_string(i);
      expectNear(row + " weights", got.weights[i], want.w[i], 6, 1e-12);
      expectNear(row + " cost", got.cost[i], want.cost[i], 1e-12 * std::max(1.0, want.cost[i]));
      expectNear(row + " structure", got.structure[i], want.structure[i], 1e-12 * std::max(1.0, want.structure[i]));
    }
  }
  expectCleanFixture(pairingTrace, {"pairing.oneHot", "pairing.sizeTerm"});

  // Regression of the same single-precision points and values; the bound of each
  // node is first order (regressRef). The points stay above the darkest nodes' band.
  std::vector<D3> points;
  std::vector<D2> values;
  std::vector<std::array<float, 3>> fpoints;
  std::vector<std::array<float, 2>> fvalues;
  for (const mv::RegionSample& x : mv::regionSamples(images[1], 12000)) {
    if (x.L < 0.45f) continue;
    const float v[2] = {0.05f * std::sin(40 * x.a + 7 * x.L), 0.04f * std::cos(30 * x.b - 5 * x.L)};
    fpoints.push_back({x.L, x.a, x.b});
    fvalues.push_back({v[0], v[1]});
    points.push_back({x.L, x.a, x.b});
    values.push_back({v[0], v[1]});
  }
  double worstNode = 0;
  for (int node = 0; node < 729; ++node) {
    const float rgb[3] = {node % 9 / 8.0f, node / 9 % 9 / 8.0f, node / 81 / 8.0f};
    const F3 f = mv::lab(rgb);
    const D3 d = nodeLab(node);
    worstNode = std::max(
        {worstNode, std::fabs(f[0] - d[0]) / kLabL, std::fabs(f[1] - d[1]) / kLabAB, std::fabs(f[2] - d[2]) / kLabAB});
  }
  EXPECT_LE(worstNode, 1.0) << "the bounds take mv::lab of the lattice nodes within kLabL / kLabAB";
  std::vector<float> got;
  mv::regressField(fpoints, fvalues, got, 1);
  std::vector<double> bound;
  Trace regressionTrace;
  const std::vector<double> want = regressRef(points, values, &bound, nullptr, &regressionTrace);
  expectCleanFixture(regressionTrace, {});
  ASSERT_EQ(got.size(), 1458u);
  expectNear("regressed lattice", got.data(), want.data(), bound.data(), 1458);
}

// Every field of the profile against baseRef, each within its own bound: knots are
// picks of single-precision lightness (kLabL), inner knots land on a mapped quantile
// ((3 + 4 rho) kLabL), zone means are sums in single precision (zoneChromaRef).
TEST(FitAccuracy, ClassicProfileMatchesTheReference) {
  for (FitCase& c : classicCases()) {
    Trace tr;
    const Base base = baseRef(c.shot, c.ref, c.exposure, tr);
    expectCleanFixture(tr, c.branches);
    expectLabWithinBounds(c.shot);
    expectLabWithinBounds(c.ref);
    const PerceptualMatch m =
        mv::fitPerceptualMatch(c.shot, c.ref, static_cast<float>(c.exposure), MatchMethod::Classic, nullptr);
    expectProfile(c.what, m, base.profile);
  }
}

// The base fields as for Classic; the refitted knots and every lattice entry within the
// bounds regionFitRef carries through memberships, pairing, the limits and the
// regression.
TEST(FitAccuracy, RegionProfileMatchesTheReference) {
  for (const FitCase& c : regionCases()) {
    Trace tr;
    const Profile p = regionRef(c, tr);
    expectCleanFixture(tr, c.branches);
    expectLabWithinBounds(c.shot);
    expectLabWithinBounds(c.ref);
    const PerceptualMatch m =
        mv::fitPerceptualMatch(c.shot, c.ref, static_cast<float>(c.exposure), MatchMethod::Region, nullptr);
    expectProfile(c.what, m, p);
  }
}

// A driver-made case (base fields as for Classic) and cases handed to fitDistribution
// directly, with the fit and the reference sharing the samples and the curve (so only
// the fit's arithmetic is left); every lattice entry within the bound distributionRef
// carries through the transport, the shift's limits and the regression.
TEST(FitAccuracy, DistributionProfileMatchesTheReference) {
  {
    const FitCase c = distributionCase();
    Trace tr;
    const Profile p = distributionRefOf(c, tr);
    expectCleanFixture(tr, c.branches);
    expectLabWithinBounds(c.shot);
    expectLabWithinBounds(c.ref);
    const PerceptualMatch m =
        mv::fitPerceptualMatch(c.shot, c.ref, static_cast<float>(c.exposure), MatchMethod::Distribution, nullptr);
    expectProfile(c.what, m, p);
  }
  SharedSamples shared;
  const uint32_t seeds[] = {789, 318, 1};  // see classicCases
  for (int k = 0; k < 3; ++k) {
    const TransportCase c = transportCase(k, seeds[k]);
    Trace tr;
    std::vector<double> tol;
    const std::vector<double> want = transportRef(c, tr, tol);
    expectCleanFixture(tr, c.branches);
    PerceptualMatch m;
    std::copy(c.srcL, c.srcL + 9, m.srcL);
    std::copy(c.dstL, c.dstL + 9, m.dstL);
    mv::fitDistribution(c.frame, c.ref, m);
    ASSERT_EQ(m.abLattice.size(), 1458u);
    expectNear(c.what, m.abLattice.data(), want.data(), tol.data(), 1458);
  }
}

// The base fields as for Classic; every lattice entry within the bound sceneRef carries
// through the transfers, their weights, the regional pull, the guard, the regression
// and the guard at the nodes; and the note's shares.
TEST(FitAccuracy, SceneProfileMatchesTheReference) {
  for (const FitCase& c : sceneCases()) {
    Trace tr;
    SceneResult scene;
    const Profile p = sceneRefOf(c, tr, &scene);
    expectCleanFixture(tr, c.branches);
    expectLabWithinBounds(c.shot);
    expectLabWithinBounds(c.ref);
    std::string note = "untouched";
    const PerceptualMatch m =
        mv::fitPerceptualMatch(c.shot, c.ref, static_cast<float>(c.exposure), MatchMethod::Scene, &note);
    expectProfile(c.what, m, p);
    if (!scene.ran) {
      EXPECT_EQ(note, "untouched") << c.what;
      continue;
    }
    // The note rounds each share to a whole percent (half a percent), of shares known
    // within their bounds.
    int share[4];
    ASSERT_EQ(std::sscanf(note.c_str(), "statistical %d%% / covariance %d%% / histogram %d%%, regional %d%%", &share[0],
                          &share[1], &share[2], &share[3]),
              4)
        << note;
    const double want[4] = {100 * scene.weights[0], 100 * scene.weights[1], 100 * scene.weights[2],
                            100 * scene.regionalShare};
    const double tol[4] = {100 * scene.weightsTol[0], 100 * scene.weightsTol[1], 100 * scene.weightsTol[2],
                           100 * scene.regionalShareTol};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(share[i], want[i], 0.5 + tol[i] + 1e-9) << c.what << ": " << note;
  }
}

}  // namespace
