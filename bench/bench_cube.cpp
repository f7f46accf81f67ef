// Time to read a 65-point creative LUT (823875 floats) from a .cube file, the
// largest file the effect imports. Target: under 100 ms on one core (median
// of the repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cube.h"

namespace {

// A file in the shape LUT tools write: a header, then one row per lattice point,
// six decimals, red fastest.
std::string lutText() {
  const int n = 65;
  std::string text = "TITLE \"bench 65\"\nLUT_3D_SIZE 65\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n";
  char row[96];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const double x = r / 64.0, y = g / 64.0, z = b / 64.0;
        std::snprintf(row, sizeof row, "%.6f %.6f %.6f\n", 0.9 * x + 0.1 * y * z, y * y, 1.0 - 0.8 * z);
        text += row;
      }
  return text;
}

struct LutFile {
  LutFile() {
    char tmpl[] = "/tmp/mv_bench_cube_XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    path = dir + "/creative65.cube";
    text = lutText();
    std::ofstream(path, std::ios::binary) << text;
  }
  ~LutFile() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir, path, text;
};

LutFile& file() {
  static LutFile f;
  return f;
}

void BM_ReadCube65File(benchmark::State& state) {
  const std::string& path = file().path;
  for (auto _ : state) {
    mv::ViewLUT lut;
    std::string error;
    if (!mv::parseCube(path, lut, error, false) || lut.data.size() != 823875) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(lut.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file().text.size()));
}
BENCHMARK(BM_ReadCube65File)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The same text from memory: the parsing alone, without the file system.
void BM_ParseCube65Text(benchmark::State& state) {
  const std::string& text = file().text;
  for (auto _ : state) {
    mv::ViewLUT lut;
    std::string error;
    if (!mv::parseCubeText(text, "bench", lut, error, false)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(lut.data.data());
  }
}
BENCHMARK(BM_ParseCube65Text)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
