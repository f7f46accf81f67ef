#include "match/scene_fit.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

#include "match/chroma_guard.h"
#include "match/region_analysis.h"

namespace mv {
namespace {

constexpr int kTonalZones = 3;  // shadows, midtones, highlights
constexpr int kAllZone = 3;     // every sample with weight 1
constexpr int kRegions = 6;
constexpr float kZoneMember = 0.02f;  // zone weight a sample needs to count for quantiles
constexpr double kSparseZone = 0.02;  // share of the samples a zone needs for its own statistics
constexpr double kVarianceFloor = 0.0001;
constexpr double kLossFloor = 0.00001;

// Chroma statistics of one zone of one image.
struct ZoneMoments {
  double weight = 0, meanA = 0, meanB = 0, covAA = 0, covAB = 0, covBB = 0;
};

// Shadows, midtones, highlights and all, in that order.
struct ZoneStats {
  ZoneMoments zone[4];
};

// A symmetric 2 x 2 matrix [[p, q], [q, r]].
struct Sym2 {
  double p, q, r;
};

// A 2 x 2 matrix acting on (a, b): row-major.
struct Mat2 {
  double m[2][2];
};

Mat2 toMat(const Sym2& s) { return {{{s.p, s.q}, {s.q, s.r}}}; }

Mat2 multiply(const Mat2& x, const Mat2& y) {
  Mat2 out{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) out.m[i][j] = x.m[i][0] * y.m[0][j] + x.m[i][1] * y.m[1][j];
  return out;
}

// A product of symmetric factors that is symmetric in exact arithmetic; the two
// off-diagonal entries differ only by rounding, so their mean is taken.
Sym2 toSym(const Mat2& x) { return {x.m[0][0], 0.5 * (x.m[0][1] + x.m[1][0]), x.m[1][1]}; }

// f applied to the eigenvalues of a symmetric matrix, eigenvectors kept.
template <typename F>
Sym2 matrixFunction(const Sym2& x, F f) {
  const double th = std::atan2(2 * x.q, x.p - x.r) / 2;
  const double c = std::cos(th), s = std::sin(th);
  const double l1 = c * c * x.p + 2 * c * s * x.q + s * s * x.r;
  const double l2 = s * s * x.p - 2 * c * s * x.q + c * c * x.r;
  const double f1 = f(l1), f2 = f(l2);
  return {c * c * f1 + s * s * f2, c * s * (f1 - f2), s * s * f1 + c * c * f2};
}

Sym2 sqrtm(const Sym2& x) {
  return matrixFunction(x, [](double l) { return std::sqrt(std::max(l, 1e-12)); });
}

Sym2 invSqrtm(const Sym2& x) {
  return matrixFunction(x, [](double l) { return 1 / std::sqrt(std::max(l, 1e-12)); });
}

Sym2 covariance(const ZoneMoments& z) { return {z.covAA, z.covAB, z.covBB}; }

// One image's samples, brightness range and per-sample tonal zone weights.
struct ImageSamples {
  std::vector<RegionSample> samples;
  float lo = 0, hi = 0;
  std::vector<std::array<float, kTonalZones>> zones;
};

void weighZones(ImageSamples& image) {
  image.zones.resize(image.samples.size());
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    const ZoneWeights w = zoneWeights((image.samples[i].L - image.lo) / (image.hi - image.lo));
    image.zones[i] = {w.shadow, w.mid, w.highlight};
  }
}

double zoneWeight(const ImageSamples& image, std::size_t i, int zone) {
  return zone == kAllZone ? 1.0 : static_cast<double>(image.zones[i][zone]);
}

ZoneStats zoneStatistics(const ImageSamples& image) {
  ZoneStats out;
  double sumA[4] = {}, sumB[4] = {};
  const std::size_t n = image.samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    const RegionSample& s = image.samples[i];
    for (int z = 0; z < 4; ++z) {
      const double w = zoneWeight(image, i, z);
      out.zone[z].weight += w;
      sumA[z] += w * s.a;
      sumB[z] += w * s.b;
    }
  }
  for (int z = 0; z < 4; ++z) {
    ZoneMoments& m = out.zone[z];
    if (m.weight > 0) {
      m.meanA = sumA[z] / m.weight;
      m.meanB = sumB[z] / m.weight;
    }
  }
  double aa[4] = {}, ab[4] = {}, bb[4] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const RegionSample& s = image.samples[i];
    for (int z = 0; z < 4; ++z) {
      const double w = zoneWeight(image, i, z);
      const double da = s.a - out.zone[z].meanA, db = s.b - out.zone[z].meanB;
      aa[z] += w * da * da;
      ab[z] += w * da * db;
      bb[z] += w * db * db;
    }
  }
  for (int z = 0; z < 4; ++z) {
    ZoneMoments& m = out.zone[z];
    const double w = std::max(m.weight, 1e-9);
    m.covAA = aa[z] / w + kVarianceFloor;
    m.covAB = ab[z] / w;
    m.covBB = bb[z] / w + kVarianceFloor;
  }
  return out;
}

// A tonal zone holding too little of the image takes the whole image's moments and
// keeps its own weight.
void borrowForSparseZones(ZoneStats& stats, std::size_t sampleCount) {
  const double least = kSparseZone * static_cast<double>(sampleCount);
  for (int z = 0; z < kTonalZones; ++z) {
    if (stats.zone[z].weight >= least) continue;
    const double weight = stats.zone[z].weight;
    stats.zone[z] = stats.zone[kAllZone];
    stats.zone[z].weight = weight;
  }
}

// Quantiles of a (channel 0) or b (channel 1) of the samples in a tonal zone; when
// the zone cannot give a valid set, of all samples with weight 1.
QuantileSet channelQuantiles(const ImageSamples& image, int zone, int channel) {
  std::vector<WeightedValue> pairs;
  const std::size_t n = image.samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float w = image.zones[i][zone];
    if (w > kZoneMember) pairs.emplace_back(channel == 0 ? image.samples[i].a : image.samples[i].b, w);
  }
  QuantileSet set = weightedQuantiles(pairs);
  if (set.valid) return set;
  pairs.clear();
  for (const RegionSample& s : image.samples) pairs.emplace_back(channel == 0 ? s.a : s.b, 1.0f);
  return weightedQuantiles(pairs);
}

// Maps x from the frame's quantiles Q to the reference's R: piecewise linear inside,
// a plain shift beyond the ends.
float histogramMap(float x, const QuantileSet& Q, const QuantileSet& R) {
  if (x <= Q.q[0]) return R.q[0] + (x - Q.q[0]);
  if (x >= Q.q[32]) return R.q[32] + (x - Q.q[32]);
  const int u = static_cast<int>(std::upper_bound(Q.q, Q.q + 33, x) - Q.q);
  const int k = std::min(std::max(u - 1, 0), 31);
  const float step = Q.q[k + 1] - Q.q[k];
  const float f = step > 0.0000001f ? (x - Q.q[k]) / step : 0.5f;
  return R.q[k] + f * (R.q[k + 1] - R.q[k]);
}

float sq(float v) { return v * v; }

// The region distance of the k-means: chroma counts twice, the row's height a fifth.
float regionDistance(const RegionSample& s, const Region& c) {
  return sq(s.L - static_cast<float>(c.L)) + sq(2 * (s.a - static_cast<float>(c.a))) +
         sq(2 * (s.b - static_cast<float>(c.b))) + sq(0.2f * (s.y - static_cast<float>(c.y)));
}

// Chroma radius of each region around its mean, over the samples nearest to it; 0.01
// for a region nothing is nearest to.
std::array<double, kRegions> regionSpread(const std::vector<RegionSample>& samples,
                                          const std::vector<Region>& regions) {
  double sum[kRegions] = {}, count[kRegions] = {};
  for (const RegionSample& s : samples) {
    float best = 1e30f;
    int nearest = 0;
    for (int r = 0; r < kRegions; ++r) {
      const float d = regionDistance(s, regions[r]);
      if (d < best) {
        best = d;
        nearest = r;
      }
    }
    const double da = s.a - regions[nearest].a, db = s.b - regions[nearest].b;
    sum[nearest] += da * da + db * db;
    count[nearest] += 1;
  }
  std::array<double, kRegions> out{};
  for (int r = 0; r < kRegions; ++r) out[r] = count[r] > 0 ? std::sqrt(sum[r] / count[r] + kVarianceFloor) : 0.01;
  return out;
}

// The per-zone parameters of the three transfers.
struct Transfers {
  Mat2 statistical[kTonalZones];
  Mat2 covariance[kTonalZones];
  QuantileSet frameA[kTonalZones], frameB[kTonalZones], refA[kTonalZones], refB[kTonalZones];
};

enum Transfer { kStatistical = 0, kCovariance = 1, kHistogram = 2 };

// Predicted chroma of one frame sample under one transfer: the zone-weighted sum of
// the three zones' mapped chroma.
std::array<float, 2> predict(Transfer transfer, const RegionSample& s, const std::array<float, kTonalZones>& w,
                             const Transfers& t, const ZoneStats& frame, const ZoneStats& ref) {
  double pa = 0, pb = 0;
  for (int z = 0; z < kTonalZones; ++z) {
    double ma, mb;
    if (transfer == kHistogram) {
      ma = histogramMap(s.a, t.frameA[z], t.refA[z]);
      mb = histogramMap(s.b, t.frameB[z], t.refB[z]);
    } else {
      const Mat2& M = transfer == kStatistical ? t.statistical[z] : t.covariance[z];
      const double da = s.a - frame.zone[z].meanA, db = s.b - frame.zone[z].meanB;
      ma = M.m[0][0] * da + M.m[0][1] * db + ref.zone[z].meanA;
      mb = M.m[1][0] * da + M.m[1][1] * db + ref.zone[z].meanB;
    }
    pa += w[z] * ma;
    pb += w[z] * mb;
  }
  return {static_cast<float>(pa), static_cast<float>(pb)};
}

// Runs one transfer over the frame samples, stores each sample's proposed shift and
// returns the transfer's fit loss: the guard's corrections plus, per well-filled zone,
// how far the predicted chroma distribution lies from the reference's.
double scoreTransfer(Transfer transfer, const ImageSamples& frame, const ZoneStats& frameStats,
                     const ZoneStats& refStats, const Transfers& t, const QuantileSet* refChroma,
                     std::vector<std::array<float, 2>>& shifts) {
  const std::size_t n = frame.samples.size();
  std::vector<std::array<float, 2>> predicted(n);
  shifts.resize(n);
  double correction = 0;
  double W[kTonalZones] = {}, sumA[kTonalZones] = {}, sumB[kTonalZones] = {};
  std::vector<WeightedValue> chroma[kTonalZones];
  for (std::size_t i = 0; i < n; ++i) {
    const RegionSample& s = frame.samples[i];
    const std::array<float, kTonalZones>& w = frame.zones[i];
    const std::array<float, 2> p = predict(transfer, s, w, t, frameStats, refStats);
    predicted[i] = p;
    shifts[i] = {p[0] - s.a, p[1] - s.b};
    const std::array<float, 2> g = logicalGuard(s.L, s.a, s.b, p[0], p[1]);
    correction += std::hypot(g[0] - shifts[i][0], g[1] - shifts[i][1]);
    for (int z = 0; z < kTonalZones; ++z) {
      W[z] += w[z];
      sumA[z] += static_cast<double>(w[z]) * p[0];
      sumB[z] += static_cast<double>(w[z]) * p[1];
      if (w[z] > kZoneMember) chroma[z].emplace_back(std::hypot(p[0], p[1]), w[z]);
    }
  }
  double meanA[kTonalZones] = {}, meanB[kTonalZones] = {};
  for (int z = 0; z < kTonalZones; ++z)
    if (W[z] > 0) {
      meanA[z] = sumA[z] / W[z];
      meanB[z] = sumB[z] / W[z];
    }
  double aa[kTonalZones] = {}, ab[kTonalZones] = {}, bb[kTonalZones] = {};
  for (std::size_t i = 0; i < n; ++i) {
    for (int z = 0; z < kTonalZones; ++z) {
      const double w = frame.zones[i][z];
      const double da = predicted[i][0] - meanA[z], db = predicted[i][1] - meanB[z];
      aa[z] += w * da * da;
      ab[z] += w * da * db;
      bb[z] += w * db * db;
    }
  }

  const double N = static_cast<double>(n);
  double loss = (correction / N) * (correction / N);
  for (int z = 0; z < kTonalZones; ++z) {
    if (W[z] < kSparseZone * N) continue;
    const Sym2 cp{aa[z] / W[z] + kVarianceFloor, ab[z] / W[z], bb[z] / W[z] + kVarianceFloor};
    const Sym2 sp = sqrtm(cp), sr = sqrtm(covariance(refStats.zone[z]));
    const double e1 = (sp.p - sr.p) * (sp.p - sr.p) + 2 * (sp.q - sr.q) * (sp.q - sr.q) + (sp.r - sr.r) * (sp.r - sr.r);
    const double e2 = (meanA[z] - refStats.zone[z].meanA) * (meanA[z] - refStats.zone[z].meanA) +
                      (meanB[z] - refStats.zone[z].meanB) * (meanB[z] - refStats.zone[z].meanB);
    double e3 = 0;
    const QuantileSet predictedChroma = weightedQuantiles(chroma[z]);
    if (predictedChroma.valid && refChroma[z].valid) {
      for (int k = 0; k < 33; ++k) {
        const double d = static_cast<double>(predictedChroma.q[k]) - refChroma[z].q[k];
        e3 += d * d;
      }
      e3 /= 33;
    }
    loss += W[z] / N * (e1 + e2 + e3);
  }
  return loss;
}

}  // namespace

std::array<double, 3> transferWeights(double statisticalLoss, double covarianceLoss, double histogramLoss) {
  const double m = std::min({statisticalLoss, covarianceLoss, histogramLoss}) + kLossFloor;
  std::array<double, 3> w = {0.25 * m / (statisticalLoss + kLossFloor), 0.45 * m / (covarianceLoss + kLossFloor),
                             0.30 * m / (histogramLoss + kLossFloor)};
  double sum = w[0] + w[1] + w[2];
  for (double& v : w) v = std::max(v / sum, 0.1);
  sum = w[0] + w[1] + w[2];
  for (double& v : w) v /= sum;
  return w;
}

void fitLogical(const AnalysisImage& source, const AnalysisImage& reference, MatchMethod method, PerceptualMatch& match,
                std::string* note) {
  (void)method;  // Scene Match is the only method with this fit
  match.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);

  ImageSamples frame, ref;
  frame.samples = regionSamples(source, kRegionSampleBudget);
  ref.samples = regionSamples(reference, kRegionSampleBudget);
  // Too little to measure: the lattice stays zero, so the match changes no chroma.
  if (frame.samples.size() < kFewestRegionSamples || ref.samples.size() < kFewestRegionSamples) return;
  const std::size_t n = frame.samples.size();
  const double N = static_cast<double>(n);

  brightnessRange(frame.samples, frame.lo, frame.hi);
  brightnessRange(ref.samples, ref.lo, ref.hi);
  weighZones(frame);
  weighZones(ref);

  ZoneStats frameStats = zoneStatistics(frame);
  ZoneStats refStats = zoneStatistics(ref);
  borrowForSparseZones(frameStats, n);
  borrowForSparseZones(refStats, ref.samples.size());

  Transfers t;
  QuantileSet refChroma[kTonalZones];
  for (int z = 0; z < kTonalZones; ++z) {
    t.frameA[z] = channelQuantiles(frame, z, 0);
    t.frameB[z] = channelQuantiles(frame, z, 1);
    t.refA[z] = channelQuantiles(ref, z, 0);
    t.refB[z] = channelQuantiles(ref, z, 1);

    const ZoneMoments& fs = frameStats.zone[z];
    const ZoneMoments& rs = refStats.zone[z];
    t.statistical[z] = {{{std::min(std::max(std::sqrt(rs.covAA / fs.covAA), 0.5), 2.0), 0.0},
                         {0.0, std::min(std::max(std::sqrt(rs.covBB / fs.covBB), 0.5), 2.0)}}};

    // The linear map that takes the frame's covariance Cs to the reference's Cr:
    // Cs^(-1/2) (Cs^(1/2) Cr Cs^(1/2))^(1/2) Cs^(-1/2), its stretch kept within 0.5..2.
    const Sym2 cs = covariance(fs);
    const Mat2 A = toMat(sqrtm(cs)), B = toMat(invSqrtm(cs));
    const Sym2 M = toSym(multiply(multiply(A, toMat(covariance(rs))), A));
    const Sym2 T = toSym(multiply(multiply(B, toMat(sqrtm(M))), B));
    t.covariance[z] = toMat(matrixFunction(T, [](double l) { return std::min(std::max(l, 0.5), 2.0); }));

    std::vector<WeightedValue> pairs;
    for (std::size_t i = 0; i < ref.samples.size(); ++i) {
      const float w = ref.zones[i][z];
      if (w > kZoneMember) pairs.emplace_back(std::hypot(ref.samples[i].a, ref.samples[i].b), w);
    }
    refChroma[z] = weightedQuantiles(pairs);
  }

  std::vector<std::array<float, 2>> shifts[3];
  double losses[3];
  for (int k = 0; k < 3; ++k)
    losses[k] = scoreTransfer(static_cast<Transfer>(k), frame, frameStats, refStats, t, refChroma, shifts[k]);
  const std::array<double, 3> weights = transferWeights(losses[0], losses[1], losses[2]);

  // Regions: each frame region's target chroma is its partners' chroma, its spread
  // scale the partners' spread over its own, and its confidence falls with how unlike
  // its partners it sits in lightness rank and height.
  const std::vector<Region> frameRegions = findRegions(frame.samples);
  const std::vector<Region> refRegions = findRegions(ref.samples);
  const RegionPairing pairing = pairRegions(frameRegions, refRegions, frame.lo, frame.hi, ref.lo, ref.hi, 1.0 / 3.0);
  const std::array<double, kRegions> sigma = regionSpread(frame.samples, frameRegions);
  const std::array<double, kRegions> rho = regionSpread(ref.samples, refRegions);
  double tauA[kRegions], tauB[kRegions], scale[kRegions], confidence[kRegions];
  for (int i = 0; i < kRegions; ++i) {
    double ta = 0, tb = 0, spread = 0;
    for (int j = 0; j < kRegions; ++j) {
      ta += pairing.weights[i][j] * refRegions[j].a;
      tb += pairing.weights[i][j] * refRegions[j].b;
      spread += pairing.weights[i][j] * rho[j];
    }
    tauA[i] = ta;
    tauB[i] = tb;
    scale[i] = std::min(std::max(spread / sigma[i], 0.6), 1.6);
    confidence[i] = 1 / (1 + 0.5 * pairing.structure[i]);
  }

  // Each sample's shift: the weighted transfers, blended toward the regional pull by
  // how surely the sample's regions are paired, then guarded.
  std::vector<std::array<float, 3>> points(n);
  std::vector<std::array<float, 2>> values(n);
  double regionalTotal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const RegionSample& s = frame.samples[i];
    double da = 0, db = 0;
    for (int k = 0; k < 3; ++k) {
      da += weights[k] * shifts[k][i][0];
      db += weights[k] * shifts[k][i][1];
    }
    double membership[kRegions];
    regionMembership(s, frameRegions, membership);
    double share = 0, ra = 0, rb = 0;
    for (int j = 0; j < kRegions; ++j) {
      share += membership[j] * confidence[j];
      ra += membership[j] * (tauA[j] + scale[j] * (s.a - frameRegions[j].a) - s.a);
      rb += membership[j] * (tauB[j] + scale[j] * (s.b - frameRegions[j].b) - s.b);
    }
    share *= 0.85;
    da = (1 - share) * da + share * ra;
    db = (1 - share) * db + share * rb;
    regionalTotal += share;
    points[i] = {s.L, s.a, s.b};
    values[i] = logicalGuard(s.L, s.a, s.b, s.a + static_cast<float>(da), s.b + static_cast<float>(db));
  }

  regressField(points, values, match.abLattice);

  // The regression can reach past what the guard allowed any sample; bound the stored
  // shifts again at the node colours.
  for (int k = 0; k < 9; ++k)
    for (int j = 0; j < 9; ++j)
      for (int i = 0; i < 9; ++i) {
        const float rgb[3] = {i / 8.0f, j / 8.0f, k / 8.0f};
        const std::array<float, 3> c = lab(rgb);
        float* o = match.abLattice.data() + 2 * (i + 9 * j + 81 * k);
        const std::array<float, 2> g = logicalGuard(c[0], c[1], c[2], c[1] + o[0], c[2] + o[1]);
        o[0] = g[0];
        o[1] = g[1];
      }

  if (note) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(0) << "statistical " << 100 * weights[0] << "% / covariance "
         << 100 * weights[1] << "% / histogram " << 100 * weights[2] << "%, regional " << 100 * (regionalTotal / N)
         << "%";
    *note = text.str();
  }
}

void fitSceneMethod(const FitInputs& in, PerceptualMatch& match, std::string* note) {
  fitLogical(in.shot, in.reference, MatchMethod::Scene, match, note);
}

}  // namespace mv
