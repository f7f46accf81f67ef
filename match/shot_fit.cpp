#include "match/shot_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "match/classic_fit.h"

namespace mv {
namespace {

// A small RGB picture resampled from an analysis image.
struct Plane {
  int w = 0, h = 0;
  std::vector<float> rgb;  // 3 floats a pixel, rows top first
};

// Averages the analysis pixels whose cells fall in each of w x h cells (at least one
// pixel a cell, so enlarging repeats pixels).
Plane resample(const AnalysisImage& image, int w, int h) {
  Plane p;
  p.w = w;
  p.h = h;
  p.rgb.assign(static_cast<std::size_t>(w) * h * 3, 0.0f);
  const int W = image.width, H = image.height;
  std::vector<int> x0(w + 1), y0(h + 1);
  for (int i = 0; i <= w; ++i) x0[i] = static_cast<int>(static_cast<long long>(i) * W / w);
  for (int j = 0; j <= h; ++j) y0[j] = static_cast<int>(static_cast<long long>(j) * H / h);
  for (int j = 0; j < h; ++j) {
    const int ya = std::min(y0[j], H - 1), yb = std::max(ya + 1, std::min(y0[j + 1], H));
    for (int i = 0; i < w; ++i) {
      const int xa = std::min(x0[i], W - 1), xb = std::max(xa + 1, std::min(x0[i + 1], W));
      double s[3] = {0, 0, 0};
      for (int y = ya; y < yb; ++y)
        for (int x = xa; x < xb; ++x) {
          const float* q = image.pixels.data() + (static_cast<std::size_t>(y) * W + x) * 4;
          for (int c = 0; c < 3; ++c) s[c] += std::isfinite(q[c]) ? q[c] : 0.0f;
        }
      const double n = static_cast<double>(yb - ya) * (xb - xa);
      for (int c = 0; c < 3; ++c) p.rgb[(static_cast<std::size_t>(j) * w + i) * 3 + c] = static_cast<float>(s[c] / n);
    }
  }
  return p;
}

// An analysis image, and a copy of it at most a given size on the long side that
// working sizes are resampled from, so the full image is read once for the search's
// many small sizes. Pixel pairs sample the full image: resampling twice moves the two
// pictures' cell edges by different fractions of a pixel.
constexpr int kBaseSide = 320;  // the search's largest working size is 128, times 1.5 at most
struct Source {
  const AnalysisImage* full = nullptr;
  AnalysisImage reduced;  // empty when the full image is small enough
  const AnalysisImage& base() const { return reduced.width > 0 ? reduced : *full; }
};

Source source(const AnalysisImage& image, int baseSide) {
  Source s;
  s.full = &image;
  const int longSide = std::max(image.width, image.height);
  if (longSide <= baseSide) return s;
  const int w = std::max(1, static_cast<int>(static_cast<long long>(image.width) * baseSide / longSide));
  const int h = std::max(1, static_cast<int>(static_cast<long long>(image.height) * baseSide / longSide));
  const Plane p = resample(image, w, h);
  s.reduced.width = w;
  s.reduced.height = h;
  s.reduced.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) s.reduced.pixels[i * 4 + c] = p.rgb[i * 3 + c];
    s.reduced.pixels[i * 4 + 3] = 1.0f;
  }
  return s;
}

// The picture at k working pixels per analysis pixel, at least 1 x 1.
Plane atFactor(const Source& image, double k) {
  const int w = std::max(1, static_cast<int>(std::lround(image.full->width * k)));
  const int h = std::max(1, static_cast<int>(std::lround(image.full->height * k)));
  return resample(image.base(), w, h);
}

// Horizontal and vertical differences of the luma, interleaved per pixel.
std::vector<float> gradients(const Plane& p) {
  std::vector<float> luma(static_cast<std::size_t>(p.w) * p.h);
  for (std::size_t i = 0; i < luma.size(); ++i)
    luma[i] = 0.2126f * p.rgb[i * 3] + 0.7152f * p.rgb[i * 3 + 1] + 0.0722f * p.rgb[i * 3 + 2];
  std::vector<float> g(luma.size() * 2, 0.0f);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * p.w + x;
      if (x + 1 < p.w) g[i * 2] = luma[i + 1] - luma[i];
      if (y + 1 < p.h) g[i * 2 + 1] = luma[i + p.w] - luma[i];
    }
  return g;
}

struct Level {
  Plane shot, ref;
  std::vector<float> gs, gr;
};

struct Score {
  float ncc = -2.0f;
  float overlap = 0.0f;  // share of the shot's working area
};

// Normalised correlation of the gradients where shot pixel (x, y) meets reference
// pixel (x + ox, y + oy).
Score correlate(const Level& l, int ox, int oy) {
  const int xa = std::max(0, -ox), xb = std::min(l.shot.w, l.ref.w - ox);
  const int ya = std::max(0, -oy), yb = std::min(l.shot.h, l.ref.h - oy);
  Score s;
  if (xb <= xa || yb <= ya) return s;
  s.overlap = static_cast<float>(xb - xa) * (yb - ya) / (static_cast<float>(l.shot.w) * l.shot.h);
  double sr = 0, ss = 0, sx = 0;
  for (int y = ya; y < yb; ++y) {
    const float* a = l.gs.data() + (static_cast<std::size_t>(y) * l.shot.w + xa) * 2;
    const float* b = l.gr.data() + (static_cast<std::size_t>(y + oy) * l.ref.w + xa + ox) * 2;
    float fr = 0, fs = 0, fx = 0;
    for (int i = 0; i < (xb - xa) * 2; ++i) {
      fs += a[i] * a[i];
      fr += b[i] * b[i];
      fx += a[i] * b[i];
    }
    ss += fs;
    sr += fr;
    sx += fx;
  }
  s.ncc = ss > 1e-9 && sr > 1e-9 ? static_cast<float>(sx / std::sqrt(ss * sr)) : 0.0f;
  return s;
}

Level makeLevel(const Source& shot, const Source& reference, int longSide, double scale) {
  const double ks = static_cast<double>(longSide) / std::max(shot.full->width, shot.full->height);
  Level l;
  l.shot = atFactor(shot, ks);
  l.ref = atFactor(reference, ks / scale);
  l.gs = gradients(l.shot);
  l.gr = gradients(l.ref);
  return l;
}

struct Candidate {
  double scale;
  int ox, oy;
  Score score;
};

constexpr double kScales[] = {0.67, 0.8, 1.0, 1.25, 1.5};
constexpr int kCoarse = 32;           // long side of the exhaustive search
constexpr int kLevels[] = {64, 128};  // refinements, each +-2 working pixels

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

// One pair a cell of the two block pictures (the same size, cell for cell the same
// point of the scene). Cells on edges weigh less: there a fraction of a pixel's
// misregistration mixes colours from both sides.
std::vector<Pair> cellPairs(const Plane& shot, const Plane& ref) {
  const std::vector<float> gs = gradients(shot), gr = gradients(ref);
  std::vector<Pair> pairs;
  pairs.reserve(static_cast<std::size_t>(shot.w) * shot.h);
  for (std::size_t i = 0; i < static_cast<std::size_t>(shot.w) * shot.h; ++i) {
    const float g = std::max(std::hypot(gs[i * 2], gs[i * 2 + 1]), std::hypot(gr[i * 2], gr[i * 2 + 1]));
    Pair p;
    for (int c = 0; c < 3; ++c) p.rgb[c] = std::min(std::max(shot.rgb[i * 3 + c], 0.0f), 1.0f);
    p.shot = labOf(p.rgb);
    p.target = labOf(&ref.rgb[i * 3]);
    p.weight = 1.0f / (1.0f + (g / 0.03f) * (g / 0.03f));
    pairs.push_back(p);
  }
  return pairs;
}

// The analysis image as a plane, pixel for pixel.
Plane planeOf(const AnalysisImage& image) {
  Plane p;
  p.w = image.width;
  p.h = image.height;
  p.rgb.resize(static_cast<std::size_t>(p.w) * p.h * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(p.w) * p.h; ++i)
    for (int c = 0; c < 3; ++c) p.rgb[i * 3 + c] = image.pixels[i * 4 + c];
  return p;
}

// The average of each f x f block of p whose corner is (x0 + f i, y0 + f j), for w x h
// blocks.
Plane blocks(const Plane& p, int x0, int y0, int f, int w, int h) {
  Plane out;
  out.w = w;
  out.h = h;
  out.rgb.assign(static_cast<std::size_t>(w) * h * 3, 0.0f);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      double sum[3] = {0, 0, 0};
      for (int y = y0 + j * f; y < y0 + (j + 1) * f; ++y)
        for (int x = x0 + i * f; x < x0 + (i + 1) * f; ++x)
          for (int c = 0; c < 3; ++c) sum[c] += p.rgb[(static_cast<std::size_t>(y) * p.w + x) * 3 + c];
      for (int c = 0; c < 3; ++c)
        out.rgb[(static_cast<std::size_t>(j) * w + i) * 3 + c] = static_cast<float>(sum[c] / (f * f));
    }
  return out;
}

constexpr int kPairSide = 192;  // about this many pairs on the long side

// Two views at the same scale (a still cut from the same frame size): the move is
// settled to the whole analysis pixel by the full pictures' gradients, and each pair
// averages exactly the same pixels of the scene in both, f x f of them.
std::vector<Pair> sameScalePairs(const AnalysisImage& shot, const AnalysisImage& reference, const SceneAlignment& a) {
  const Plane ps = planeOf(shot), pr = planeOf(reference);
  const std::vector<float> gs = gradients(ps), gr = gradients(pr);
  const int f = std::max(1, (std::max(shot.width, shot.height) + kPairSide - 1) / kPairSide);
  const int cx = static_cast<int>(std::lround(a.dx)), cy = static_cast<int>(std::lround(a.dy));
  // Correlation of the gradients at move (mx, my), on every step-th pixel each way.
  const auto ncc = [&](int mx, int my, int step) {
    double sx = 0, ss = 0, sr = 0;
    for (int y = std::max(0, -my); y < std::min(ps.h, pr.h - my); y += step)
      for (int x = std::max(0, -mx); x < std::min(ps.w, pr.w - mx); x += step) {
        const float* g1 = &gs[(static_cast<std::size_t>(y) * ps.w + x) * 2];
        const float* g2 = &gr[(static_cast<std::size_t>(y + my) * pr.w + x + mx) * 2];
        sx += g1[0] * g2[0] + g1[1] * g2[1];
        ss += g1[0] * g1[0] + g1[1] * g1[1];
        sr += g2[0] * g2[0] + g2[1] * g2[1];
      }
    return ss > 1e-12 && sr > 1e-12 ? sx / std::sqrt(ss * sr) : -1.0;
  };
  // Every move within reach on a sparse grid, then the best one's neighbours on a
  // denser one. The search's last size leaves the move at most f / 2 pixels off.
  const int reach = f / 2 + 2;
  int ox = cx, oy = cy;
  double best = -2;
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx)
      if (const double c = ncc(cx + dx, cy + dy, 8); c > best) best = c, ox = cx + dx, oy = cy + dy;
  best = -2;
  const int sx0 = ox, sy0 = oy;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (const double c = ncc(sx0 + dx, sy0 + dy, 2); c > best) best = c, ox = sx0 + dx, oy = sy0 + dy;
  // The overlap in shot pixels, in whole blocks.
  const int x0 = std::max(0, -ox), y0 = std::max(0, -oy);
  const int w = (std::min(ps.w, pr.w - ox) - x0) / f, h = (std::min(ps.h, pr.h - oy) - y0) / f;
  if (w < 2 || h < 2) return {};
  return cellPairs(blocks(ps, x0, y0, f, w, h), blocks(pr, x0 + ox, y0 + oy, f, w, h));
}

// Pixel pairs at the same point of the scene, for views at different scales: both
// pictures resampled so a cell covers the same part of the scene, the move settled to
// the best whole cell nearby.
std::vector<Pair> alignedPairs(const Source& shot, const Source& reference, const SceneAlignment& a) {
  const double ks = static_cast<double>(kPairSide) / std::max(shot.full->width, shot.full->height);
  Level l;
  l.shot = atFactor(shot, ks);
  l.ref = atFactor(reference, ks / a.scale);
  l.gs = gradients(l.shot);
  l.gr = gradients(l.ref);
  // The move at this size, settled to the best whole pixel nearby.
  const double fx = a.dx * ks / a.scale, fy = a.dy * ks / a.scale;
  int bx = static_cast<int>(std::lround(fx)), by = static_cast<int>(std::lround(fy));
  Score best = correlate(l, bx, by);
  const int cx = bx, cy = by;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const Score s = correlate(l, cx + dx, cy + dy);
      if (s.ncc > best.ncc) best = s, bx = cx + dx, by = cy + dy;
    }
  // The overlap's cells of both, side by side.
  const int x0 = std::max(0, -bx), y0 = std::max(0, -by);
  const int w = std::min(l.shot.w, l.ref.w - bx) - x0, h = std::min(l.shot.h, l.ref.h - by) - y0;
  if (w < 2 || h < 2) return {};
  Plane s, r;
  s.w = r.w = w;
  s.h = r.h = h;
  for (int y = 0; y < h; ++y) {
    const float* a0 = &l.shot.rgb[(static_cast<std::size_t>(y + y0) * l.shot.w + x0) * 3];
    const float* b0 = &l.ref.rgb[(static_cast<std::size_t>(y + y0 + by) * l.ref.w + x0 + bx) * 3];
    s.rgb.insert(s.rgb.end(), a0, a0 + static_cast<std::size_t>(w) * 3);
    r.rgb.insert(r.rgb.end(), b0, b0 + static_cast<std::size_t>(w) * 3);
  }
  return cellPairs(s, r);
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

// Pairs from the two colour distributions: lightness by rank (the shot's quantile
// becomes the reference's), colour by the linear Monge-Kantorovich map between the two
// Oklab distributions (the least-moving linear map that gives the shot the reference's
// mean and covariance), each move bounded as above.
// Without an overlap the two pictures' distributions differ by content as much as by
// look (a sky-heavy reference for a ground-heavy shot), so each pair's move is kept
// within a bound: lightness by kDistributionMove, (a, b) by kDistributionShift.
constexpr float kDistributionMove = 0.04f;
constexpr double kDistributionShift = 0.03;
std::vector<Pair> distributionPairs(const AnalysisImage& shot, const AnalysisImage& reference) {
  std::vector<Pair> pairs;
  const std::vector<LabSample> s = labSamples(shot), r = labSamples(reference);
  if (s.size() < 16 || r.size() < 16) return pairs;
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

  // The shot's samples carry no RGB: take it back from Oklab.
  const std::size_t step = std::max<std::size_t>(1, s.size() / 12000);
  for (std::size_t k = 0; k < order.size(); k += step) {
    const LabSample& p = s[order[k]];
    Pair q;
    const std::array<float, 3> rgb = labToDisplay(p.data());
    for (int c = 0; c < 3; ++c) q.rgb[c] = std::min(std::max(rgb[c], 0.0f), 1.0f);
    q.shot = p;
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

// Solves the symmetric positive system a x = b (n unknowns) by Gaussian elimination
// with partial pivoting; x keeps its value where a pivot vanishes.
template <std::size_t N>
void solve(std::array<std::array<double, N>, N> a, std::array<double, N> b, std::array<double, N>& x) {
  for (std::size_t c = 0; c < N; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < N; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (std::fabs(a[p][c]) < 1e-14) return;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    for (std::size_t r = c + 1; r < N; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < N; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = N; c-- > 0;) {
    double v = b[c];
    for (std::size_t k = c + 1; k < N; ++k) v -= a[c][k] * x[k];
    x[c] = v / a[c][c];
  }
}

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
  solve(a, b, y);
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = x[i];
    m.dstL[i] = static_cast<float>(std::isfinite(y[i]) ? y[i] : x[i]);
  }
  // Never decreasing, and the ends no steeper than four times or flatter than a quarter
  // of the shot's own slope.
  for (int i = 1; i < 9; ++i) m.dstL[i] = std::max(m.dstL[i], m.dstL[i - 1]);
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
  solve(xtx, xta, ca);
  solve(xtx, xtb, cb);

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
  for (int channel = 0; channel < 2; ++channel) {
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
  }
}

}  // namespace

namespace {

bool searchable(const AnalysisImage& a) {
  return a.width >= 8 && a.height >= 8 && a.pixels.size() >= static_cast<std::size_t>(a.width) * a.height * 4;
}

}  // namespace

SceneAlignment alignScenes(const AnalysisImage& shotImage, const AnalysisImage& referenceImage) {
  SceneAlignment out;
  if (!searchable(shotImage) || !searchable(referenceImage)) return out;

  const Source shot = source(shotImage, kBaseSide), reference = source(referenceImage, kBaseSide);
  // Every shift at the coarse size, for each scale; the best few go on.
  std::vector<Candidate> candidates;
  for (double scale : kScales) {
    const Level l = makeLevel(shot, reference, kCoarse, scale);
    if (l.ref.w < 4 || l.ref.h < 4) continue;
    for (int oy = -(l.shot.h - 1); oy < l.ref.h; ++oy)
      for (int ox = -(l.shot.w - 1); ox < l.ref.w; ++ox) {
        const Score s = correlate(l, ox, oy);
        if (s.overlap >= kAlignmentOverlap) candidates.push_back({scale, ox, oy, s});
      }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.score.ncc > b.score.ncc; });
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    bool near = false;
    for (const Candidate& k : kept)
      near = near || (k.scale == c.scale && std::abs(k.ox - c.ox) <= 2 && std::abs(k.oy - c.oy) <= 2);
    if (!near) kept.push_back(c);
    if (kept.size() == 6) break;
  }

  // Refine each at finer sizes within two working pixels of its doubled shift.
  Candidate best{1.0, 0, 0, Score{}};
  int finalSide = kCoarse;
  for (Candidate c : kept) {
    int side = kCoarse;
    for (int next : kLevels) {
      const Level l = makeLevel(shot, reference, next, c.scale);
      const double f = static_cast<double>(next) / side;
      const int cx = static_cast<int>(std::lround(c.ox * f)), cy = static_cast<int>(std::lround(c.oy * f));
      Candidate r = c;
      r.score = Score{};
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const Score s = correlate(l, cx + dx, cy + dy);
          if (s.ncc > r.score.ncc) r.ox = cx + dx, r.oy = cy + dy, r.score = s;
        }
      c = r;
      side = next;
    }
    if (c.score.ncc > best.score.ncc) best = c, finalSide = side;
  }
  if (best.score.ncc < -1.5f) return out;
  const double ks = static_cast<double>(finalSide) / std::max(shot.full->width, shot.full->height);
  out.scale = static_cast<float>(best.scale);
  out.dx = static_cast<float>(best.ox * best.scale / ks);
  out.dy = static_cast<float>(best.oy * best.scale / ks);
  out.score = best.score.ncc;
  out.overlap = best.score.overlap;
  out.found = out.score >= kAlignmentThreshold && out.overlap >= kAlignmentOverlap;
  return out;
}

void fitShotMatch(const AnalysisImage& shot, const AnalysisImage& reference, const SceneAlignment* alignment,
                  PerceptualMatch& match, std::string* note) {
  const SceneAlignment a = alignment ? *alignment : alignScenes(shot, reference);
  std::vector<Pair> pairs;
  char text[96];
  if (a.found && searchable(shot) && searchable(reference)) {
    pairs = a.scale == 1.0f ? sameScalePairs(shot, reference, a)
                            : alignedPairs(source(shot, std::max(shot.width, shot.height)),
                                           source(reference, std::max(reference.width, reference.height)), a);
    std::snprintf(text, sizeof text, "paired by position (%d %% overlap)", static_cast<int>(a.overlap * 100 + 0.5f));
  }
  if (pairs.size() < 64) {
    pairs = distributionPairs(shot, reference);
    std::snprintf(text, sizeof text, "no overlap found: distribution transfer");
  }
  if (pairs.size() < 64) return;
  fitToneCurve(pairs, match);
  fitLattice(pairs, match);
  for (float* zone : {match.shadowAB, match.midAB, match.highlightAB}) zone[0] = zone[1] = 0.0f;
  match.shadowChroma = match.midChroma = match.highlightChroma = 1.0f;
  if (note) *note = text;
}

void fitShotMethod(const FitInputs& in, PerceptualMatch& match, std::string* note) {
  fitShotMatch(in.shot, in.reference, in.alignment, match, note);
}

}  // namespace mv
