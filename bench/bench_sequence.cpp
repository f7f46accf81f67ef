// mv-run's sequence loop on 1920 x 1080 float EXR frames at the default grade: the
// whole run (read, render, write, overlapped) beside the render alone on the same
// frames already in memory. Reports frames per second for both and their ratio. The
// frames are generated into a temporary folder, removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "image_io.h"
#include "runner.h"
#include "sequence.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 8;
const OfxRectI kFrame{0, 0, kW, kH};

struct Footage {
  TempDir dir;
  mvrun::Image frame{kFrame};
  Footage() {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        float* p = frame.pixel(x, y);
        p[0] = float(x) / kW;
        p[1] = float(y) / kH;
        p[2] = float((x + y) % 256) / 255.0f;
        p[3] = 1.0f;
      }
    for (int f = 0; f < kFrames; ++f) mvrun::writeImage(input(f), frame);
  }
  std::string input(long f) const { return dir.file("in." + std::to_string(f) + ".exr"); }
  std::string output(long f) const { return dir.file("out." + std::to_string(f) + ".exr"); }
};

// The render alone: the frame in memory bound and rendered at each frame's time, as
// the sequence loop does it.
double renderAloneFps(mvrun::Instance& fx, const mvrun::Image& frame) {
  mvrun::Image src = frame, dst(kFrame);
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < kFrames; ++f) {
    fx.setImage("Source", &src);
    fx.setImage("Output", &dst);
    if (fx.render(mvrun::RenderArgs::full(kFrame, f)) != kOfxStatOK) return 0;
  }
  return kFrames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SequenceRun(benchmark::State& state) {
  Footage footage;
  mvrun::Plugin plugin;
  auto fx = plugin.createInstance();
  double run = 0, alone = 0;
  for (auto _ : state) {
    alone += renderAloneFps(*fx, footage.frame);
    const mvrun::SequenceResult r = mvrun::renderSequence(
        *fx, kFrames,
        [&](size_t i) {
          mvrun::FrameJob j;
          j.number = long(i);
          j.time = double(i);
          j.input = footage.input(j.number);
          j.output = footage.output(j.number);
          return j;
        },
        mvrun::SequenceOptions());
    if (r.written != kFrames) state.SkipWithError("the run did not write every frame");
    run += kFrames / r.seconds;
  }
  const double n = double(state.iterations());
  state.counters["render_fps"] = alone / n;
  state.counters["run_fps"] = run / n;
  state.counters["run/render"] = run / alone;
}
BENCHMARK(BM_SequenceRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
