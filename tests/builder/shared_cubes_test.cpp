// The sampled cubes owners of one look share through the process's cube cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/mv_kernel.h"
#include "core/perceptual_match.h"
#include "host/presets.h"
#include "pipeline/builder.h"

namespace {

// A match with a lift of mids of `lift`, one look per value.
mv::Settings matchSettings(float lift) {
  mv::Settings s;
  s.hasMatch = true;
  for (int i = 0; i < 9; ++i) {
    s.match.srcL[i] = 0.1f + 0.1f * i;
    s.match.dstL[i] = s.match.srcL[i] + (i > 0 && i < 8 ? lift : 0.0f);
  }
  s.match.midAB[0] = 0.02f;
  s.paletteOn = true;
  std::copy(mv::kPalettes[0].shadows, mv::kPalettes[0].shadows + 3, s.paletteShadows);
  return s;
}

std::vector<float> cubeOf(const mv::SharedCube& c) { return std::vector<float>(c.data(), c.data() + c.size()); }

// Two owners of one look read one copy of each cube, and what one of them writes
// into its cube reaches neither the other owner nor the next owner of the look.
TEST(SharedCubes, OwnersOfOneLookReadOneCopyAndWritesStayWithTheWriter) {
  const mv::Settings s = matchSettings(0.04f);
  mv::CubeCache a, b;
  std::vector<float> block;
  mv::buildParams(s, 16, 8, a, block);
  mv::buildParams(s, 16, 8, b, block);
  ASSERT_EQ(a.matchCube.size(), size_t(MV_CUBE_FLOATS));
  EXPECT_EQ(a.matchCube.floats(), b.matchCube.floats());
  EXPECT_EQ(a.paletteCube.floats(), b.paletteCube.floats());

  const std::vector<float> sampled = cubeOf(a.matchCube);
  a.matchCube[5] = -3.0f;
  EXPECT_NE(a.matchCube.floats(), b.matchCube.floats());
  EXPECT_EQ(cubeOf(b.matchCube), sampled);
  mv::CubeCache c;
  mv::buildParams(s, 16, 8, c, block);
  EXPECT_EQ(cubeOf(c.matchCube), sampled);
  EXPECT_EQ(block[MV_MATCH_CUBE + 5], sampled[5]);
}

// The process keeps the most recent kSharedCubesPerKind looks no owner holds; an
// older one, and any after a release, is sampled again, to the same values.
TEST(SharedCubes, TheProcessKeepsABoundedNumberOfLooks) {
  mv::releaseSharedCubes();
  std::vector<float> block;
  mv::CubeCache first;
  mv::buildParams(matchSettings(0.01f), 16, 8, first, block);
  const auto firstCube = first.matchCube.floats();
  const std::vector<float> sampled = cubeOf(first.matchCube);
  first = mv::CubeCache();

  const auto again = [&] {
    mv::CubeCache c;
    mv::buildParams(matchSettings(0.01f), 16, 8, c, block);
    EXPECT_EQ(cubeOf(c.matchCube), sampled);
    return c.matchCube.floats();
  };
  EXPECT_EQ(again(), firstCube) << "kept while fewer looks came after it";

  const auto laterLooks = [&](int count, float from) {
    for (int look = 1; look <= count; ++look) {
      mv::CubeCache other;
      mv::buildParams(matchSettings(from + 0.002f * look), 16, 8, other, block);
    }
  };
  laterLooks(mv::kSharedCubesPerKind - 1, 0.01f);
  EXPECT_EQ(again(), firstCube) << "kept with one look fewer than the bound after it";
  laterLooks(mv::kSharedCubesPerKind, 0.05f);
  const auto resampled = again();
  EXPECT_NE(resampled, firstCube) << "let go once as many looks as the bound came after it";

  mv::releaseSharedCubes();
  EXPECT_NE(again(), resampled) << "let go on a release";
}

// Looks that differ only in one value of the match's chroma lattice are two looks: each
// gets its own cube, sampled from its own lattice.
TEST(SharedCubes, LooksDifferingInOneLatticeValueGetTheirOwnCubes) {
  mv::Settings s = matchSettings(0.0f);
  s.match.abLattice.assign(mv::PerceptualMatch::kLatticeFloats, 0.0f);
  mv::Settings t = s;
  const int node = 4 + 9 * 4 + 81 * 4;  // the lattice's middle node
  t.match.abLattice[node * 2] = 0.05f;
  std::vector<float> block;
  mv::CubeCache a, b;
  mv::buildParams(s, 16, 8, a, block);
  mv::buildParams(t, 16, 8, b, block);
  EXPECT_NE(a.matchCube.floats(), b.matchCube.floats());
  EXPECT_NE(cubeOf(a.matchCube), cubeOf(b.matchCube));
  mv::CubeCache c;
  mv::buildParams(s, 16, 8, c, block);
  EXPECT_EQ(cubeOf(c.matchCube), cubeOf(a.matchCube));
}

}  // namespace
