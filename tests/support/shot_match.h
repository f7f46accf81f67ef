// A match profile shaped as Shot Match fits them: the tone curve's end knots outside
// 0..1 (no displayed colour meets its fades or its window's edges) and a full chroma
// lattice that changes smoothly from node to node.
#ifndef MV_TESTS_SHOT_MATCH_H
#define MV_TESTS_SHOT_MATCH_H

#include <cmath>

#include "core/perceptual_match.h"

namespace mvtest {

inline mv::PerceptualMatch shotShapedMatch() {
  mv::PerceptualMatch m;
  const float src[9] = {-0.25f, 0.08f, 0.22f, 0.38f, 0.5f, 0.63f, 0.77f, 0.92f, 1.25f};
  const float dst[9] = {-0.33f, 0.05f, 0.21f, 0.4f, 0.54f, 0.68f, 0.82f, 0.95f, 1.3f};
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = src[i];
    m.dstL[i] = dst[i];
  }
  m.abLattice.resize(mv::PerceptualMatch::kLatticeFloats);
  for (int node = 0; node < 729; ++node) {
    const float r = (node % 9) / 8.0f, g = (node / 9 % 9) / 8.0f, b = (node / 81) / 8.0f;
    m.abLattice[node * 2] = 0.03f * std::sin(3 * r - 2 * b) + 0.01f;
    m.abLattice[node * 2 + 1] = 0.04f * (g - 0.5f) * (1 - b) - 0.02f;
  }
  return m;
}

}  // namespace mvtest

#endif
