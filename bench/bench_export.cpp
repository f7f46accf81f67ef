// LUT export of the busy grade (camera log in, match, creative LUT, grade, palette,
// stock look): from the Export LUT button to the file through the real bundle in our
// host, at 65 and 33 points, and its steps on their own: the lattice evaluation,
// the text formatting and the file replacement. On a CPU path the lattice renders on
// every core while the calling thread writes the file, so the wall time (the Time
// column) is what the user waits for; the CPU column is the calling thread's alone.
// For steady figures run
//   build/bench/bench_export --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
// and take the medians.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/busy_grade.h"
#include "lut/lut_export.h"
#include "runner.h"
#include "tests/support/temp_dir.h"

namespace {

struct Host {
  TempDir dir;
  std::string destination = dir.file("busy export.cube");
  mvrun::Plugin plugin;
  std::unique_ptr<mvrun::Instance> fx;
  mvrun::Image src{{0, 0, 64, 36}}, dst{{0, 0, 64, 36}};
  Host() {
    // The save dialog stands in as a script that answers with the destination.
    const std::string chooser = dir.file("chooser.sh");
    std::ofstream(chooser) << "#!/bin/sh\nprintf '%s\\n' '" << destination << "'\n";
    chmod(chooser.c_str(), 0755);
    setenv("MV_FILE_CHOOSER", chooser.c_str(), 1);
    mvrun::Plugin::setNumCPUs(1);
    fx = plugin.createInstance();
    mvbench::setBusyGrade(*fx);
    // The look has been on screen before the button is pressed, as in a session:
    // one render samples the instance's match and palette cubes.
    fx->setImage("Source", &src);
    fx->setImage("Output", &dst);
    fx->render(mvrun::RenderArgs::full(dst.bounds()));
  }
};

Host& host() {
  static Host h;
  return h;
}

// The button: snapshot, dialog, block (the instance's cubes copied), lattice, text,
// file on the disk.
void BM_ExportButton(benchmark::State& state) {
  Host& h = host();
  h.fx->setChoice("exportSize", state.range(0) == 65 ? 1 : 0);
  for (auto _ : state) {
    h.plugin.clearMessages();
    h.fx->pressButton("exportLUT");
    const auto messages = h.plugin.messages();
    if (messages.size() != 1 || messages[0].type != kOfxMessageMessage) {
      state.SkipWithError("the export failed");
      break;
    }
  }
}
BENCHMARK(BM_ExportButton)->Arg(65)->Arg(33)->ArgName("points")->Unit(benchmark::kMillisecond);

// mv::exportCube on the busy snapshot, with no cubes to start from: what the button
// costs when the look has never been rendered (the match and palette cubes are
// sampled in the export).
void BM_ExportCube(benchmark::State& state) {
  Host& h = host();
  const mv::Settings s = mvbench::busySettings();
  std::string error;
  for (auto _ : state)
    if (!mv::exportCube(s, mv::LUTExport::FullPipeline, h.destination, error, static_cast<int>(state.range(0)))) {
      state.SkipWithError(error.c_str());
      break;
    }
}
BENCHMARK(BM_ExportCube)->Arg(65)->Arg(33)->ArgName("points")->Unit(benchmark::kMillisecond);

// The lattice's evaluator: the scalar kernel in place (path 0), or the fastest CPU
// path, as the button uses it (path 1).
mv::RowRenderer latticePath(benchmark::State& state) {
  if (state.range(1) == 0) {
    state.SetLabel("scalar kernel");
    return nullptr;
  }
  state.SetLabel(mv::cpuPaths().front().name);
  return mv::cpuPaths().front().render;
}

// The same with the cubes already sampled, as the button has them from the renders.
void BM_ExportCubeWarm(benchmark::State& state) {
  Host& h = host();
  const mv::Settings s = mvbench::busySettings();
  mv::CubeCache cubes;
  std::vector<float> block;
  mv::buildParams(s, 64, 36, cubes, block);
  const mv::RowRenderer render = latticePath(state);
  std::string error;
  for (auto _ : state)
    if (!mv::exportCube(s, mv::LUTExport::FullPipeline, h.destination, error, static_cast<int>(state.range(0)), cubes,
                        render)) {
      state.SkipWithError(error.c_str());
      break;
    }
}
BENCHMARK(BM_ExportCubeWarm)
    ->ArgsProduct({{65, 33}, {1, 0}})
    ->ArgNames({"points", "path"})
    ->Unit(benchmark::kMillisecond);

// The block and the pipeline over the lattice, the cubes already sampled.
void BM_EvaluateLattice(benchmark::State& state) {
  const mv::Settings s = mvbench::busySettings();
  mv::CubeCache cubes;
  std::vector<float> block, values;
  mv::buildParams(s, 64, 36, cubes, block);
  const mv::RowRenderer render = latticePath(state);
  for (auto _ : state) {
    mv::evaluateLattice(s, mv::LUTExport::FullPipeline, static_cast<int>(state.range(0)), values, cubes, render);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_EvaluateLattice)
    ->ArgsProduct({{65, 33}, {1, 0}})
    ->ArgNames({"points", "path"})
    ->Unit(benchmark::kMillisecond);

// The header and the data lines as text.
void BM_FormatText(benchmark::State& state) {
  const mv::Settings s = mvbench::busySettings();
  const int n = static_cast<int>(state.range(0));
  std::vector<float> values;
  mv::evaluateLattice(s, mv::LUTExport::FullPipeline, n, values);
  for (auto _ : state) {
    std::string text = mv::cubeHeader(s, mv::LUTExport::FullPipeline, n);
    mv::appendCubeLines(values.data(), values.size(), text);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FormatText)->Arg(65)->Arg(33)->ArgName("points")->Unit(benchmark::kMillisecond);

// The finished text into the file: temporary file, flush to the disk, rename.
void BM_ReplaceFile(benchmark::State& state) {
  Host& h = host();
  const mv::Settings s = mvbench::busySettings();
  const int n = static_cast<int>(state.range(0));
  std::vector<float> values;
  mv::evaluateLattice(s, mv::LUTExport::FullPipeline, n, values);
  std::string text = mv::cubeHeader(s, mv::LUTExport::FullPipeline, n);
  mv::appendCubeLines(values.data(), values.size(), text);
  std::string error;
  for (auto _ : state)
    if (!mv::writeFileReplacing(h.destination, text, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReplaceFile)->Arg(65)->Arg(33)->ArgName("points")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
