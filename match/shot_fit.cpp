#include "match/shot_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <future>
#include <system_error>
#include <vector>

#include "core/mv_kernel.h"
#include "match/classic_fit.h"
#include "match/linear_solve.h"

namespace mv {
namespace {

// ---- Pairs: a shot colour and the colour it should become -------------------------

struct Pair {
  float rgb[3];  // shot display code values, 0..1
  LabSample shot, target;
  float weight;
};

LabSample labOf(const float* rgb) {
  const float c[3] = {std::min(std::max(rgb[0], 0.0f), 1.0f), std::min(std::max(rgb[1], 0.0f), 1.0f),
                      std::min(std::max(rgb[2], 0.0f), 1.0f)};
  return lab(c);
}

// ---- Distribution pairs (no overlap) ---------------------------------------------

using M3 = std::array<std::array<double, 3>, 3>;

// Eigenvalues and eigenvectors (columns of v) of a symmetric 3 x 3 matrix by Jacobi
// rotations.
void eigenSymmetric(M3 a, std::array<double, 3>& values, M3& v) {
  v = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  for (int sweep = 0; sweep < 32; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    if (off < 1e-30) break;
    for (int p = 0; p < 2; ++p)
      for (int q = p + 1; q < 3; ++q) {
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  for (int i = 0; i < 3; ++i) values[i] = a[i][i];
}

// f applied to the eigenvalues of a symmetric matrix.
template <class F>
M3 spectral(const M3& m, F f) {
  std::array<double, 3> e;
  M3 v;
  eigenSymmetric(m, e, v);
  M3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += v[i][k] * f(e[k]) * v[j][k];
  return out;
}

M3 mul(const M3& a, const M3& b) {
  M3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += a[i][k] * b[k][j];
  return out;
}

void meanCovariance(const std::vector<LabSample>& s, std::array<double, 3>& mean, M3& cov) {
  mean = {0, 0, 0};
  cov = {};
  for (const LabSample& p : s)
    for (int i = 0; i < 3; ++i) mean[i] += p[i];
  for (double& m : mean) m /= static_cast<double>(s.size());
  for (const LabSample& p : s)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) cov[i][j] += (p[i] - mean[i]) * (p[j] - mean[j]);
  for (auto& row : cov)
    for (double& c : row) c = c / static_cast<double>(s.size());
  for (int i = 0; i < 3; ++i) cov[i][i] += 1e-7;
}

// ---- No shared area: the global move, then the distributions ---------------------

// A sample of an analysis image: its display code values (clamped to 0..1), its linear
// light and its Oklab.
struct ColourSample {
  std::array<float, 3> display, linear;
  LabSample lab;
};

// The samples the fits read (forEachSample).
std::vector<ColourSample> colourSamples(const AnalysisImage& image) {
  std::vector<ColourSample> out;
  forEachSample(image, [&](float r, float g, float b) {
    ColourSample c;
    c.display = {r, g, b};
    for (int ch = 0; ch < 3; ++ch) c.linear[ch] = mv_srgbDecode(c.display[ch]);
    c.lab = lab(c.display.data());
    out.push_back(c);
  });
  return out;
}

float luminance(const std::array<float, 3>& linear) {
  return 0.2126f * linear[0] + 0.7152f * linear[1] + 0.0722f * linear[2];
}

// The q-quantile of v (sorted in place).
float quantile(std::vector<float>& v, double q) {
  const std::size_t i = static_cast<std::size_t>(q * (v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// 0 at none, 1 at full, linear between (none and full in either order).
float ramp(float v, float none, float full) { return std::min(std::max((v - none) / (full - none), 0.0f), 1.0f); }

// The range of a few values without the highest and the lowest (the range itself for
// fewer than five).
float trimmedSpread(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const std::size_t trim = v.size() >= 5 ? 1 : 0;
  return v[v.size() - 1 - trim] - v[trim];
}

// Exposure and white balance between two pictures that share no area. Within one scene
// these are the commonest difference, and they move every part of the picture alike: the
// log-luminance quantiles shift by one amount, and so do the quantiles of the pixels'
// log red/green and blue/green ratios. Each move is applied in proportion to how
// consistent that shift is across the picture: fully when the quantiles agree, not at
// all when they scatter, as they do between pictures of different content. Luminance
// quantiles where either picture is clipped or black say nothing of the change and are
// left out.
GlobalMove estimateGlobalMove(const std::vector<ColourSample>& shot, const std::vector<ColourSample>& reference) {
  GlobalMove move;
  if (shot.size() < 256 || reference.size() < 256) return move;
  struct Ranked {
    std::vector<std::pair<float, const ColourSample*>> order;  // by luminance
    const std::pair<float, const ColourSample*>& entry(double q) const {
      return order[static_cast<std::size_t>(q * (order.size() - 1) + 0.5)];
    }
    float at(double q) const { return entry(q).first; }
  };
  const auto rank = [](const std::vector<ColourSample>& samples) {
    Ranked r;
    r.order.reserve(samples.size());
    for (const ColourSample& c : samples) r.order.push_back({luminance(c.linear), &c});
    std::sort(r.order.begin(), r.order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return r;
  };
  const Ranked rs = rank(shot), rr = rank(reference);
  const auto clipped = [](const ColourSample& c) {
    return std::max(std::max(c.display[0], c.display[1]), c.display[2]) >= 0.985f;
  };
  const auto valid = [&](const Ranked& r, double q) {
    const auto& e = r.entry(q);
    return e.first > 0.002f && !clipped(*e.second);
  };
  std::vector<float> shifts;
  for (int i = 0; i < 9; ++i) {  // 10 % to 90 %
    const double q = 0.1 + 0.1 * i;
    if (valid(rs, q) && valid(rr, q)) shifts.push_back(std::log2(rr.at(q) / rs.at(q)));
  }
  if (shifts.size() >= 3) {
    const float spread = trimmedSpread(shifts);
    std::vector<float> sorted = shifts;
    const float median = quantile(sorted, 0.5);
    // Shapes agree by chance where a picture's tones are few (a sky alone): the evidence
    // needs both pictures to span at least two stops from 10 % to 90 %, and a move of
    // more than three stops is no exposure difference between shots of one scene.
    const float width = std::min(std::log2(rs.at(0.9) / std::max(rs.at(0.1), 1e-6f)),
                                 std::log2(rr.at(0.9) / std::max(rr.at(0.1), 1e-6f)));
    move.exposureEvidence = ramp(spread, kExposureSpreadNone, kExposureSpreadFull) * ramp(width, 1.0f, 2.0f) *
                            ramp(std::fabs(median), 3.0f, 1.5f);
    move.stops = median * move.exposureEvidence;
  }

  // White balance: a change of balance shifts every pixel's log red/green (and
  // blue/green) ratio by one amount, so the 20 % to 80 % quantiles of those ratios shift
  // alike (the tails hold the most saturated colours, which clip first, and the darkest,
  // whose ratios are mostly noise). Every pixel counts: leaving out the clipped ones of
  // one picture would move the other's ranks.
  for (int ch = 0; ch < 2; ++ch) {
    const auto ratios = [&](const std::vector<ColourSample>& samples) {
      std::vector<float> v;
      for (const ColourSample& c : samples)
        v.push_back(std::log2(std::max(c.linear[ch * 2], 1e-4f) / std::max(c.linear[1], 1e-4f)));
      return v;
    };
    std::vector<float> a = ratios(shot), b = ratios(reference);
    if (a.size() < 256 || b.size() < 256) continue;
    std::vector<float> d;
    for (int i = 0; i < 7; ++i) d.push_back(quantile(b, 0.2 + 0.1 * i) - quantile(a, 0.2 + 0.1 * i));
    const float spread = trimmedSpread(d);
    const float median = quantile(d, 0.5);
    // A shift of more than a stop in a ratio is a change of light or of subject (a blue
    // sky against green grass), not of white balance.
    const float evidence = ramp(spread, kBalanceSpreadNone, kBalanceSpreadFull) * ramp(std::fabs(median), 1.0f, 0.5f);
    move.balanceEvidence[ch] = evidence;
    move.balance[ch] = median * evidence;
  }
  return move;
}

// The shot's colour under the global move: the linear channels scaled, the red and blue
// balance shifted with the luminance kept, then the exposure.
std::array<float, 3> moved(const ColourSample& c, const GlobalMove& m) {
  const float gr = std::exp2(m.balance[0]), gb = std::exp2(m.balance[1]);
  const float norm = std::exp2(m.stops) / (0.2126f * gr + 0.7152f + 0.0722f * gb);
  const float gains[3] = {gr * norm, norm, gb * norm};
  std::array<float, 3> out;
  for (int ch = 0; ch < 3; ++ch) out[ch] = std::min(std::max(mv_srgbEncode(c.linear[ch] * gains[ch]), 0.0f), 1.0f);
  return out;
}

// Pairs from the two colour distributions after the global move: lightness by rank
// (the moved shot's quantile becomes the reference's), colour by the linear
// Monge-Kantorovich map between the two Oklab distributions (the least-moving linear map
// that gives the moved shot the reference's mean and covariance).
// Without a shared area the two pictures' distributions differ by content as much as by
// look (a sky-heavy reference for a ground-heavy shot), so beyond the global move each
// pair's move is kept within a bound: lightness by kDistributionMove, (a, b) by
// kDistributionShift.
constexpr float kDistributionMove = 0.02f;
constexpr double kDistributionShift = 0.015;
std::vector<Pair> distributionPairs(const std::vector<ColourSample>& shot, const std::vector<ColourSample>& reference,
                                    const GlobalMove& move) {
  std::vector<Pair> pairs;
  if (shot.size() < 16 || reference.size() < 16) return pairs;
  std::vector<LabSample> s(shot.size()), r(reference.size());
  for (std::size_t i = 0; i < shot.size(); ++i) {
    const std::array<float, 3> c = moved(shot[i], move);
    s[i] = lab(c.data());
  }
  for (std::size_t i = 0; i < reference.size(); ++i) r[i] = reference[i].lab;
  std::array<double, 3> ms, mr;
  M3 cs, cr;
  meanCovariance(s, ms, cs);
  meanCovariance(r, mr, cr);
  const M3 half = spectral(cs, [](double e) { return std::sqrt(std::max(e, 1e-12)); });
  const M3 halfInv = spectral(cs, [](double e) { return 1 / std::sqrt(std::max(e, 1e-12)); });
  const M3 t = mul(
      mul(halfInv, spectral(mul(mul(half, cr), half), [](double e) { return std::sqrt(std::max(e, 0.0)); })), halfInv);

  std::vector<float> rl(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) rl[i] = r[i][0];
  std::sort(rl.begin(), rl.end());
  std::vector<std::size_t> order(s.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return s[a][0] < s[b][0]; });

  const std::size_t step = std::max<std::size_t>(1, s.size() / 12000);
  for (std::size_t k = 0; k < order.size(); k += step) {
    const LabSample& p = s[order[k]];
    Pair q;
    for (int c = 0; c < 3; ++c) q.rgb[c] = shot[order[k]].display[c];
    q.shot = shot[order[k]].lab;
    const double d[3] = {p[0] - ms[0], p[1] - ms[1], p[2] - ms[2]};
    double da = mr[1] + t[1][0] * d[0] + t[1][1] * d[1] + t[1][2] * d[2] - p[1];
    double db = mr[2] + t[2][0] * d[0] + t[2][1] * d[1] + t[2][2] * d[2] - p[2];
    const double len = std::hypot(da, db);
    if (len > kDistributionShift) da *= kDistributionShift / len, db *= kDistributionShift / len;
    q.target[1] = static_cast<float>(p[1] + da);
    q.target[2] = static_cast<float>(p[2] + db);
    const double rank = order.size() > 1 ? static_cast<double>(k) / (order.size() - 1) : 0.5;
    const float lr = rl[std::min(rl.size() - 1, static_cast<std::size_t>(rank * (rl.size() - 1) + 0.5))];
    q.target[0] = p[0] + std::min(std::max(lr - p[0], -kDistributionMove), kDistributionMove);
    q.weight = 1.0f;
    pairs.push_back(q);
  }
  return pairs;
}

// ---- Fitting the profile from pairs -----------------------------------------------

constexpr float kOuterBlack = -0.25f, kOuterWhite = 1.25f;

// The tone curve: nine knots, the outer two beyond any displayed lightness, the inner
// seven at the shot's lightness quantiles; knot values by weighted least squares of the
// piecewise-linear curve through the pairs, with a small penalty on bends so knots the
// pairs barely reach continue their neighbours' line.
void fitToneCurve(const std::vector<Pair>& pairs, PerceptualMatch& m) {
  std::vector<float> L(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) L[i] = pairs[i].shot[0];
  std::sort(L.begin(), L.end());
  static constexpr double kLevels[7] = {0.03, 0.15, 0.3, 0.5, 0.7, 0.85, 0.97};
  float x[9];
  x[0] = kOuterBlack;
  x[8] = kOuterWhite;
  for (int i = 0; i < 7; ++i) x[i + 1] = L[static_cast<std::size_t>(kLevels[i] * (L.size() - 1))];
  // Knots at least 0.01 apart and inside 0..1.
  for (int i = 1; i < 8; ++i)
    x[i] = std::min(std::max(x[i], std::max(x[i - 1] + 0.01f, -0.05f)), 1.05f - 0.01f * (8 - i));
  for (int i = 7; i >= 1; --i) x[i] = std::min(x[i], x[i + 1] - 0.01f);

  std::array<std::array<double, 9>, 9> a{};
  std::array<double, 9> b{}, y{};
  double total = 0;
  for (const Pair& p : pairs) {
    const float l = p.shot[0];
    int k = 1;
    while (k < 8 && l > x[k]) ++k;
    const double u = std::min(std::max((l - x[k - 1]) / static_cast<double>(x[k] - x[k - 1]), 0.0), 1.0);
    const double w = p.weight;
    a[k - 1][k - 1] += w * (1 - u) * (1 - u);
    a[k - 1][k] += w * (1 - u) * u;
    a[k][k - 1] += w * (1 - u) * u;
    a[k][k] += w * u * u;
    b[k - 1] += w * (1 - u) * p.target[0];
    b[k] += w * u * p.target[0];
    total += w;
  }
  // Bend penalty: the change of slope at each inner knot.
  const double lambda = 1e-4 * total;
  for (int k = 1; k < 8; ++k) {
    const double h0 = x[k] - x[k - 1], h1 = x[k + 1] - x[k];
    const double c[3] = {1 / h0, -(1 / h0 + 1 / h1), 1 / h1};
    const double s = h0 * h1 / (h0 + h1);  // keeps the penalty in lightness units
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) a[k - 1 + i][k - 1 + j] += lambda * s * s * c[i] * c[j];
  }
  for (int i = 0; i < 9; ++i) y[i] = x[i];
  solveLinear(a, b, y);
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = x[i];
    m.dstL[i] = static_cast<float>(std::isfinite(y[i]) ? y[i] : x[i]);
  }
  // Never decreasing: the nearest non-decreasing knot values, each knot weighted by the
  // pairs it carries (pool-adjacent-violators), so one knot pulled high by a few pairs
  // is averaged with its neighbours rather than lifting them all. Then the ends no
  // steeper than four times or flatter than a quarter of the shot's own slope.
  {
    double value[9], weight[9];
    int size[9], blocks = 0;
    for (int i = 0; i < 9; ++i) {
      value[blocks] = m.dstL[i];
      weight[blocks] = a[i][i] + 1e-9 * (1 + total);
      size[blocks] = 1;
      ++blocks;
      while (blocks > 1 && value[blocks - 2] > value[blocks - 1]) {
        const double w = weight[blocks - 2] + weight[blocks - 1];
        value[blocks - 2] = (value[blocks - 2] * weight[blocks - 2] + value[blocks - 1] * weight[blocks - 1]) / w;
        weight[blocks - 2] = w;
        size[blocks - 2] += size[blocks - 1];
        --blocks;
      }
    }
    for (int b = 0, i = 0; b < blocks; ++b)
      for (int k = 0; k < size[b]; ++k) m.dstL[i++] = static_cast<float>(value[b]);
  }
  const float span0 = x[1] - x[0], span8 = x[8] - x[7];
  m.dstL[0] = std::min(std::max(m.dstL[0], m.dstL[1] - 4 * span0), m.dstL[1] - 0.25f * span0);
  m.dstL[8] = std::min(std::max(m.dstL[8], m.dstL[7] + 0.25f * span8), m.dstL[7] + 4 * span8);
}

// The chroma lattice: each node's (da, db) so that the lattice, interpolated at each
// pair's shot colour as the match applies it, adds the pair's colour change. An affine
// map of (L, a, b) fitted to all pairs gives every node its first value (nodes far
// from any pair keep it); the nodes then move by damped least squares with a
// smoothness term, solved by conjugate gradients.
void fitLattice(const std::vector<Pair>& pairs, PerceptualMatch& m) {
  constexpr int n = PerceptualMatch::kLatticeNodes;
  constexpr int nodes = n * n * n;
  // Affine map of the colour change: (da, db) = A (1, L, a, b).
  std::array<std::array<double, 4>, 4> xtx{};
  std::array<double, 4> xta{}, xtb{}, ca{}, cb{};
  for (const Pair& p : pairs) {
    const double f[4] = {1, p.shot[0], p.shot[1], p.shot[2]};
    const double da = p.target[1] - p.shot[1], db = p.target[2] - p.shot[2];
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) xtx[i][j] += p.weight * f[i] * f[j];
      xta[i] += p.weight * f[i] * da;
      xtb[i] += p.weight * f[i] * db;
    }
  }
  for (int i = 0; i < 4; ++i) xtx[i][i] += 1e-6 * (1 + xtx[0][0]);
  solveLinear(xtx, xta, ca);
  solveLinear(xtx, xtb, cb);

  std::vector<double> prior(nodes * 2);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const float rgb[3] = {i / 8.0f, j / 8.0f, k / 8.0f};
        const std::array<float, 3> q = lab(rgb);
        const double f[4] = {1, q[0], q[1], q[2]};
        const int node = i + n * j + n * n * k;
        prior[node * 2] = prior[node * 2 + 1] = 0;
        for (int c = 0; c < 4; ++c) {
          prior[node * 2] += ca[c] * f[c];
          prior[node * 2 + 1] += cb[c] * f[c];
        }
      }

  // Trilinear corners and weights of every pair.
  struct Splat {
    int node[8];
    float w[8];
  };
  std::vector<Splat> splats(pairs.size());
  double total = 0;
  for (std::size_t s = 0; s < pairs.size(); ++s) {
    int base[3];
    float frac[3];
    for (int c = 0; c < 3; ++c) {
      const float v = pairs[s].rgb[c] * 8;
      base[c] = std::min(static_cast<int>(v), 7);
      frac[c] = v - base[c];
    }
    for (int corner = 0; corner < 8; ++corner) {
      const int di = corner & 1, dj = (corner >> 1) & 1, dk = (corner >> 2) & 1;
      splats[s].node[corner] = (base[0] + di) + n * (base[1] + dj) + n * n * (base[2] + dk);
      splats[s].w[corner] = (di ? frac[0] : 1 - frac[0]) * (dj ? frac[1] : 1 - frac[1]) * (dk ? frac[2] : 1 - frac[2]);
    }
    total += pairs[s].weight;
  }
  // Minimise sum w |interp(R) - r|^2 + mu sum |R|^2 + nu sum over lattice edges
  // |R_u - R_v|^2 for the residual R = D - prior, each of da and db on its own.
  const double mu = 0.02 * total / nodes, nu = 0.2 * total / nodes;
  auto applyA = [&](const std::vector<double>& x, std::vector<double>& y) {
    std::fill(y.begin(), y.end(), 0.0);
    for (std::size_t s = 0; s < pairs.size(); ++s) {
      double v = 0;
      for (int c = 0; c < 8; ++c) v += splats[s].w[c] * x[splats[s].node[c]];
      v *= pairs[s].weight;
      for (int c = 0; c < 8; ++c) y[splats[s].node[c]] += splats[s].w[c] * v;
    }
    for (int node = 0; node < nodes; ++node) {
      y[node] += mu * x[node];
      const int i = node % n, j = (node / n) % n, k = node / (n * n);
      const int nb[6] = {i > 0 ? node - 1 : -1,     i < n - 1 ? node + 1 : -1, j > 0 ? node - n : -1,
                         j < n - 1 ? node + n : -1, k > 0 ? node - n * n : -1, k < n - 1 ? node + n * n : -1};
      for (int e : nb)
        if (e >= 0) y[node] += nu * (x[node] - x[e]);
    }
  };
  m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  // da and db are two independent systems: the second on a thread of its own where one
  // can start.
  const auto solveChannel = [&](int channel) {
    std::vector<double> rhs(nodes, 0.0), x(nodes, 0.0), r, p, ap(nodes);
    for (std::size_t s = 0; s < pairs.size(); ++s) {
      double interp = 0;
      for (int c = 0; c < 8; ++c) interp += splats[s].w[c] * prior[splats[s].node[c] * 2 + channel];
      const double want = pairs[s].target[1 + channel] - pairs[s].shot[1 + channel] - interp;
      for (int c = 0; c < 8; ++c) rhs[splats[s].node[c]] += pairs[s].weight * splats[s].w[c] * want;
    }
    r = rhs;
    p = r;
    double rr = 0;
    for (double v : r) rr += v * v;
    const double stop = rr * 1e-8;
    for (int it = 0; it < 100 && rr > stop && rr > 0; ++it) {
      applyA(p, ap);
      double pap = 0;
      for (int i = 0; i < nodes; ++i) pap += p[i] * ap[i];
      if (!(pap > 0)) break;
      const double alpha = rr / pap;
      double rr2 = 0;
      for (int i = 0; i < nodes; ++i) {
        x[i] += alpha * p[i];
        r[i] -= alpha * ap[i];
        rr2 += r[i] * r[i];
      }
      for (int i = 0; i < nodes; ++i) p[i] = r[i] + (rr2 / rr) * p[i];
      rr = rr2;
    }
    for (int node = 0; node < nodes; ++node) {
      const double v = x[node] + prior[node * 2 + channel];
      m.abLattice[node * 2 + channel] = static_cast<float>(std::isfinite(v) ? std::min(std::max(v, -0.25), 0.25) : 0.0);
    }
  };
  std::future<void> second;
  try {
    second = std::async(std::launch::async, solveChannel, 1);
  } catch (const std::system_error&) {
  }
  solveChannel(0);
  if (second.valid())
    second.get();
  else
    solveChannel(1);
}

// Pairs of the registered views: every pixel the refinement kept, of every other row and
// column (a quarter of the pixels are enough for the fit and quarter its time).
std::vector<Pair> registeredPairs(const MatchedViews& v) {
  std::vector<Pair> pairs;
  for (int y = 0; y < v.shot.h; y += 2)
    for (int x = (y / 2) & 1; x < v.shot.w; x += 2) {
      const std::size_t i = static_cast<std::size_t>(y) * v.shot.w + x;
      if (!(v.weight[i] > 0)) continue;
      Pair p;
      for (int c = 0; c < 3; ++c) p.rgb[c] = std::min(std::max(v.shot.rgb[i * 3 + c], 0.0f), 1.0f);
      p.shot = labOf(p.rgb);
      p.target = labOf(&v.reference.rgb[i * 3]);
      p.weight = v.weight[i];
      pairs.push_back(p);
    }
  return pairs;
}

// Each pair's weight divided by 1 + (r / s)^2 for its distance r (Cauchy weights), with
// s = spread times the median distance (at least 0.01).
void giveWay(std::vector<Pair>& pairs, std::vector<float> r, float spread) {
  std::vector<float> sorted = r;
  const float scale = std::max(0.01f, spread * quantile(sorted, 0.5));
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i].weight /= 1 + (r[i] / scale) * (r[i] / scale);
}

// Each pair's weight scaled down by how far the fitted model leaves it from its target
// (Cauchy weights, scale twice the median distance): pairs that do not show the same
// point of the scene (an occlusion or parallax the refinement missed, a reflection)
// disagree with the rest and give way.
void reweight(std::vector<Pair>& pairs, const PerceptualMatch& m) {
  std::vector<float> r(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::array<float, 3> got = m.apply({pairs[i].rgb[0], pairs[i].rgb[1], pairs[i].rgb[2]});
    const LabSample g = labOf(got.data());
    r[i] = std::sqrt((g[0] - pairs[i].target[0]) * (g[0] - pairs[i].target[0]) +
                     (g[1] - pairs[i].target[1]) * (g[1] - pairs[i].target[1]) +
                     (g[2] - pairs[i].target[2]) * (g[2] - pairs[i].target[2]));
  }
  giveWay(pairs, std::move(r), 2);
}

// Lightness outliers given way before the first fit: each pair's weight scaled down by
// how far its target lightness lies from the weighted median of the targets of pairs
// with about its shot lightness (bins 0.025 wide), Cauchy weights at three times the
// median distance. A least-squares curve through a few wrong pairs (a sky paired with
// the ground where a model strays) would bend toward them; the medians do not.
void reweightLightness(std::vector<Pair>& pairs) {
  constexpr int kBins = 40;
  std::vector<std::vector<std::pair<float, float>>> bins(kBins);  // target L, weight
  const auto binOf = [](float L) { return std::min(std::max(static_cast<int>(L * kBins), 0), kBins - 1); };
  for (const Pair& p : pairs) bins[binOf(p.shot[0])].push_back({p.target[0], p.weight});
  std::vector<float> median(kBins, 0.0f);
  for (int b = 0; b < kBins; ++b) {
    auto& v = bins[b];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    double total = 0, run = 0;
    for (const auto& e : v) total += e.second;
    for (const auto& e : v)
      if ((run += e.second) >= total / 2) {
        median[b] = e.first;
        break;
      }
  }
  std::vector<float> r(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) r[i] = std::fabs(pairs[i].target[0] - median[binOf(pairs[i].shot[0])]);
  giveWay(pairs, std::move(r), 3);
}

void fitPairs(const std::vector<Pair>& pairs, PerceptualMatch& match) {
  fitToneCurve(pairs, match);
  fitLattice(pairs, match);
  for (float* zone : {match.shadowAB, match.midAB, match.highlightAB}) zone[0] = zone[1] = 0.0f;
  match.shadowChroma = match.midChroma = match.highlightChroma = 1.0f;
}

}  // namespace

GlobalMove globalMove(const AnalysisImage& shot, const AnalysisImage& reference) {
  return estimateGlobalMove(colourSamples(shot), colourSamples(reference));
}

void fitShotMatch(const AnalysisImage& shot, const AnalysisImage& reference, const ViewRegistration* registration,
                  PerceptualMatch& match, std::string* note) {
  const ViewRegistration r = registration ? *registration : registerViews(shot, reference);
  std::vector<Pair> pairs;
  char text[160];
  if (r.found) {
    pairs = registeredPairs(matchViews(shot, reference, r, kPairSide));
    std::snprintf(text, sizeof text, "registered: %d of %d feature matches agree, %d %% overlap", r.inliers, r.matches,
                  static_cast<int>(r.overlap * 100 + 0.5f));
  }
  if (pairs.size() >= 64) {
    reweightLightness(pairs);
    fitPairs(pairs, match);
    reweight(pairs, match);
    fitPairs(pairs, match);
  } else {
    const std::vector<ColourSample> s = colourSamples(shot), ref = colourSamples(reference);
    const GlobalMove move = estimateGlobalMove(s, ref);
    pairs = distributionPairs(s, ref, move);
    if (pairs.size() < 64) return;
    std::snprintf(text, sizeof text,
                  "no shared area: exposure %+.2f stops, balance %+.2f red %+.2f blue, distributions", move.stops,
                  move.balance[0], move.balance[1]);
    fitPairs(pairs, match);
  }
  if (note) *note = text;
}

void fitShotMethod(const FitInputs& in, PerceptualMatch& match, std::string* note) {
  fitShotMatch(in.shot, in.reference, in.registration, match, note);
}

}  // namespace mv
