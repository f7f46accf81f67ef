// Frame throughput: a 1920 x 1080 RGBA float frame through the real plug-in bundle
// in our host, beside the pixel core called directly and a plain copy of the frame.
// Each benchmark reports megapixels per second ("MP/s").
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pipeline/builder.h"
#include "pipeline/mv_kernel.h"
#include "runner.h"

namespace {

constexpr int kW = 1920, kH = 1080;
const OfxRectI kFrame{0, 0, kW, kH};

void fillFrame(mvrun::Image& img) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      float* p = img.pixel(x, y);
      p[0] = float(x) / kW;
      p[1] = float(y) / kH;
      p[2] = float((x + y) % 256) / 255.0f;
      p[3] = 1.0f;
    }
}

void setRate(benchmark::State& state) {
  state.counters["MP/s"] =
      benchmark::Counter(double(state.iterations()) * kW * kH / 1e6, benchmark::Counter::kIsRate);
}

struct Host {
  mvrun::Plugin plugin;
  std::unique_ptr<mvrun::Instance> fx = plugin.createInstance();
  mvrun::Image src{kFrame}, dst{kFrame};
  Host() {
    fillFrame(src);
    fx->setImage("Source", &src);
    fx->setImage("Output", &dst);
  }
};

Host& host() {
  static Host h;
  return h;
}

void BM_RenderDefault(benchmark::State& state) {
  Host& h = host();
  mvrun::Plugin::setNumCPUs(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    if (h.fx->render(mvrun::RenderArgs::full(kFrame)) != kOfxStatOK) state.SkipWithError("render failed");
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_RenderDefault)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pixels through the pipeline with no host, images or bands around it.
void BM_PixelCoreDirect(benchmark::State& state) {
  Host& h = host();
  mv::Settings s;
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, kW, kH, cache, block);
  const float* P = block.data();
  for (auto _ : state) {
    for (int y = 0; y < kH; ++y) {
      const float* sp = h.src.pixel(0, y);
      float* dp = h.dst.pixel(0, y);
      const float fy = float(kH - 1 - y);
      for (int x = 0; x < kW; ++x, sp += 4, dp += 4) {
        const MVV3 r = mv_pixel(P, mv_v3(sp[0], sp[1], sp[2]), float(x), fy);
        dp[0] = r.x;
        dp[1] = r.y;
        dp[2] = r.z;
        dp[3] = sp[3];
      }
    }
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_PixelCoreDirect)->Unit(benchmark::kMillisecond);

void BM_FrameCopy(benchmark::State& state) {
  Host& h = host();
  for (auto _ : state) {
    std::memcpy(h.dst.data(), h.src.data(), size_t(kW) * kH * 16);
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
