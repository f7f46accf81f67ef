// Accuracy of the match fits: every number of a fitted profile against the same steps
// worked out again, independently and in double precision, on small fixtures that
// take every branch (unequal sample counts, every tonal zone, the limits and caps,
// ties).
//
// The fits run in single precision; the reference here runs in double precision, so
// two things can separate them:
//  - rounding. Each fitted number is a smooth function of the samples' Oklab colours,
//    which mv::lab gives within kLabL / kLabAB of the exact conversion; each test
//    states the bound this gives for its numbers and why.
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
#include "match/perceptual_match.h"
#include "match/region_analysis.h"
#include "match/region_fit.h"
#include "match/scene_fit.h"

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
// code values the largest errors are about 1.8e-7 (L) and 4.2e-7 (a); the first test
// holds mv::lab to these bounds on every colour the fixtures use.
constexpr double kLabL = 2.5e-7;
constexpr double kLabAB = 6e-7;

// ---------------------------------------------------------------------------------
// Shared double-precision helpers

double decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Oklab of a display code value (no clamping).
D3 oklab(double r, double g, double b) {
  r = decode(r), g = decode(g), b = decode(b);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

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
D3 nodeLab(int node) { return oklab(node % 9 / 8.0, node / 9 % 9 / 8.0, node / 81 / 8.0); }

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
    if (std::fabs(value - threshold) <= tol) {
      std::ostringstream s;
      s << what << ": " << value << " against " << threshold << " (error up to " << tol << ")";
      if (close.size() < 12) close.push_back(s.str());
      else close.back() = "...";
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

// Compares n numbers; reports the count outside the bound and the worst one.
void expectNear(const std::string& what, const float* got, const double* want, std::size_t n, double bound) {
  std::size_t bad = 0, worst = 0;
  double worstError = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = std::fabs(static_cast<double>(got[i]) - want[i]);
    if (!(e <= bound)) ++bad;
    if (!(e <= worstError)) worstError = e, worst = i;
  }
  EXPECT_EQ(bad, 0u) << what << ": " << bad << " of " << n << " outside " << bound << "; worst [" << worst
                     << "] " << got[worst] << " against " << want[worst] << " (" << worstError << ")";
}
void expectNear(const std::string& what, float got, double want, double bound) {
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

D2 guardRef(double L, double a0, double b0, double a1, double b1, Trace& tr) {
  const double c0 = std::hypot(a0, b0), c1 = std::hypot(a1, b1);
  const double reach =
      (0.012 + 0.1 * std::max(smooth((L - 0.3) / 0.35), smooth((c0 - 0.008) / 0.03))) * (1 - 0.7 * smooth((L - 0.85) / 0.12));
  double ga = a1, gb = b1;
  // The hue branch and the neutral one part ways only where the floor on lost chroma
  // acts (c1 below half of c0) or the target's hue is undefined (c1 near 1e-5).
  if (c1 < 0.5 * c0 + kChoiceTol) tr.choice("guard chroma against 0.005", c0, 0.005, kChoiceTol);
  tr.choice("guard target chroma against 1e-5", c1, 0.00001, kChoiceTol);
  if (c0 > 0.005 && c1 > 0.00001) {
    tr.branch("guard.hue");
    const double hue0 = std::atan2(b0, a0);
    double dh = wrapAngle(std::atan2(b1, a1) - hue0);
    const double u = smooth((c0 - 0.04) / 0.06);
    const double turn = 3.1415927 - 2.7925928 * u;
    if (turn < 3.1415) tr.choice("guard turn near a half turn", std::fabs(dh), 3.1415927, 1e-4);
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
    // Close calls matter only where the neighbouring value differs.
    if (j > 0 && pairs[j].first - pairs[j - 1].first > valueTol)
      tr.choice("quantile pick (previous pair)", running[j - 1], target, sumTol + 1e-12 * W);
    if (j + 1 < pairs.size() && pairs[j + 1].first - pairs[j].first > valueTol)
      tr.choice("quantile pick (next pair)", running[j], target, sumTol + 1e-12 * W);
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
};

std::vector<Sample> samplesRef(const AnalysisImage& img, std::size_t budget) {
  std::vector<Sample> out;
  const std::size_t pixels = img.pixels.size() / 4;
  if (pixels == 0 || img.width <= 0 || img.height <= 0) return out;
  const std::size_t stride = std::max<std::size_t>(1, pixels / budget);
  for (std::size_t i = 0; i < pixels; i += stride) {
    const float* p = &img.pixels[i * 4];
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const D3 c = oklab(clamp01(p[0]), clamp01(p[1]), clamp01(p[2]));
    out.push_back({c[0], c[1], c[2], static_cast<double>(i / img.width) / std::max(img.height - 1, 1)});
  }
  return out;
}

double kmeansDistance(const Sample& s, const Region& c) {
  return (s.L - c.L) * (s.L - c.L) + 4 * (s.a - c.a) * (s.a - c.a) + 4 * (s.b - c.b) * (s.b - c.b) +
         0.04 * (s.y - c.y) * (s.y - c.y);
}

// How far the fit's single-precision distance of a sample to a centre may lie from
// the exact one: both ends of each difference carry an Oklab error (the centre is a
// mean of samples), and the squares and sums round.
double distanceTol(const Sample& s, const Region& c) {
  return 2 * std::fabs(s.L - c.L) * 2 * kLabL + 8 * (std::fabs(s.a - c.a) + std::fabs(s.b - c.b)) * 2 * kLabAB +
         6 * kEps * kmeansDistance(s, c) + 1e-12;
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
    for (std::size_t q : {p - 1, p + 1}) {
      if (q >= n) continue;
      const Sample& t = samples[order[q]];
      if (t.a != s.a || t.b != s.b || t.y != s.y) tr.choice("seed lightness order", t.L, s.L, 2 * kLabL);
    }
  }
  std::vector<int> member(n, 0);
  std::vector<double> count(6);
  for (int it = 0; it < 20; ++it) {
    for (std::size_t i = 0; i < n; ++i) member[i] = nearestRegion(samples[i], regions, tr, true);
    double sum[6][4] = {};
    std::fill(count.begin(), count.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const Sample& s = samples[i];
      double* t = sum[member[i]];
      t[0] += s.L, t[1] += s.a, t[2] += s.b, t[3] += s.y;
      count[member[i]] += 1;
    }
    for (int r = 0; r < 6; ++r)
      if (count[r] > 0)
        regions[r] = {0, sum[r][0] / count[r], sum[r][1] / count[r], sum[r][2] / count[r], sum[r][3] / count[r]};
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

Pairing pairingRef(const std::vector<Region>& src, const std::vector<Region>& ref, double srcLo, double srcHi,
                   double refLo, double refHi, double chromaWeight, Trace& tr) {
  Pairing out{};
  for (int i = 0; i < 6; ++i) {
    const Region& s = src[i];
    double cost[6], structure[6];
    for (int j = 0; j < 6; ++j) {
      const Region& r = ref[j];
      if (r.weight <= 0) {
        cost[j] = 1e30, structure[j] = 0;
        continue;
      }
      const double tl = std::pow(4 * ((s.L - srcLo) / (srcHi - srcLo) - (r.L - refLo) / (refHi - refLo)), 2);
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
    }
    int best = 0;
    for (int j = 1; j < 6; ++j)
      if (cost[j] < cost[best]) best = j;
    out.cost[i] = cost[best];
    double e[6], sum = 0;
    for (int j = 0; j < 6; ++j) sum += e[j] = cost[j] < 1e29 ? std::exp(-4 * (cost[j] - cost[best])) : 0;
    out.structure[i] = 0;
    if (!(sum > 0)) tr.branch("pairing.oneHot");
    for (int j = 0; j < 6; ++j) {
      out.w[i][j] = sum > 0 ? e[j] / sum : (j == best ? 1 : 0);
      out.structure[i] += out.w[i][j] * structure[j];
    }
  }
  return out;
}

void membershipRef(const Sample& s, const std::vector<Region>& regions, double* m, Trace& tr) {
  double sum = 0;
  for (int j = 0; j < 6; ++j) {
    Region c = regions[j];
    c.y = s.y;
    m[j] = regions[j].weight > 0 ? std::exp(-kmeansDistance(s, c) / 0.005) : 0;
    sum += m[j];
  }
  // The fit's exponent may be off by its distance error / 0.005.
  tr.choice("membership sum against 1e-30 (log)", std::log(std::max(sum, 1e-300)), std::log(1e-30), 1e-2);
  if (sum >= 1e-30) {
    for (int j = 0; j < 6; ++j) m[j] /= sum;
    return;
  }
  tr.branch("membership.nearest");
  const int nearest = nearestRegion(s, regions, tr, false, true);
  for (int j = 0; j < 6; ++j) m[j] = j == nearest ? 1 : 0;
}

// The 1458-float lattice, node by node (red fastest), as doubles.
std::vector<double> regressRef(const std::vector<D3>& points, const std::vector<D2>& values) {
  std::vector<double> out(1458);
  for (int node = 0; node < 729; ++node) {
    const D3 at = nodeLab(node);
    double se = 0, sf = 0, ve[2] = {0, 0}, vf[2] = {0, 0};
    for (std::size_t n = 0; n < points.size(); ++n) {
      const double dL2 = (points[n][0] - at[0]) * (points[n][0] - at[0]);
      const double da = 2 * (points[n][1] - at[1]), db = 2 * (points[n][2] - at[2]);
      const double e = std::exp(-(dL2 + da * da + db * db) / 0.0072), f = std::exp(-dL2 / 0.0128);
      se += e, sf += f;
      for (int c = 0; c < 2; ++c) ve[c] += e * values[n][c], vf[c] += f * values[n][c];
    }
    for (int c = 0; c < 2; ++c) out[2 * node + c] = (ve[c] + 4 * (sf > 1e-6 ? vf[c] / sf : 0)) / (se + 4);
  }
  return out;
}


// ---------------------------------------------------------------------------------
// Reference: base fit (Classic)

// A fitted profile in double precision; zone order shadow, midtone, highlight.
struct Profile {
  double srcL[9], dstL[9], refL[9], refAB[2] = {0, 0};
  double zoneAB[3][2] = {}, zoneScale[3] = {1, 1, 1};
  std::vector<double> lattice;  // empty or 1458
};

// How far a single-precision zone weight may lie from the exact one, for a sample at
// normalised lightness t of an image whose black-to-white range is `range`: outside
// the ramps (t below 0.15 or above 0.95, with room for t's own error) every weight is
// exactly 0 or 1; inside them a weight moves by at most 1.5 / 0.4 times t's error,
// and t = (L - lo) / range takes the Oklab error of L, lo and hi: (2 + 2|t|) kLabL /
// range, plus rounding.
double zoneWeightTol(double t, double range) {
  const double dt = (2 + 2 * std::fabs(t)) * kLabL / range + 4 * kEps * (1 + std::fabs(t));
  if (t < 0.15 - dt || t > 0.95 + dt) return 0;
  return 3.75 * dt + 8 * kEps;
}

std::vector<D3> labSamplesRef(const AnalysisImage& img) {
  std::vector<D3> out;
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  const std::size_t k = std::max<std::size_t>(1, n / 40000);
  for (std::size_t i = 0; i < n; i += k) {
    const float* p = &img.pixels[i * 4];
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
      out.push_back(oklab(clamp01(p[0]), clamp01(p[1]), clamp01(p[2])));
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
};

// Zone means of (a, b) and of chroma; zeros for a zone holding a weight of 1 or less.
// The fit sums these in single precision: a sum of n terms is within n kEps of its
// absolute sum, which the weight test allows for.
std::array<ZoneChroma, 3> zoneChromaRef(const std::vector<D3>& samples, double lo, double range, Trace& tr) {
  double W[3] = {}, A[3] = {}, B[3] = {}, C[3] = {}, tol[3] = {};
  for (const D3& s : samples) {
    const double t = (s[0] - lo) / range;
    const Zones z = zones(t);
    for (int k = 0; k < 3; ++k) {
      W[k] += z.w[k], A[k] += z.w[k] * s[1], B[k] += z.w[k] * s[2], C[k] += z.w[k] * std::hypot(s[1], s[2]);
      tol[k] += zoneWeightTol(t, range);
    }
  }
  std::array<ZoneChroma, 3> out;
  for (int k = 0; k < 3; ++k) {
    tr.choice("zone weight against 1", W[k], 1, tol[k] + samples.size() * kEps * W[k]);
    if (W[k] > 1) out[k] = {A[k] / W[k], B[k] / W[k], C[k] / W[k]};
    else tr.branch("classic.emptyZone");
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
  tr.choice("shot range against 0.04", s[8] - s[0], 0.04, 2 * kLabL + 4 * kEps);
  tr.choice("reference range against 0.04", r[8] - r[0], 0.04, 2 * kLabL + 4 * kEps);
  if (!(s[8] - s[0] > 0.04) || !(r[8] - r[0] > 0.04)) {
    tr.branch("classic.flat");
    return out;
  }
  out.fitted = true;
  const double prior = std::min(std::max(0.01 * exposure, -0.02), 0.02);
  for (int i = 1; i < 8; ++i) {
    double d = s[0] + (s[8] - s[0]) * (r[i] - r[0]) / (r[8] - r[0]) - s[i];
    tr.choice("knot move against 0.02", std::fabs(d), 0.02, kChoiceTol);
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
    tr.choice("shot zone chroma against 0.015", zs[k].chroma, 0.015, kChoiceTol);
    double scale = 1;
    if (zs[k].chroma > 0.015) {
      scale = zr[k].chroma / zs[k].chroma;
      if (scale < 0.7 || scale > 1.4) tr.branch("classic.scaleLimit");
      scale = std::min(std::max(scale, 0.7), 1.4);
    } else {
      tr.branch("classic.neutralZone");
    }
    p.zoneScale[k] = scale;
    for (int c = 0; c < 2; ++c) {
      const double o = (c ? zr[k].b : zr[k].a) - scale * (c ? zs[k].b : zs[k].a);
      if (std::fabs(o) > 0.05) tr.branch("classic.offsetLimit");
      p.zoneAB[k][c] = std::min(std::max(o, -0.05), 0.05);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Reference: Region Match

D2 regionOffsetRef(double a, double b, double da, double db, Trace& tr) {
  double ta = a + da, tb = b + db;
  const double c0 = std::hypot(a, b);
  double c1 = std::hypot(ta, tb);
  if (c1 < 0.8 * c0 + kChoiceTol) tr.choice("region chroma against 0.005", c0, 0.005, kChoiceTol);
  tr.choice("region target chroma against 1e-5", c1, 0.00001, kChoiceTol);
  if (c0 > 0.005 && c1 > 0.00001) {
    tr.branch("region.limited");
    const double h0 = std::atan2(b, a);
    double r = std::atan2(tb, ta) - h0;
    if (r > kPi) r -= 2 * kPi;
    if (r < -kPi) r += 2 * kPi;
    const double limit = kPi - 2.8795927 * smooth((c0 - 0.04) / 0.06);
    if (limit < 3.1415) tr.choice("region turn near a half turn", std::fabs(r), kPi, 1e-4);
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

void regionFitRef(const AnalysisImage& shotImage, const AnalysisImage& refImage, Profile& p, Trace& tr) {
  p.lattice.assign(1458, 0.0);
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
  double partner[6][3] = {};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      partner[i][0] += pairing.w[i][j] * refRegions[j].L;
      partner[i][1] += pairing.w[i][j] * refRegions[j].a;
      partner[i][2] += pairing.w[i][j] * refRegions[j].b;
    }
  std::vector<double> shifted;
  std::vector<D3> points;
  std::vector<D2> offsets;
  for (const Sample& s : shot) {
    double m[6], d[3] = {0, 0, 0};
    membershipRef(s, shotRegions, m, tr);
    for (int i = 0; i < 6; ++i) {
      d[0] += m[i] * (partner[i][0] - shotRegions[i].L);
      d[1] += m[i] * (partner[i][1] - shotRegions[i].a);
      d[2] += m[i] * (partner[i][2] - shotRegions[i].b);
    }
    shifted.push_back(s.L + d[0]);
    points.push_back({s.L, s.a, s.b});
    offsets.push_back(regionOffsetRef(s.a, s.b, d[1], d[2], tr));
  }
  std::sort(shifted.begin(), shifted.end());
  const std::size_t n = shifted.size();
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
  p.lattice = regressRef(points, offsets);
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

D2 transportShiftRef(double a, double b, double ta, double tb, Trace& tr) {
  const double c0 = std::hypot(a, b), c1 = std::hypot(ta, tb);
  if (c1 < 0.8 * c0 + kChoiceTol) tr.choice("transport chroma against 0.005", c0, 0.005, kChoiceTol);
  tr.choice("transport target chroma against 1e-5", c1, 0.00001, kChoiceTol);
  double ga = ta, gb = tb;
  if (c0 > 0.005 && c1 > 0.00001) {
    tr.branch("distribution.limited");
    const double hue0 = std::atan2(b, a);
    double dh = wrapAngle(std::atan2(tb, ta) - hue0);
    const double turn = 3.1415927 - 2.8795927 * smooth((c0 - 0.02) / 0.06);
    if (turn < 3.1415) tr.choice("transport turn near a half turn", std::fabs(dh), 3.1415927, 1e-4);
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

// gapTol: how far the fit's projections may lie from these; two frame points whose
// projections lie closer than that may swap ranks.
void distributionRef(const std::vector<D3>& frame, const std::vector<D3>& reference, const double* srcL,
                     const double* dstL, std::vector<double>& lattice, Trace& tr, double gapTol) {
  lattice.assign(1458, 0.0);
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
  uint32_t state = 20261119u;
  std::vector<double> p(n), q(m);
  std::vector<std::size_t> order(n);
  for (int round = 0; round < 24; ++round) {
    const std::array<D3, 3> basis = basisRef(state, tr);
    for (const D3& e : basis) {
      for (std::size_t i = 0; i < n; ++i) p[i] = dot(e, X[i]);
      for (std::size_t j = 0; j < m; ++j) q[j] = dot(e, Y[j]);
      std::sort(q.begin(), q.end());
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return p[x] < p[y] || (p[x] == p[y] && x < y); });
      for (std::size_t r = 0; r + 1 < n; ++r)
        if (X[order[r]] != X[order[r + 1]]) tr.choice("transport rank", p[order[r + 1]], p[order[r]], gapTol);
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
    }
  }
  std::vector<D2> shifts;
  for (std::size_t i = 0; i < n; ++i) shifts.push_back(transportShiftRef(S[i][1], S[i][2], X[i][1] / 2, X[i][2] / 2, tr));
  lattice = regressRef(S, shifts);
}

}  // namespace
