#include "match/view_registration.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <future>
#include <random>
#include <system_error>

#include "match/linear_solve.h"

namespace mv {

std::array<double, 2> Homography::map(double x, double y) const {
  const double w = h[6] * x + h[7] * y + h[8];
  return {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
}

double Homography::scaleAt(double x, double y) const {
  const double w = h[6] * x + h[7] * y + h[8];
  const std::array<double, 2> p = map(x, y);
  const double a = (h[0] - p[0] * h[6]) / w, b = (h[1] - p[0] * h[7]) / w;
  const double c = (h[3] - p[1] * h[6]) / w, d = (h[4] - p[1] * h[7]) / w;
  return std::sqrt(std::fabs(a * d - b * c));
}

namespace {

// Cell bounds of a box resample: cell i of n spans source pixels [b[i], b[i + 1]), at
// least one pixel.
std::vector<int> cellBounds(int n, int size) {
  std::vector<int> b(n + 1);
  for (int i = 0; i <= n; ++i) b[i] = static_cast<int>(static_cast<long long>(i) * size / n);
  return b;
}

// Sums each output row's source rows into one row first, then the columns of each cell.
template <int Stride>
Plane boxResample(const float* src, int W, int H, int w, int h) {
  Plane p;
  p.w = w;
  p.h = h;
  p.rgb.assign(static_cast<std::size_t>(w) * h * 3, 0.0f);
  const std::vector<int> x0 = cellBounds(w, W), y0 = cellBounds(h, H);
  std::vector<float> row(static_cast<std::size_t>(W) * 3);
  for (int j = 0; j < h; ++j) {
    const int ya = std::min(y0[j], H - 1), yb = std::max(ya + 1, std::min(y0[j + 1], H));
    std::fill(row.begin(), row.end(), 0.0f);
    for (int y = ya; y < yb; ++y) {
      const float* q = src + static_cast<std::size_t>(y) * W * Stride;
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) {
          const float v = q[x * Stride + c];
          row[x * 3 + c] += std::fabs(v) <= FLT_MAX ? v : 0.0f;  // non-finite counts as 0
        }
    }
    for (int i = 0; i < w; ++i) {
      const int xa = std::min(x0[i], W - 1), xb = std::max(xa + 1, std::min(x0[i + 1], W));
      float s[3] = {0, 0, 0};
      for (int x = xa; x < xb; ++x)
        for (int c = 0; c < 3; ++c) s[c] += row[x * 3 + c];
      const float n = static_cast<float>(yb - ya) * (xb - xa);
      for (int c = 0; c < 3; ++c) p.rgb[(static_cast<std::size_t>(j) * w + i) * 3 + c] = s[c] / n;
    }
  }
  return p;
}

}  // namespace

Plane resample(const AnalysisImage& image, int w, int h) {
  return boxResample<4>(image.pixels.data(), image.width, image.height, w, h);
}

Plane resample(const Plane& image, int w, int h) { return boxResample<3>(image.rgb.data(), image.w, image.h, w, h); }

namespace {

// ---- Grey pictures -----------------------------------------------------------------

struct Grey {
  int w = 0, h = 0;
  std::vector<float> v;
  float at(int x, int y) const { return v[static_cast<std::size_t>(y) * w + x]; }
  // Bilinear, with pixel centres at integers, held at the edges.
  float sample(float x, float y) const {
    x = std::min(std::max(x, 0.0f), static_cast<float>(w - 1));
    y = std::min(std::max(y, 0.0f), static_cast<float>(h - 1));
    const int x0 = std::min(static_cast<int>(x), std::max(0, w - 2));
    const int y0 = std::min(static_cast<int>(y), std::max(0, h - 2));
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float tx = x - x0, ty = y - y0;
    return (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
  }
};

Grey lumaOf(const Plane& p) {
  Grey g;
  g.w = p.w;
  g.h = p.h;
  g.v.resize(static_cast<std::size_t>(p.w) * p.h);
  for (std::size_t i = 0; i < g.v.size(); ++i)
    g.v[i] = 0.2126f * p.rgb[i * 3] + 0.7152f * p.rgb[i * 3 + 1] + 0.0722f * p.rgb[i * 3 + 2];
  return g;
}

// Separable Gaussian blur, edges held.
Grey blur(const Grey& in, float sigma) {
  const int r = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
  std::vector<float> k(2 * r + 1);
  float sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5f * i * i / (sigma * sigma));
  for (float& v : k) v /= sum;
  const int w = in.w, h = in.h;
  Grey tmp = in, out = in;
  std::vector<float> line(static_cast<std::size_t>(w + 2 * r));
  for (int y = 0; y < h; ++y) {
    const float* src = in.v.data() + static_cast<std::size_t>(y) * w;
    for (int x = -r; x < w + r; ++x) line[x + r] = src[std::min(std::max(x, 0), w - 1)];
    float* dst = tmp.v.data() + static_cast<std::size_t>(y) * w;
    std::fill(dst, dst + w, 0.0f);
    for (int i = 0; i <= 2 * r; ++i) {
      const float c = k[i];
      const float* src = line.data() + i;
      for (int x = 0; x < w; ++x) dst[x] += c * src[x];
    }
  }
  for (int y = 0; y < h; ++y) {
    float* dst = out.v.data() + static_cast<std::size_t>(y) * w;
    std::fill(dst, dst + w, 0.0f);
    for (int i = -r; i <= r; ++i) {
      const float* src = tmp.v.data() + static_cast<std::size_t>(std::min(std::max(y + i, 0), h - 1)) * w;
      const float c = k[i + r];
      for (int x = 0; x < w; ++x) dst[x] += c * src[x];
    }
  }
  return out;
}

// atan2 within about 1e-4 radians (a minimax polynomial for atan on 0..1), which is
// ample for binning orientations.
inline float fastAtan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float mx = std::max(ax, ay), mn = std::min(ax, ay);
  if (mx == 0) return 0;
  const float a = mn / mx, s = a * a;
  float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
  if (ay > ax) r = 1.57079637f - r;
  if (x < 0) r = 3.14159274f - r;
  return y < 0 ? -r : r;
}

// ---- Features ----------------------------------------------------------------------

constexpr int kFeatureSide = 480;  // long side of the pyramid's finest level
constexpr int kLevels = 5;         // half an octave apart: 1, 0.71, 0.5, 0.35, 0.25
constexpr int kPerLevel[kLevels] = {320, 170, 90, 50, 30};
constexpr float kSampleSpacing = 1.25f;   // level pixels between the descriptor's 16 x 16 samples
constexpr int kMargin = 16;               // level pixels kept clear of the edge for the descriptor
constexpr float kRelativeCorner = 1e-4f;  // weakest corner kept, relative to the level's strongest

struct Gradients {
  Grey gx, gy;
};

Gradients gradientsOf(const Grey& g) {
  Gradients out{g, g};
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * g.w + x;
      out.gx.v[i] = 0.5f * (g.at(std::min(x + 1, g.w - 1), y) - g.at(std::max(x - 1, 0), y));
      out.gy.v[i] = 0.5f * (g.at(x, std::min(y + 1, g.h - 1)) - g.at(x, std::max(y - 1, 0)));
    }
  return out;
}

// The dominant gradient orientation about (x, y): the peak of a 36-bin histogram of
// magnitude-weighted orientations within a Gaussian window, smoothed and interpolated.
float orientation(const Gradients& g, int x, int y) {
  float hist[36] = {};
  constexpr int r = 8;
  static const std::array<float, (2 * r + 1) * (2 * r + 1)> window = [] {
    std::array<float, (2 * r + 1) * (2 * r + 1)> t{};
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) t[(dy + r) * (2 * r + 1) + dx + r] = std::exp(-(dx * dx + dy * dy) / 32.0f);
    return t;
  }();
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const int px = x + dx, py = y + dy;
      if (px < 0 || py < 0 || px >= g.gx.w || py >= g.gx.h || dx * dx + dy * dy > r * r) continue;
      const float a = g.gx.at(px, py), b = g.gy.at(px, py);
      const float w = window[(dy + r) * (2 * r + 1) + dx + r] * std::sqrt(a * a + b * b);
      float angle = fastAtan2(b, a);
      if (angle < 0) angle += 2 * static_cast<float>(M_PI);
      hist[static_cast<int>(angle * 36 / (2 * static_cast<float>(M_PI))) % 36] += w;
    }
  for (int pass = 0; pass < 2; ++pass) {
    float s[36];
    for (int i = 0; i < 36; ++i) s[i] = 0.25f * hist[(i + 35) % 36] + 0.5f * hist[i] + 0.25f * hist[(i + 1) % 36];
    std::copy(s, s + 36, hist);
  }
  const int peak = static_cast<int>(std::max_element(hist, hist + 36) - hist);
  const float l = hist[(peak + 35) % 36], c = hist[peak], rr = hist[(peak + 1) % 36];
  const float denom = l - 2 * c + rr;
  const float offset = std::fabs(denom) > 1e-12f ? 0.5f * (l - rr) / denom : 0.0f;
  return (peak + 0.5f + offset) * 2 * static_cast<float>(M_PI) / 36;
}

// 4 x 4 cells of 8 orientation bins over 16 x 16 samples turned to the feature's
// orientation, each sample's magnitude shared trilinearly; normalised, clipped at 0.2
// and normalised again.
void describe(const Gradients& g, float x, float y, float angle, std::array<float, kDescriptorSize>& d) {
  d.fill(0.0f);
  static const std::array<float, 256> window = [] {
    std::array<float, 256> t{};
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i)
        t[j * 16 + i] = std::exp(-((i - 7.5f) * (i - 7.5f) + (j - 7.5f) * (j - 7.5f)) / 128.0f);
    return t;
  }();
  const float c = std::cos(angle), s = std::sin(angle);
  constexpr float twoPi = 2 * static_cast<float>(M_PI);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) {
      const float u = (i - 7.5f) * kSampleSpacing, v = (j - 7.5f) * kSampleSpacing;
      const float px = x + c * u - s * v, py = y + s * u + c * v;
      const float gx = g.gx.sample(px, py), gy = g.gy.sample(px, py);
      const float gu = c * gx + s * gy, gv = -s * gx + c * gy;
      const float w = window[j * 16 + i];
      const float mag = w * std::sqrt(gu * gu + gv * gv);
      float a = fastAtan2(gv, gu);
      if (a < 0) a += twoPi;
      const float fo = a * 8 / twoPi, fx = (i + 0.5f) / 4 - 0.5f, fy = (j + 0.5f) / 4 - 0.5f;
      const int o0 = static_cast<int>(std::floor(fo)), x0 = static_cast<int>(std::floor(fx)),
                y0 = static_cast<int>(std::floor(fy));
      const float to = fo - o0, tx = fx - x0, ty = fy - y0;
      for (int cy = 0; cy < 2; ++cy) {
        const int yy = y0 + cy;
        if (yy < 0 || yy > 3) continue;
        const float wy = cy ? ty : 1 - ty;
        for (int cx = 0; cx < 2; ++cx) {
          const int xx = x0 + cx;
          if (xx < 0 || xx > 3) continue;
          const float wxy = wy * (cx ? tx : 1 - tx);
          for (int co = 0; co < 2; ++co) d[(yy * 4 + xx) * 8 + (o0 + co) % 8] += mag * wxy * (co ? to : 1 - to);
        }
      }
    }
  for (int pass = 0; pass < 2; ++pass) {
    float n = 0;
    for (float v : d) n += v * v;
    n = std::sqrt(n);
    if (n < 1e-12f) return;
    for (float& v : d) v = pass == 0 ? std::min(v / n, 0.2f) : v / n;
  }
}

// Harris corners of one level, strongest first, at most n, spread out by keeping at most
// two a 24 x 24 cell.
std::vector<Feature> levelFeatures(const Grey& level, int index, float toFinest, int n) {
  std::vector<Feature> out;
  if (level.w < 2 * kMargin + 8 || level.h < 2 * kMargin + 8) return out;
  const Gradients g = gradientsOf(blur(level, 0.8f));
  Grey xx = g.gx, yy = g.gx, xy = g.gx;
  for (std::size_t i = 0; i < xx.v.size(); ++i) {
    xx.v[i] = g.gx.v[i] * g.gx.v[i];
    yy.v[i] = g.gy.v[i] * g.gy.v[i];
    xy.v[i] = g.gx.v[i] * g.gy.v[i];
  }
  xx = blur(xx, 1.5f);
  yy = blur(yy, 1.5f);
  xy = blur(xy, 1.5f);
  Grey response = xx;
  float strongest = 0;
  for (std::size_t i = 0; i < response.v.size(); ++i) {
    const float t = xx.v[i] + yy.v[i];
    response.v[i] = xx.v[i] * yy.v[i] - xy.v[i] * xy.v[i] - 0.04f * t * t;
    strongest = std::max(strongest, response.v[i]);
  }
  // Corners far weaker than the level's strongest are noise or grain.
  const float floor = std::max(1e-9f, strongest * kRelativeCorner);
  struct Corner {
    float r;
    int x, y;
  };
  constexpr int cell = 24;
  const int cw = (level.w + cell - 1) / cell, ch = (level.h + cell - 1) / cell;
  std::vector<Corner> best(static_cast<std::size_t>(cw) * ch * 2, Corner{0, -1, -1});
  for (int y = kMargin; y < level.h - kMargin; ++y)
    for (int x = kMargin; x < level.w - kMargin; ++x) {
      const float r = response.at(x, y);
      if (!(r > floor)) continue;
      bool peak = true;
      for (int dy = -1; dy <= 1 && peak; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && response.at(x + dx, y + dy) >= r) {
            peak = false;
            break;
          }
      if (!peak) continue;
      Corner* slot = &best[(static_cast<std::size_t>(y / cell) * cw + x / cell) * 2];
      if (r > slot[0].r) {
        slot[1] = slot[0];
        slot[0] = {r, x, y};
      } else if (r > slot[1].r) {
        slot[1] = {r, x, y};
      }
    }
  std::vector<Corner> corners;
  for (const Corner& c : best)
    if (c.x >= 0) corners.push_back(c);
  std::sort(corners.begin(), corners.end(), [](const Corner& a, const Corner& b) {
    return a.r != b.r ? a.r > b.r : (a.y != b.y ? a.y < b.y : a.x < b.x);
  });
  if (static_cast<int>(corners.size()) > n) corners.resize(n);
  for (const Corner& c : corners) {
    Feature f;
    f.level = index;
    f.x = (c.x + 0.5f) * toFinest;
    f.y = (c.y + 0.5f) * toFinest;
    describe(g, static_cast<float>(c.x), static_cast<float>(c.y), orientation(g, c.x, c.y), f.d);
    out.push_back(f);
  }
  return out;
}

}  // namespace

ViewFeatures viewFeatures(const AnalysisImage& image) {
  ViewFeatures p;
  const int longSide = std::max(image.width, image.height);
  const int side = std::min(longSide, kFeatureSide);
  p.scale = static_cast<double>(side) / longSide;
  p.w = std::max(1, static_cast<int>(std::lround(image.width * p.scale)));
  p.h = std::max(1, static_cast<int>(std::lround(image.height * p.scale)));
  const Plane finest = resample(image, p.w, p.h);
  for (int level = 0; level < kLevels; ++level) {
    const double s = std::pow(0.5, level * 0.5);
    const int w = std::max(1, static_cast<int>(std::lround(p.w * s))),
              h = std::max(1, static_cast<int>(std::lround(p.h * s)));
    const Grey g = lumaOf(level == 0 ? finest : resample(finest, w, h));
    const std::vector<Feature> f = levelFeatures(g, level, static_cast<float>(p.w) / w, kPerLevel[level]);
    p.features.insert(p.features.end(), f.begin(), f.end());
  }
  return p;
}

namespace {

struct Match {
  double sx, sy, rx, ry;  // analysis pixels of each image
};

// Mutual nearest neighbours that pass Lowe's ratio test (distance ratio under 0.85),
// between features at most two half-octaves apart (zoom 0.5 to 2).
std::vector<Match> matchFeatures(const ViewFeatures& a, const ViewFeatures& b) {
  const std::size_t na = a.features.size(), nb = b.features.size();
  std::vector<Match> out;
  if (na < 2 || nb < 2) return out;
  std::vector<float> dots(na * nb, -2.0f);
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < nb; ++j) {
      if (std::abs(a.features[i].level - b.features[j].level) > 2) continue;
      const float* p = a.features[i].d.data();
      const float* q = b.features[j].d.data();
      // Eight running sums, so the products vectorise without reordering any sum.
      float lane[8] = {};
      for (int k = 0; k < kDescriptorSize; k += 8)
        for (int l = 0; l < 8; ++l) lane[l] += p[k + l] * q[k + l];
      dots[i * nb + j] = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    }
  std::vector<int> bestOfB(nb, -1);
  for (std::size_t j = 0; j < nb; ++j) {
    float best = -2;
    for (std::size_t i = 0; i < na; ++i)
      if (dots[i * nb + j] > best) best = dots[i * nb + j], bestOfB[j] = static_cast<int>(i);
  }
  for (std::size_t i = 0; i < na; ++i) {
    float d1 = -2, d2 = -2;
    int j1 = -1;
    for (std::size_t j = 0; j < nb; ++j) {
      const float d = dots[i * nb + j];
      if (d > d1) {
        d2 = d1;
        d1 = d;
        j1 = static_cast<int>(j);
      } else if (d > d2) {
        d2 = d;
      }
    }
    if (j1 < 0 || d1 < -1 || bestOfB[j1] != static_cast<int>(i)) continue;
    // Distances of unit vectors: |p - q|^2 = 2 - 2 p.q; the ratio test on squares (0.72).
    const float dist1 = std::max(0.0f, 2 - 2 * d1), dist2 = d2 < -1 ? 4.0f : std::max(0.0f, 2 - 2 * d2);
    if (dist1 >= 0.72f * dist2) continue;
    const Feature& fa = a.features[i];
    const Feature& fb = b.features[j1];
    out.push_back({fa.x / a.scale, fa.y / a.scale, fb.x / b.scale, fb.y / b.scale});
  }
  return out;
}

// ---- The global model ----------------------------------------------------------------

// Similarity taking an image's coordinates to about -1..1 on the long side.
struct Normaliser {
  double cx, cy, s;
  Normaliser(int w, int h) : cx(w * 0.5), cy(h * 0.5), s(2.0 / std::max(1, std::max(w, h))) {}
};

// Direct linear transform with h8 = 1 from n >= 4 correspondences, by least squares.
bool fitHomography(const std::vector<std::array<double, 4>>& pts, const std::vector<int>& use, Homography& out) {
  std::array<std::array<double, 8>, 8> a{};
  std::array<double, 8> b{}, x{};
  for (int k : use) {
    const auto& p = pts[k];
    const double rows[2][9] = {{p[0], p[1], 1, 0, 0, 0, -p[2] * p[0], -p[2] * p[1], p[2]},
                               {0, 0, 0, p[0], p[1], 1, -p[3] * p[0], -p[3] * p[1], p[3]}};
    for (const auto& r : rows)
      for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) a[i][j] += r[i] * r[j];
        b[i] += r[i] * r[8];
      }
  }
  if (!solveLinear(a, b, x)) return false;
  for (int i = 0; i < 8; ++i) out.h[i] = x[i];
  out.h[8] = 1;
  for (double v : out.h)
    if (!std::isfinite(v)) return false;
  return true;
}

// A homography two views of one scene can have: the shot's frame (normalised) maps to a
// convex quadrilateral of the same handedness, in front of the camera, at a zoom from
// 0.25 to 4.
bool plausible(const Homography& m, double halfW, double halfH) {
  const double cx[4] = {-halfW, halfW, halfW, -halfW}, cy[4] = {-halfH, -halfH, halfH, halfH};
  std::array<double, 2> q[4];
  for (int i = 0; i < 4; ++i) {
    if (!m.inFront(cx[i], cy[i])) return false;
    q[i] = m.map(cx[i], cy[i]);
  }
  double area = 0;
  for (int i = 0; i < 4; ++i) {
    const auto& p0 = q[i];
    const auto& p1 = q[(i + 1) % 4];
    const auto& p2 = q[(i + 2) % 4];
    const double cross = (p1[0] - p0[0]) * (p2[1] - p1[1]) - (p1[1] - p0[1]) * (p2[0] - p1[0]);
    if (cross <= 0) return false;
    area += p0[0] * p1[1] - p1[0] * p0[1];
  }
  const double zoom = std::sqrt(0.5 * area / (4 * halfW * halfH));
  return zoom >= 0.25 && zoom <= 4;
}

struct Consensus {
  Homography model;
  std::vector<int> inliers;
};

std::vector<int> inliersOf(const Homography& m, const std::vector<std::array<double, 4>>& pts, double t2) {
  std::vector<int> in;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    if (!m.inFront(pts[k][0], pts[k][1])) continue;
    const std::array<double, 2> q = m.map(pts[k][0], pts[k][1]);
    const double dx = q[0] - pts[k][2], dy = q[1] - pts[k][3];
    if (dx * dx + dy * dy < t2) in.push_back(static_cast<int>(k));
  }
  return in;
}

// RANSAC over four-point samples (adaptive count, at most kIterations), each new best
// polished by least squares on its consensus (a local optimisation step) while that
// grows. Deterministic: the sampler is seeded.
Consensus ransac(const std::vector<std::array<double, 4>>& pts, double threshold, double halfW, double halfH) {
  constexpr int kIterations = 2000;
  Consensus best;
  const int n = static_cast<int>(pts.size());
  if (n < 4) return best;
  std::mt19937 rng(12345);
  const double t2 = threshold * threshold;
  int needed = kIterations;
  for (int it = 0; it < needed && it < kIterations; ++it) {
    std::vector<int> sample;
    while (sample.size() < 4) {
      const int k = static_cast<int>(rng() % static_cast<unsigned>(n));
      if (std::find(sample.begin(), sample.end(), k) == sample.end()) sample.push_back(k);
    }
    // No three of the four (in either image) on a line.
    bool degenerate = false;
    for (int skip = 0; skip < 4 && !degenerate; ++skip)
      for (int side = 0; side < 2 && !degenerate; ++side) {
        int idx[3], m = 0;
        for (int i = 0; i < 4; ++i)
          if (i != skip) idx[m++] = sample[i];
        const auto& p = pts[idx[0]];
        const auto& q = pts[idx[1]];
        const auto& r = pts[idx[2]];
        const int o = side * 2;
        const double cross = (q[o] - p[o]) * (r[o + 1] - p[o + 1]) - (q[o + 1] - p[o + 1]) * (r[o] - p[o]);
        degenerate = std::fabs(cross) < 1e-4;
      }
    if (degenerate) continue;
    Homography m;
    if (!fitHomography(pts, sample, m) || !plausible(m, halfW, halfH)) continue;
    std::vector<int> in = inliersOf(m, pts, t2);
    if (in.size() <= best.inliers.size()) continue;
    for (int polish = 0; polish < 4; ++polish) {
      Homography refined;
      if (in.size() < 5 || !fitHomography(pts, in, refined) || !plausible(refined, halfW, halfH)) break;
      std::vector<int> more = inliersOf(refined, pts, t2);
      if (more.size() < in.size()) break;
      const bool grew = more.size() > in.size();
      m = refined;
      in = std::move(more);
      if (!grew) break;
    }
    best.model = m;
    best.inliers = std::move(in);
    const double share = static_cast<double>(best.inliers.size()) / n;
    const double miss = 1 - share * share * share * share;
    needed = miss <= 1e-9 ? 0 : static_cast<int>(std::ceil(std::log(1e-3) / std::log(miss)));
  }
  return best;
}

bool usable(const AnalysisImage& a) {
  return a.width >= 8 && a.height >= 8 && a.pixels.size() >= static_cast<std::size_t>(a.width) * a.height * 4;
}

}  // namespace

ViewRegistration registerViews(const AnalysisImage& shot, const AnalysisImage& reference,
                               const ViewFeatures* shotFeatures) {
  ViewRegistration out;
  if (!usable(shot) || !usable(reference)) return out;
  // The two pictures' features on two threads where a second one can start, unless the
  // shot's are given.
  ViewFeatures ps, pr;
  if (shotFeatures) {
    pr = viewFeatures(reference);
  } else {
    std::future<ViewFeatures> other;
    try {
      other = std::async(std::launch::async, [&reference] { return viewFeatures(reference); });
    } catch (const std::system_error&) {
    }
    ps = viewFeatures(shot);
    pr = other.valid() ? other.get() : viewFeatures(reference);
  }
  const std::vector<Match> matches = matchFeatures(shotFeatures ? *shotFeatures : ps, pr);
  out.matches = static_cast<int>(matches.size());
  if (matches.size() < 4) return out;

  const Normaliser ns(shot.width, shot.height), nr(reference.width, reference.height);
  std::vector<std::array<double, 4>> pts;
  pts.reserve(matches.size());
  for (const Match& m : matches)
    pts.push_back({(m.sx - ns.cx) * ns.s, (m.sy - ns.cy) * ns.s, (m.rx - nr.cx) * nr.s, (m.ry - nr.cy) * nr.s});
  // Six finest-level pixels of the reference: room for a little parallax and for corner
  // positions that a look moves by a pixel or two.
  const double threshold = 6.0 / pr.scale * nr.s;
  const double halfW = shot.width * 0.5 * ns.s, halfH = shot.height * 0.5 * ns.s;
  const Consensus c = ransac(pts, threshold, halfW, halfH);
  out.inliers = static_cast<int>(c.inliers.size());
  if (c.inliers.size() < 4) return out;

  // Back to analysis pixels: H = Nr^-1 Hn Ns.
  const auto toPixels = [&](const Homography& model) {
    const auto& n = model.h;
    const double a[9] = {ns.s, 0, -ns.cx * ns.s, 0, ns.s, -ns.cy * ns.s, 0, 0, 1};
    const double bInv[9] = {1 / nr.s, 0, nr.cx, 0, 1 / nr.s, nr.cy, 0, 0, 1};
    double t[9] = {}, h[9] = {};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) t[i * 3 + j] += n[i * 3 + k] * a[k * 3 + j];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) h[i * 3 + j] += bInv[i * 3 + k] * t[k * 3 + j];
    Homography out;
    for (int i = 0; i < 9; ++i) out.h[i] = h[i] / h[8];
    return out;
  };
  out.shotToReference = toPixels(c.model);

  // Other depths of a scene seen from another position move by other models: sequential
  // RANSAC on the matches no model explains yet finds up to kLayerModels - 1 more, each
  // with at least kLayerInliers matches of its own.
  std::vector<bool> explained(pts.size(), false);
  for (int k : c.inliers) explained[k] = true;
  for (int layer = 1; layer < kLayerModels; ++layer) {
    std::vector<std::array<double, 4>> rest;
    std::vector<int> index;
    for (std::size_t k = 0; k < pts.size(); ++k)
      if (!explained[k]) rest.push_back(pts[k]), index.push_back(static_cast<int>(k));
    const Consensus more = ransac(rest, threshold, halfW, halfH);
    if (static_cast<int>(more.inliers.size()) < kLayerInliers) break;
    for (int k : more.inliers) explained[index[k]] = true;
    out.layers.push_back(toPixels(more.model));
  }

  // Overlap: a grid of the shot's points that land inside the reference.
  int inside = 0, total = 0;
  for (int j = 0; j < 24; ++j)
    for (int i = 0; i < 32; ++i, ++total) {
      const double x = (i + 0.5) * shot.width / 32, y = (j + 0.5) * shot.height / 24;
      if (!out.shotToReference.inFront(x, y)) continue;
      const std::array<double, 2> q = out.shotToReference.map(x, y);
      inside += q[0] >= 0 && q[1] >= 0 && q[0] <= reference.width && q[1] <= reference.height;
    }
  out.overlap = static_cast<float>(inside) / total;
  out.found = out.inliers >= kRegistrationInliers &&
              out.inliers >= kRegistrationInlierShare * static_cast<float>(out.matches) &&
              out.overlap >= kRegistrationOverlap;
  return out;
}

// ---- Local refinement ------------------------------------------------------------------

namespace {

// A patch's zero-mean, unit-norm values, or false when it is flat.
constexpr float kFlat = 0.008f;  // standard deviation of a flat patch's luma

bool normalisedPatch(const Grey& g, int cx, int cy, int r, std::vector<float>& out, float& sd) {
  out.clear();
  double s = 0, s2 = 0;
  for (int y = cy - r; y <= cy + r; ++y)
    for (int x = cx - r; x <= cx + r; ++x) {
      const float v = g.at(x, y);
      out.push_back(v);
      s += v;
      s2 += static_cast<double>(v) * v;
    }
  const double n = static_cast<double>(out.size());
  const double mean = s / n, var = std::max(0.0, s2 / n - mean * mean);
  sd = static_cast<float>(std::sqrt(var));
  if (sd < kFlat) return false;
  const float inv = static_cast<float>(1 / std::sqrt(var * n));
  for (float& v : out) v = static_cast<float>((v - mean) * inv);
  return true;
}

// Correlation of a normalised patch with g's patch centred at (cx, cy).
float correlation(const std::vector<float>& a, const Grey& g, int cx, int cy, int r) {
  double s = 0, s2 = 0, sx = 0;
  std::size_t k = 0;
  for (int y = cy - r; y <= cy + r; ++y)
    for (int x = cx - r; x <= cx + r; ++x, ++k) {
      const float v = g.at(x, y);
      s += v;
      s2 += static_cast<double>(v) * v;
      sx += static_cast<double>(a[k]) * v;
    }
  const double n = static_cast<double>(k);
  const double var = s2 - s * s / n;
  return var > 1e-12 ? static_cast<float>(sx / std::sqrt(var)) : 0.0f;
}

// Offsets within reach of the origin, nearest first (by squared distance, then row,
// then column).
std::vector<std::array<int, 2>> offsetsByDistance(int reach) {
  std::vector<std::array<int, 2>> o;
  for (int y = -reach; y <= reach; ++y)
    for (int x = -reach; x <= reach; ++x) o.push_back({x, y});
  std::stable_sort(o.begin(), o.end(),
                   [](const auto& a, const auto& b) { return a[0] * a[0] + a[1] * a[1] < b[0] * b[0] + b[1] * b[1]; });
  return o;
}

// The displacement within `reach` of (dx, dy) at which b's patch best matches a's patch
// at (x, y); false when a's patch is flat or no displacement keeps b's patch inside.
// Displacements are tried nearest first and a farther one must correlate clearly
// better: along a smooth ramp every shift correlates alike, and the prediction stands.
bool bestDisplacement(const Grey& a, const Grey& b, int x, int y, int r, int dx, int dy, int reach, int& bx, int& by,
                      float& score) {
  static const std::vector<std::array<int, 2>> offsets[] = {offsetsByDistance(0), offsetsByDistance(1),
                                                            offsetsByDistance(2), offsetsByDistance(3),
                                                            offsetsByDistance(4), offsetsByDistance(5)};
  std::vector<float> patch;
  float sd;
  if (reach < 0 || reach > 5 || !normalisedPatch(a, x, y, r, patch, sd)) return false;
  score = -2;
  for (const auto& o : offsets[reach]) {
    const int ox = dx + o[0], oy = dy + o[1];
    const int px = x + ox, py = y + oy;
    if (px - r < 0 || py - r < 0 || px + r >= b.w || py + r >= b.h) continue;
    const float c = correlation(patch, b, px, py, r);
    if (c > score + 1e-3f) score = c, bx = ox, by = oy;
  }
  return score > -1.5f;
}

Grey halve(const Grey& g) {
  Grey out;
  out.w = std::max(1, g.w / 2);
  out.h = std::max(1, g.h / 2);
  out.v.resize(static_cast<std::size_t>(out.w) * out.h);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      const int x1 = std::min(2 * x + 1, g.w - 1), y1 = std::min(2 * y + 1, g.h - 1);
      out.v[static_cast<std::size_t>(y) * out.w + x] =
          0.25f * (g.at(2 * x, 2 * y) + g.at(x1, 2 * y) + g.at(2 * x, y1) + g.at(x1, y1));
    }
  return out;
}

// The reference carried to the shot's working grid by one model: its colours (sampled
// from the reference at the size where one of its pixels covers what one working pixel
// covers), their luma at full and half size, and where the model lands inside it.
struct Warp {
  Plane rgb;
  Grey grey, half;
  std::vector<uint8_t> inside;
};

Warp warpReference(const AnalysisImage& shot, const AnalysisImage& reference, const Homography& H, int w, int h,
                   double ks) {
  const double zoom = std::max(0.05, H.scaleAt(shot.width * 0.5, shot.height * 0.5));
  const double kr = ks / zoom;
  const int rw = std::max(1, static_cast<int>(std::lround(reference.width * kr)));
  const int rh = std::max(1, static_cast<int>(std::lround(reference.height * kr)));
  const Plane ref = resample(reference, rw, rh);
  const double fx = static_cast<double>(rw) / reference.width, fy = static_cast<double>(rh) / reference.height;
  Warp out;
  out.rgb.w = w;
  out.rgb.h = h;
  out.rgb.rgb.assign(static_cast<std::size_t>(w) * h * 3, 0.0f);
  out.inside.assign(static_cast<std::size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double sx = (x + 0.5) * shot.width / w, sy = (y + 0.5) * shot.height / h;
      if (!H.inFront(sx, sy)) continue;
      const std::array<double, 2> q = H.map(sx, sy);
      const double px = q[0] * fx - 0.5, py = q[1] * fy - 0.5;
      if (!(px >= 0 && py >= 0 && px <= rw - 1 && py <= rh - 1)) continue;
      const int x0 = std::min(static_cast<int>(px), std::max(0, rw - 2)),
                y0 = std::min(static_cast<int>(py), std::max(0, rh - 2));
      const int x1 = std::min(x0 + 1, rw - 1), y1 = std::min(y0 + 1, rh - 1);
      const float tx = static_cast<float>(px - x0), ty = static_cast<float>(py - y0);
      float* o = &out.rgb.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](int i, int j) { return ref.rgb[(static_cast<std::size_t>(j) * rw + i) * 3 + c]; };
        o[c] = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
      }
      out.inside[static_cast<std::size_t>(y) * w + x] = 1;
    }
  out.grey = lumaOf(out.rgb);
  out.half = halve(out.grey);
  return out;
}

}  // namespace

MatchedViews matchViews(const AnalysisImage& shot, const AnalysisImage& reference, const ViewRegistration& r,
                        int side) {
  MatchedViews out;
  if (!usable(shot) || !usable(reference)) return out;
  const int longSide = std::max(shot.width, shot.height);
  side = std::min(side, longSide);
  const double ks = static_cast<double>(side) / longSide;  // working pixels per shot analysis pixel
  const int w = std::max(1, static_cast<int>(std::lround(shot.width * ks)));
  const int h = std::max(1, static_cast<int>(std::lround(shot.height * ks)));
  out.shot = resample(shot, w, h);
  std::vector<Warp> warps;
  warps.push_back(warpReference(shot, reference, r.shotToReference, w, h, ks));
  for (const Homography& layer : r.layers) warps.push_back(warpReference(shot, reference, layer, w, h, ks));

  // Block matching of the two lumas: each 4 x 4 block's displacement from a model's
  // prediction, searched at half size (+-5 pixels there, 5 x 5 patches), then settled
  // at full size (+-1, 7 x 7 patches), and verified only when an 11 x 11 patch agrees
  // there too and the reference's patch, searched back in the shot, lands within a
  // pixel of where it started. Each model is tried and the best verified one kept. A
  // block flat in both pictures cannot be checked that way: it keeps the prediction of
  // the nearest verified block's model where verified blocks lie near (within three
  // blocks) and no refused one touches it, so a flat thing in front of a flat background
  // in one view only (whose outline is refused) does not pair its colour with the
  // background's.
  const Grey gs = lumaOf(out.shot), hs = halve(gs);
  constexpr int kBlock = 4, kR = 3, kHalfR = 2, kHalfReach = 5, kWideR = 5;
  constexpr float kMinScore = 0.6f;
  constexpr int kCoherentNeighbours = 2;
  enum class Block : uint8_t { Outside, Refused, Flat, Verified };
  struct Judged {
    Block state = Block::Outside;
    int model = 0, dx = 0, dy = 0;
    float weight = 0, score = -2;
    // The luma relation over the block's patch, reference = meanR + slope (shot - meanS),
    // and how far the patch's pixels lie from it (root mean square).
    float meanS = 0, meanR = 0, slope = 0, spread = 1;
  };
  const int bw = w / kBlock, bh = h / kBlock;
  std::vector<Judged> blocks(static_cast<std::size_t>(bw) * bh);
  const auto blockInside = [&](const Warp& warp, int bx, int by) {
    for (int y = by; y < by + kBlock; ++y)
      for (int x = bx; x < bx + kBlock; ++x)
        if (!warp.inside[static_cast<std::size_t>(y) * w + x]) return false;
    return true;
  };
  // Each block is judged on its own: the rows of blocks are shared between this thread
  // and a second one where it can start.
  const auto judgeRows = [&](int j0, int j1) {
    std::vector<float> patch;
    for (int j = j0; j < j1; ++j)
      for (int i = 0; i < bw; ++i) {
        Judged& b = blocks[static_cast<std::size_t>(j) * bw + i];
        const int bx = i * kBlock, by = j * kBlock, cx = bx + kBlock / 2, cy = by + kBlock / 2;
        if (cx - kWideR - 2 < 0 || cy - kWideR - 2 < 0 || cx + kWideR + 2 >= w || cy + kWideR + 2 >= h) continue;
        float sdShot, sdRef;
        const bool flatShot = !normalisedPatch(gs, cx, cy, kR, patch, sdShot);
        for (int m = 0; m < static_cast<int>(warps.size()); ++m) {
          const Warp& warp = warps[m];
          if (!blockInside(warp, bx, by)) continue;
          if (b.state == Block::Outside) b.state = Block::Refused;
          const bool flatRef = !normalisedPatch(warp.grey, cx, cy, kR, patch, sdRef);
          if (flatShot || flatRef) {
            if (flatShot && flatRef && m == 0 && b.state != Block::Verified) b.state = Block::Flat;
            continue;
          }
          int hx = 0, hy = 0, dx = 0, dy = 0, ex = 0, ey = 0;
          float score, back, wide;
          if (!bestDisplacement(hs, warp.half, cx / 2, cy / 2, kHalfR, 0, 0, kHalfReach, hx, hy, score) || score < 0.3f)
            continue;
          if (!bestDisplacement(gs, warp.grey, cx, cy, kR, 2 * hx, 2 * hy, 1, dx, dy, score) || score < kMinScore)
            continue;
          if (!bestDisplacement(gs, warp.grey, cx, cy, kWideR, dx, dy, 0, dx, dy, wide) || wide < kMinScore) continue;
          if (!bestDisplacement(warp.grey, gs, cx + dx, cy + dy, kR, -dx, -dy, 2, ex, ey, back)) continue;
          if (std::abs(ex + dx) > 1 || std::abs(ey + dy) > 1) continue;
          const float s = std::min(score, wide);
          if (b.state == Block::Verified && s <= b.score) continue;
          b = {Block::Verified, m, dx, dy, std::min(1.0f, (s - 0.5f) * 2.5f), s};
          double ss = 0, sr = 0, sss = 0, ssr = 0, srr = 0;
          const int n = (2 * kR + 1) * (2 * kR + 1);
          for (int y = cy - kR; y <= cy + kR; ++y)
            for (int x = cx - kR; x <= cx + kR; ++x) {
              const double a = gs.at(x, y), c = warp.grey.at(x + dx, y + dy);
              ss += a, sr += c, sss += a * a, ssr += a * c, srr += c * c;
            }
          const double ms = ss / n, mr = sr / n, vs = sss / n - ms * ms, cv = ssr / n - ms * mr, vr = srr / n - mr * mr;
          b.meanS = static_cast<float>(ms);
          b.meanR = static_cast<float>(mr);
          b.slope = static_cast<float>(vs > 1e-12 ? cv / vs : 0.0);
          b.spread = static_cast<float>(std::sqrt(std::max(0.0, vr - (vs > 1e-12 ? cv * cv / vs : 0.0))));
        }
      }
  };
  std::future<void> lower;
  try {
    lower = std::async(std::launch::async, judgeRows, bh / 2, bh);
  } catch (const std::system_error&) {
  }
  judgeRows(0, lower.valid() ? bh / 2 : bh);
  if (lower.valid()) lower.get();
  // A surface seen in both views moves as one piece: a verified block with fewer than
  // kCoherentNeighbours verified neighbours (within two blocks) of its model and about
  // its displacement is a chance likeness (clouds against a hillside's texture) and is
  // refused.
  {
    std::vector<uint8_t> alone(blocks.size(), 0);
    for (int j = 0; j < bh; ++j)
      for (int i = 0; i < bw; ++i) {
        const Judged& b = blocks[static_cast<std::size_t>(j) * bw + i];
        if (b.state != Block::Verified) continue;
        int support = 0;
        for (int y = std::max(0, j - 2); y <= std::min(bh - 1, j + 2); ++y)
          for (int x = std::max(0, i - 2); x <= std::min(bw - 1, i + 2); ++x) {
            const Judged& n = blocks[static_cast<std::size_t>(y) * bw + x];
            support += (x != i || y != j) && n.state == Block::Verified && n.model == b.model &&
                       std::abs(n.dx - b.dx) + std::abs(n.dy - b.dy) <= 2;
          }
        alone[static_cast<std::size_t>(j) * bw + i] = support < kCoherentNeighbours;
      }
    for (std::size_t k = 0; k < blocks.size(); ++k)
      if (alone[k]) blocks[k].state = Block::Refused, blocks[k].weight = 0;
  }
  // A flat block takes the model of the nearest verified block, if one lies within reach
  // and no refused block touches it, and if its two lumas agree with what the verified
  // blocks of about its luma say the look does to that tone (the median of their
  // reference lumas, from at least kToneWitnesses blocks). A flat sky beside a near tree
  // takes the tree's model and lands on another part of the sky; where no verified block
  // vouches for its tone it is left out.
  constexpr int kToneBins = 20, kToneWitnesses = 3;
  constexpr float kToneTolerance = 0.06f;
  const auto blockMean = [&](const Grey& g, int bx, int by, int dx, int dy) {
    float sum = 0;
    for (int y = by; y < by + kBlock; ++y)
      for (int x = bx; x < bx + kBlock; ++x) sum += g.at(x + dx, y + dy);
    return sum / (kBlock * kBlock);
  };
  const auto toneBin = [](float luma) {
    return std::min(std::max(static_cast<int>(luma * kToneBins), 0), kToneBins - 1);
  };
  std::vector<std::vector<float>> tones(kToneBins);
  for (int j = 0; j < bh; ++j)
    for (int i = 0; i < bw; ++i) {
      const Judged& b = blocks[static_cast<std::size_t>(j) * bw + i];
      if (b.state != Block::Verified) continue;
      tones[toneBin(blockMean(gs, i * kBlock, j * kBlock, 0, 0))].push_back(
          blockMean(warps[b.model].grey, i * kBlock, j * kBlock, b.dx, b.dy));
    }
  std::vector<float> toneMedian(kToneBins, -1.0f);
  for (int k = 0; k < kToneBins; ++k)
    if (static_cast<int>(tones[k].size()) >= kToneWitnesses) {
      std::vector<float>& v = tones[k];
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      toneMedian[k] = v[v.size() / 2];
    }
  const auto nearest = [&](int i, int j, int reach, Block state) -> const Judged* {
    const Judged* found = nullptr;
    int best = reach * reach * 2 + 1;
    for (int y = std::max(0, j - reach); y <= std::min(bh - 1, j + reach); ++y)
      for (int x = std::max(0, i - reach); x <= std::min(bw - 1, i + reach); ++x) {
        const Judged& b = blocks[static_cast<std::size_t>(y) * bw + x];
        const int d = (x - i) * (x - i) + (y - j) * (y - j);
        if (b.state == state && d < best) best = d, found = &b;
      }
    return found;
  };
  for (int j = 0; j < bh; ++j)
    for (int i = 0; i < bw; ++i) {
      Judged& b = blocks[static_cast<std::size_t>(j) * bw + i];
      if (b.state != Block::Flat || nearest(i, j, 1, Block::Refused)) continue;
      const Judged* v = nearest(i, j, 3, Block::Verified);
      if (!v || !blockInside(warps[v->model], i * kBlock, j * kBlock)) continue;
      const float expected = toneMedian[toneBin(blockMean(gs, i * kBlock, j * kBlock, 0, 0))];
      if (expected < 0 ||
          std::fabs(blockMean(warps[v->model].grey, i * kBlock, j * kBlock, 0, 0) - expected) > kToneTolerance)
        continue;
      b.model = v->model;
      b.weight = 0.5f;
    }

  out.reference.w = w;
  out.reference.h = h;
  out.weight.assign(static_cast<std::size_t>(w) * h, 0.0f);
  std::vector<float> shifted(static_cast<std::size_t>(w) * h * 3, 0.0f);
  const auto grad = [&](const Grey& g, int px, int py) {
    const float ax = g.at(std::min(px + 1, w - 1), py) - g.at(std::max(px - 1, 0), py);
    const float ay = g.at(px, std::min(py + 1, h - 1)) - g.at(px, std::max(py - 1, 0));
    return 0.5f * std::sqrt(ax * ax + ay * ay);
  };
  int kept = 0;
  for (int j = 0; j < bh; ++j)
    for (int i = 0; i < bw; ++i) {
      const Judged& b = blocks[static_cast<std::size_t>(j) * bw + i];
      if (!(b.weight > 0)) continue;
      const Warp& warp = warps[b.model];
      for (int y = j * kBlock; y < (j + 1) * kBlock; ++y)
        for (int x = i * kBlock; x < (i + 1) * kBlock; ++x) {
          const int qx = x + b.dx, qy = y + b.dy;
          if (qx < 0 || qy < 0 || qx >= w || qy >= h || !warp.inside[static_cast<std::size_t>(qy) * w + qx]) continue;
          // A pixel of a verified block that breaks the block's luma relation shows
          // another surface in one view (the sky beside a near tree's edge): left out.
          if (b.state == Block::Verified &&
              std::fabs(warp.grey.at(qx, qy) - (b.meanR + b.slope * (gs.at(x, y) - b.meanS))) >
                  std::max(0.04f, 3 * b.spread))
            continue;
          const std::size_t p = static_cast<std::size_t>(y) * w + x, q = static_cast<std::size_t>(qy) * w + qx;
          for (int c = 0; c < 3; ++c) shifted[p * 3 + c] = warp.rgb.rgb[q * 3 + c];
          // Edges weigh less: there a fraction of a pixel's misregistration mixes colours
          // from both sides. Near-white pixels weigh less too: specular highlights move
          // and change with the view.
          const float g = std::max(grad(gs, x, y), grad(warp.grey, qx, qy));
          float wgt = b.weight / (1.0f + (g / 0.03f) * (g / 0.03f));
          if (gs.at(x, y) > 0.96f || warp.grey.at(qx, qy) > 0.96f) wgt *= 0.3f;
          out.weight[p] = wgt;
          ++kept;
        }
    }
  out.reference.rgb = std::move(shifted);
  out.matchedShare = static_cast<float>(kept) / (static_cast<float>(w) * h);
  return out;
}

}  // namespace mv
