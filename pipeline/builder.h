// Turns a settings snapshot and a frame size into the parameter block the
// per-pixel pipeline reads.
#ifndef MV_BUILDER_H
#define MV_BUILDER_H

#include <string>
#include <vector>

#include "core/settings.h"

namespace mv {

// The sampled match and palette cubes of one instance or export, keyed by the text
// of the model they were sampled from, so they are sampled again only on change. The
// match cube's model is also kept as it is, so a frame compares values instead of
// writing the model out as text.
struct CubeCache {
  std::string matchKey;
  PerceptualMatch matchModel;
  std::string paletteKey;
  std::vector<float> matchCube;
  std::vector<float> paletteCube;
};

// Samples a display-referred model on the 33-point lattice, red fastest (cube is
// replaced entirely).
void sampleCube(const PerceptualMatch& model, std::vector<float>& cube);

// Fills block (replaced entirely). The caller keeps other threads away from cache.
void buildParams(const Settings& settings, int width, int height, CubeCache& cache, std::vector<float>& block);

}  // namespace mv

#endif
