// Region analysis for the lattice match fits: Oklab samples of an analysis image, six
// colour regions found by k-means, the soft pairing of two images' regions ("ground to
// ground, sky to sky"), a sample's membership of the regions, and the regression of
// per-sample chroma shifts onto the 9 x 9 x 9 chroma lattice of a match.
#ifndef MV_REGION_ANALYSIS_H
#define MV_REGION_ANALYSIS_H

#include <array>
#include <cstddef>
#include <vector>

#include "core/analysis_image.h"

namespace mv {

// The sample budget every fit passes to regionSamples, and the fewest samples an image
// must give for a fit to act on it.
constexpr std::size_t kRegionSampleBudget = 12000;
constexpr std::size_t kFewestRegionSamples = 64;

// One sample: Oklab L, a, b of a pixel and its row's place from the top (0) to the
// bottom (1) of the picture.
struct RegionSample {
  float L, a, b, y;
};

// One colour region: the fraction of all samples in it (0 when it ended empty) and the
// means of its samples.
struct Region {
  double weight, L, a, b, y;
};

// Soft pairing of six source regions with six reference regions: row i of weights
// sums to 1; cost is each source region's lowest pairing cost (1e30 when none could
// be paired); structure the pairing-weighted lightness-rank and vertical terms.
struct RegionPairing {
  double weights[6][6];
  double cost[6];
  double structure[6];
};

// Every stride-th pixel (stride = max(1, pixels / maxSamples)) with finite channels,
// in storage order.
std::vector<RegionSample> regionSamples(const AnalysisImage& image, std::size_t maxSamples);

// Six regions by k-means (seeds at the centres of six equal lightness slices, 20
// iterations), in seed order.
std::vector<Region> findRegions(const std::vector<RegionSample>& samples);

// The 0.5 % and 99.5 % lightness of the samples, hi at least lo + 0.04.
void brightnessRange(const std::vector<RegionSample>& samples, float& lo, float& hi);

RegionPairing pairRegions(const std::vector<Region>& source, const std::vector<Region>& reference, float srcLo,
                          float srcHi, float refLo, float refHi, double chromaWeight);

// Soft membership of a sample in the six regions (empty regions get 0); sums to 1.
void regionMembership(const RegionSample& sample, const std::vector<Region>& regions, double* membership);

// Regresses values (da, db) at Oklab points onto the 1458-float chroma lattice (out is
// replaced): a narrow Oklab kernel shrunk toward a wide lightness-only one. The nodes
// are shared among threads (0: one per core); the lattice is the same to the bit
// whatever the number.
void regressField(const std::vector<std::array<float, 3>>& points, const std::vector<std::array<float, 2>>& values,
                  std::vector<float>& out, unsigned threads = 0);

}  // namespace mv

#endif
