// Turns a settings snapshot and a frame size into the parameter block the
// per-pixel pipeline reads.
#ifndef MV_BUILDER_H
#define MV_BUILDER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"

namespace mv {

// A sampled 33-point cube (MV_CUBE_FLOATS floats, red fastest), shared with every
// other owner of the same look through the process's cube cache. Reading never
// copies; the writing calls (the non-const subscript, resize) first give this owner
// a copy of its own, so no other owner ever sees the change.
class SharedCube {
 public:
  SharedCube() = default;
  explicit SharedCube(std::shared_ptr<std::vector<float>> floats) : floats_(std::move(floats)) {}

  std::size_t size() const { return floats_ ? floats_->size() : 0; }
  bool empty() const { return size() == 0; }
  const float* data() const { return floats_ ? floats_->data() : nullptr; }
  float operator[](std::size_t i) const { return (*floats_)[i]; }
  float& operator[](std::size_t i) { return own()[i]; }
  void resize(std::size_t n) { own().resize(n); }
  void clear() { floats_.reset(); }
  // The shared floats themselves (null when empty).
  std::shared_ptr<const std::vector<float>> floats() const { return floats_; }

 private:
  std::vector<float>& own();
  // Never written while another owner holds it (own() copies first).
  std::shared_ptr<std::vector<float>> floats_;
};

// The sampled match and palette cubes of one instance or export, keyed by the text
// of the model they were sampled from, so they are sampled again only on change. The
// match cube's model is also kept as it is, so a frame compares values instead of
// writing the model out as text. The cubes themselves are the process's: owners of
// the same look hold one copy.
struct CubeCache {
  std::string matchKey;
  PerceptualMatch matchModel;
  std::string paletteKey;
  SharedCube matchCube;
  SharedCube paletteCube;
};

// How many match cubes, and separately how many palette cubes, the process keeps
// for looks no owner holds any more (about 431 KB each): the most recently used.
constexpr int kSharedCubesPerKind = 8;

// Lets go of the process's cubes; those an owner still holds stay with it.
void releaseSharedCubes();

// Samples a display-referred model on the 33-point lattice, red fastest (cube is
// replaced entirely).
void sampleCube(const PerceptualMatch& model, std::vector<float>& cube);

// Fills block (replaced entirely). The caller keeps other threads away from cache.
void buildParams(const Settings& settings, int width, int height, CubeCache& cache, std::vector<float>& block);

}  // namespace mv

#endif
