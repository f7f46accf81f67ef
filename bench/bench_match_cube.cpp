// Time to sample a fresh 33 x 33 x 33 match cube from the perceptual match model on one
// core, as the parameter-block builder does whenever the adjusted model changes.
#include "core/perceptual_match.h"
#include "pipeline/builder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

mv::PerceptualMatch fittedModel(bool lattice) {
  mv::PerceptualMatch m;
  const float src[9] = {0.03f, 0.16f, 0.27f, 0.38f, 0.5f, 0.61f, 0.72f, 0.84f, 0.98f};
  const float dst[9] = {0.03f, 0.12f, 0.22f, 0.35f, 0.47f, 0.6f, 0.74f, 0.88f, 0.98f};
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = src[i];
    m.dstL[i] = dst[i];
    m.refL[i] = dst[i] + 0.01f;
  }
  m.shadowAB[0] = 0.012f;
  m.midAB[1] = -0.01f;
  m.highlightAB[0] = -0.008f;
  m.midChroma = 1.15f;
  m.refAB[0] = 0.02f;
  m.refAB[1] = 0.015f;
  if (lattice) {
    m.abLattice.resize(mv::PerceptualMatch::kLatticeFloats);
    for (std::size_t n = 0; n < m.abLattice.size(); ++n)
      m.abLattice[n] = 0.03f * std::sin(0.11f * static_cast<float>(n));
  }
  // The builder's adjustments, with the match controls away from their neutral values.
  mv::PerceptualMatch adjusted = m.withLuminance(0.8f).withDepth(0.3f);
  adjusted.cdepth = 0.5f;
  return adjusted.withRecover(0.2f);
}

void BM_MatchCube(benchmark::State& state) {
  const mv::PerceptualMatch m = fittedModel(state.range(0) != 0);
  std::vector<float> cube;
  for (auto _ : state) {
    mv::sampleCube(m, cube);
    benchmark::DoNotOptimize(cube.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MatchCube)->Arg(0)->Arg(1)->ArgName("lattice")->Unit(benchmark::kMillisecond);

void BM_PaletteCube(benchmark::State& state) {
  const float colours[9] = {0.25f, 0.3f, 0.45f, 0.5f, 0.48f, 0.42f, 0.95f, 0.85f, 0.7f};
  const mv::PerceptualMatch m = mv::PerceptualMatch::palette(colours);
  std::vector<float> cube;
  for (auto _ : state) {
    mv::sampleCube(m, cube);
    benchmark::DoNotOptimize(cube.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PaletteCube)->Unit(benchmark::kMillisecond);

// Serialising the adjusted model is the builder's cache key on every build.
void BM_SerializeLattice(benchmark::State& state) {
  const mv::PerceptualMatch m = fittedModel(true);
  for (auto _ : state) benchmark::DoNotOptimize(m.serialize());
}
BENCHMARK(BM_SerializeLattice)->Unit(benchmark::kMicrosecond);

// Every render parses the stored profile.
void BM_ParseLattice(benchmark::State& state) {
  const std::string text = fittedModel(true).serialize();
  mv::PerceptualMatch m;
  for (auto _ : state) benchmark::DoNotOptimize(mv::PerceptualMatch::parse(text, m));
}
BENCHMARK(BM_ParseLattice)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
