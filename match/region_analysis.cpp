/*
 * Describes an image as six soft colour regions, matches the regions of one image to those of
 * another, and spreads scattered two-component values over a 9 x 9 x 9 RGB lattice. The samples
 * drawn from an image feed both the clustering and the brightness range, and the pairing needs
 * these two results for both images. A region of weight zero is empty: it stays in the list so
 * that indexes hold, and the pairing and the membership give it no share while another region has
 * samples. Nothing is kept between calls, and the same input gives the same result.
 */
#include "match/region_analysis.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

#include "core/perceptual_match.h"
#include "core/shares.h"

namespace mv {
namespace {

// The seed fractions in findRegions divide by 12, twice this count, so the two must change
// together.
constexpr int kRegions = 6;
constexpr int kIterations = 20;
// Stands for the cost of an empty reference region; pairRegions recognises it by testing against
// 1e29, so it must stay above that.
constexpr double kUnpaired = 1e30;

float sq(float v) { return v * v; }

// Squared k-means distance: chroma counts twice, the row's height a fifth.
float regionDistance(const RegionSample& s, const Region& c) {
  // A gap of 0.1 adds 0.01 in L, 0.04 in a or b, and 0.0004 in height. Height therefore mostly
  // separates regions of similar colour.
  return sq(s.L - static_cast<float>(c.L)) + sq(2 * (s.a - static_cast<float>(c.a))) +
         sq(2 * (s.b - static_cast<float>(c.b))) + sq(0.2f * (s.y - static_cast<float>(c.y)));
}

// The same without the height, for membership.
float colourDistance(const RegionSample& s, const Region& c) {
  return sq(s.L - static_cast<float>(c.L)) + sq(2 * (s.a - static_cast<float>(c.a))) +
         sq(2 * (s.b - static_cast<float>(c.b)));
}

// Brings a difference of two atan2 angles back to the short way round: 3.0 - (-3.0) = 6.0 becomes
// about -0.28.
double wrapHue(double h) {
  while (h > 3.14159265) h -= 6.2831853;
  while (h < -3.14159265) h += 6.2831853;
  return h;
}

}  // namespace

std::vector<RegionSample> regionSamples(const AnalysisImage& image, std::size_t maxSamples) {
  std::vector<RegionSample> out;
  const std::size_t pixels = image.pixels.size() / 4;
  if (pixels == 0 || image.width <= 0 || image.height <= 0) return out;
  // The division rounds down, so the result can exceed maxSamples: 1000 pixels with a limit of 300
  // give a stride of 3 and up to 334 samples.
  const std::size_t stride = std::max<std::size_t>(1, pixels / std::max<std::size_t>(maxSamples, 1));
  const float rows = static_cast<float>(std::max(image.height - 1, 1));
  out.reserve(pixels / stride + 1);
  for (std::size_t i = 0; i < pixels; i += stride) {
    const float* p = image.pixels.data() + i * 4;
    // One NaN would spoil a region's mean and break the ordering that the sorts rely on.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const float rgb[3] = {std::min(std::max(p[0], 0.0f), 1.0f), std::min(std::max(p[1], 0.0f), 1.0f),
                          std::min(std::max(p[2], 0.0f), 1.0f)};
    const std::array<float, 3> c = lab(rgb);
    // The integer division gives the pixel's row, scaled so that the first row is 0 and the last
    // is 1; an image of one row gives 0.
    out.push_back({c[0], c[1], c[2], static_cast<float>(i / static_cast<std::size_t>(image.width)) / rows});
  }
  return out;
}

std::vector<Region> findRegions(const std::vector<RegionSample>& samples) {
  std::vector<Region> regions(kRegions, Region{0, 0, 0, 0, 0});
  const std::size_t n = samples.size();
  if (n == 0) return regions;
  // Seeds: the middle sample of each of six equal lightness slices. Equal lightness is
  // ordered by storage position, so the result never depends on the sort's whims.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return samples[x].L < samples[y].L || (samples[x].L == samples[y].L && x < y);
  });
  for (int r = 0; r < kRegions; ++r) {
    // The fractions are 1/12, 3/12 and so on to 11/12. With 101 samples they pick sorted positions
    // 8, 25, 41, 58, 75 and 91.
    const double f = (2 * r + 1) / 12.0;
    const RegionSample& s = samples[order[static_cast<std::size_t>(std::floor(f * static_cast<double>(n - 1)))]];
    regions[r] = {0, s.L, s.a, s.b, s.y};
  }

  std::vector<int> member(n, 0);
  std::vector<double> count(kRegions);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    for (std::size_t i = 0; i < n; ++i) {
      float best = 1e30f;
      for (int r = 0; r < kRegions; ++r) {
        const float d = regionDistance(samples[i], regions[r]);
        // The strict comparison gives ties to the lowest region, so when all seeds coincide, as
        // with a single sample, region 0 takes everything and the others end empty.
        if (d < best) {
          best = d;
          member[i] = r;
        }
      }
    }
    double sum[kRegions][4] = {};
    std::fill(count.begin(), count.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const RegionSample& s = samples[i];
      double* t = sum[member[i]];
      t[0] += s.L;
      t[1] += s.a;
      t[2] += s.b;
      t[3] += s.y;
      count[member[i]] += 1;
    }
    for (int r = 0; r < kRegions; ++r) {
      // Dividing by a zero count would make the centre NaN, and no sample could ever join that
      // region again.
      if (count[r] == 0) continue;  // keeps its last centre
      regions[r].L = sum[r][0] / count[r];
      regions[r].a = sum[r][1] / count[r];
      regions[r].b = sum[r][2] / count[r];
      regions[r].y = sum[r][3] / count[r];
    }
  }
  // The counts come from the last assignment, before the final move of the centres, and add up to
  // n, so the weights sum to one.
  for (int r = 0; r < kRegions; ++r) regions[r].weight = count[r] / static_cast<double>(n);
  return regions;
}

void brightnessRange(const std::vector<RegionSample>& samples, float& lo, float& hi) {
  std::vector<float> L(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) L[i] = samples[i].L;
  std::sort(L.begin(), L.end());
  if (L.empty()) {
    lo = 0;
    hi = 0.04f;
    return;
  }
  const double last = static_cast<double>(L.size() - 1);
  // Cuts half a percent at either end against stray pixels: of 1001 samples, positions 5 and 995
  // are used. The minimum span of 0.04 keeps pairRegions from dividing by zero on a flat image.
  lo = L[static_cast<std::size_t>(0.005 * last)];
  hi = std::max(L[static_cast<std::size_t>(0.995 * last)], lo + 0.04f);
}

RegionPairing pairRegions(const std::vector<Region>& source, const std::vector<Region>& reference, float srcLo,
                          float srcHi, float refLo, float refHi, double chromaWeight) {
  RegionPairing out{};
  for (int i = 0; i < kRegions; ++i) {
    const Region& s = source[i];
    double cost[kRegions], shape[kRegions];
    for (int j = 0; j < kRegions; ++j) {
      const Region& r = reference[j];
      // Skipping empty regions also keeps a zero weight out of the size ratio below.
      if (r.weight <= 0) {
        cost[j] = kUnpaired;
        shape[j] = 0;
        continue;
      }
      // Place within each image's own brightness range, height in the picture, colour
      // (hue counting double) and size.
      const double ls = (s.L - srcLo) / (static_cast<double>(srcHi) - srcLo);
      const double lr = (r.L - refLo) / (static_cast<double>(refHi) - refLo);
      // A gap of a quarter of the brightness range costs 1, as does a height gap of 0.35 on the
      // next line.
      const double tl = std::pow(4 * (ls - lr), 2);
      const double ty = std::pow((s.y - r.y) / 0.35, 2);
      const double cs = std::hypot(s.a, s.b), cr = std::hypot(r.a, r.b);
      const double dh = wrapHue(std::atan2(s.b, s.a) - std::atan2(r.b, r.a));
      // Hue difference as a chord length, scaled by both chromas, so a grey, whose angle means
      // nothing, adds no hue cost.
      const double dH = 2 * std::sqrt(cs * cr) * std::sin(dh / 2);
      const double dC = (cs - cr) * chromaWeight;
      const double tc = std::pow(std::sqrt(2 * dH * dH + dC * dC) / 0.04, 2);
      // Size costs only when the source region is the larger: twice the weight adds about 0.69,
      // while a smaller one adds nothing.
      const double ts = std::max(0.0, std::log(s.weight / r.weight));
      cost[j] = tl + ty + tc + ts;
      shape[j] = tl + ty;
    }
    double best = kUnpaired;
    int bestIndex = 0;
    for (int j = 0; j < kRegions; ++j)
      if (cost[j] < best) {
        best = cost[j];
        bestIndex = j;
      }
    out.cost[i] = best;
    double e[kRegions], sum = 0;
    for (int j = 0; j < kRegions; ++j) {
      // Measuring from the best cost makes its term 1, so the sum cannot underflow. A rival
      // costing 0.5 more gets exp(-2), about 0.14, hence weights near 0.88 and 0.12. Without the
      // 1e29 test, an all-empty reference would share its weight evenly.
      e[j] = cost[j] < 1e29 ? std::exp(-4 * (cost[j] - best)) : 0.0;
      sum += e[j];
    }
    // With an all-empty reference the weight goes to index 0, and the cost left at kUnpaired marks
    // the pairing as void.
    for (int j = 0; j < kRegions; ++j) out.weights[i][j] = sum > 0 ? e[j] / sum : (j == bestIndex ? 1.0 : 0.0);
    out.structure[i] = 0;
    for (int j = 0; j < kRegions; ++j) out.structure[i] += out.weights[i][j] * shape[j];
  }
  return out;
}

void regionMembership(const RegionSample& sample, const std::vector<Region>& regions, double* membership) {
  double sum = 0;
  for (int j = 0; j < kRegions; ++j) {
    membership[j] = regions[j].weight > 0 ? std::exp(-colourDistance(sample, regions[j]) / 0.005f) : 0.0f;
    sum += membership[j];
  }
  // Dividing by a tiny sum would be unreliable, and the exponentials can all reach zero; a lone
  // region falls below this limit at a squared distance of about 0.35.
  if (sum >= 1e-30) {
    for (int j = 0; j < kRegions; ++j) membership[j] /= sum;
    return;
  }
  // Far from every region: all of it to the nearest one that is not empty.
  int nearest = -1;
  float best = 0;
  for (int j = 0; j < kRegions; ++j) {
    if (regions[j].weight <= 0) continue;
    const float d = colourDistance(sample, regions[j]);
    if (nearest < 0 || d < best) {
      nearest = j;
      best = d;
    }
  }
  // When all regions are empty, nearest is still -1 and the membership is zero throughout, so it
  // does not always sum to one.
  for (int j = 0; j < kRegions; ++j) membership[j] = j == nearest ? 1.0 : 0.0;
}

void regressField(const std::vector<std::array<float, 3>>& points, const std::vector<std::array<float, 2>>& values,
                  std::vector<float>& out, unsigned threads) {
  out.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  const std::size_t n = std::min(points.size(), values.size());
  // Each node is a sum over every point, independent of the other nodes: the nodes are
  // shared out among threads, and each node's sums run in the same order whatever the
  // thread count, so the lattice is the same to the bit.
  auto node = [&](int index) {
    // Red runs fastest: index 100 is node (1, 2, 1), as 1 + 2 * 9 + 1 * 81 = 100.
    const int i = index % 9, j = index / 9 % 9, k = index / 81;
    const float rgb[3] = {i / 8.0f, j / 8.0f, k / 8.0f};
    const std::array<float, 3> at = lab(rgb);
    double se = 0, sf = 0, ve[2] = {0, 0}, vf[2] = {0, 0};
    for (std::size_t p = 0; p < n; ++p) {
      const float dL2 = sq(points[p][0] - at[0]);
      // A Gaussian of width 0.06 over the whole colour, with chroma doubled; the next one, of
      // width 0.08, looks at lightness alone and so gathers points of any hue.
      const float e = std::exp(-(dL2 + sq(2 * (points[p][1] - at[1])) + sq(2 * (points[p][2] - at[2]))) / 0.0072f);
      const float f = std::exp(-dL2 / 0.0128f);
      se += e;
      sf += f;
      for (int c = 0; c < 2; ++c) {
        ve[c] += static_cast<double>(e) * values[p][c];
        vf[c] += static_cast<double>(f) * values[p][c];
      }
    }
    float* o = out.data() + 2 * index;
    for (int c = 0; c < 2; ++c) {
      // The colour-specific estimate shrunk toward its lightness band's, with a prior
      // weight of four samples.
      const double band = sf > 1e-6 ? vf[c] / sf : 0.0;
      // With se = 12, a local mean of 0.1 and a band mean of 0.02 this gives (1.2 + 0.08) / 16 =
      // 0.08. A node with no points near its colour takes the band's mean, and one with none near
      // its lightness either falls to about zero.
      o[c] = static_cast<float>((ve[c] + 4 * band) / (se + 4));
    }
  };
  constexpr int kNodes = 729;
  // hardware_concurrency may return 0 when the count is unknown.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (n < 256) threads = 1;  // small jobs are not worth a thread
  const unsigned shares = std::min(threads, 16u);
  runShares(shares, [&](unsigned t) {
    // Shares take interleaved nodes, so with four shares the first does 0, 4, 8 and so on. No node
    // belongs to two shares, so the writes to out need no lock.
    for (int index = static_cast<int>(t); index < kNodes; index += static_cast<int>(shares)) node(index);
  });
}

}  // namespace mv
