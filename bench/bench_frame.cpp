// Frame throughput: a 1920 x 1080 RGBA float frame through the real plug-in bundle
// in our host, with the default controls and with a busy grade that switches every
// stage on, beside the pixel core called directly and a plain copy of the frame. Each
// frame benchmark reports megapixels per second ("MP/s"). Two more measure the
// per-frame parameter-block build with its cubes cached, and a build that has to
// sample a fresh match cube.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lut/creative_lut.h"
#include "match/perceptual_match.h"
#include "pipeline/builder.h"
#include "pipeline/camera.h"
#include "pipeline/mv_kernel.h"
#include "pipeline/presets.h"
#include "runner.h"
#include "tests/support/busy_grade.h"

namespace {

using mvbench::busySettings;
using mvbench::setBusyGrade;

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
  std::unique_ptr<mvrun::Instance> busy = plugin.createInstance();
  mvrun::Image src{kFrame}, dst{kFrame};
  Host() {
    fillFrame(src);
    for (mvrun::Instance* i : {fx.get(), busy.get()}) {
      i->setImage("Source", &src);
      i->setImage("Output", &dst);
    }
    setBusyGrade(*busy);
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

// Every stage on; the first frame samples the match and palette cubes, the timed
// frames reuse them as playback does.
void BM_RenderBusy(benchmark::State& state) {
  Host& h = host();
  mvrun::Plugin::setNumCPUs(static_cast<unsigned>(state.range(0)));
  if (h.busy->render(mvrun::RenderArgs::full(kFrame)) != kOfxStatOK) state.SkipWithError("render failed");
  for (auto _ : state) {
    if (h.busy->render(mvrun::RenderArgs::full(kFrame)) != kOfxStatOK) state.SkipWithError("render failed");
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_RenderBusy)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// The builder as a busy frame during playback: both cubes cached, the block zeroed
// and refilled, the creative LUT copied.
void BM_BuildParamsCached(benchmark::State& state) {
  const mv::Settings s = busySettings();
  if (!s.creativeLUT) state.SkipWithError("the benchmark's LUT did not load");
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, kW, kH, cache, block);
  for (auto _ : state) {
    mv::buildParams(s, kW, kH, cache, block);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildParamsCached)->Unit(benchmark::kMillisecond);

// A build whose match cube must be sampled afresh (a changed match control), on one
// core; the palette cube stays cached.
void BM_BuildParamsFreshMatchCube(benchmark::State& state) {
  const mv::Settings s = busySettings();
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, kW, kH, cache, block);
  for (auto _ : state) {
    cache.matchKey = "a key no model has";
    mv::buildParams(s, kW, kH, cache, block);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildParamsFreshMatchCube)->Unit(benchmark::kMillisecond);

// The pipeline over the frame with no host, images or bands around it.
void runCore(Host& h, const float* P) {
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
}

// The default controls' pixels straight through the pipeline.
void BM_PixelCoreDirect(benchmark::State& state) {
  Host& h = host();
  mv::Settings s;
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, kW, kH, cache, block);
  for (auto _ : state) {
    runCore(h, block.data());
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_PixelCoreDirect)->Unit(benchmark::kMillisecond);

// What each stage of the busy grade costs: the busy block straight through the
// pipeline, whole and with one stage switched off. "ns/px" beside the whole grade's
// figure is the stage's share.
struct StageSwitch {
  const char* name;
  int indices[2];  // block entries set to 0 to switch the stage off; -1 for none
};
const StageSwitch kStageSwitches[] = {
    {"none", {-1, -1}},
    {"whiteBalance", {MV_P_KELVIN_ON, -1}},
    {"refine", {MV_P_REFINE_ON, -1}},
    {"toneResponse", {MV_P_SHOULDER, MV_P_TOE}},
    {"match", {MV_P_MATCH_ON, -1}},
    {"creativeLUT", {MV_P_CLUT_ON, -1}},
    {"grade", {MV_P_GRADE_ON, -1}},
    {"palette", {MV_P_PALETTE_ON, -1}},
    {"stockLook", {MV_P_STOCK_ON, -1}},
    {"gate", {MV_P_TEX_ASPECT, -1}},
    {"texture", {MV_P_TEX_ON, -1}},
    {"rec709Output", {MV_P_OUT_709, -1}},
};

void BM_BusyCoreWithout(benchmark::State& state) {
  const StageSwitch& off = kStageSwitches[state.range(0)];
  state.SetLabel(off.name);
  Host& h = host();
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(busySettings(), kW, kH, cache, block);
  for (int i : off.indices)
    if (i >= 0) block[i] = 0.0f;
  for (auto _ : state) {
    runCore(h, block.data());
    benchmark::ClobberMemory();
  }
  setRate(state);
  state.counters["ns/px"] =
      benchmark::Counter(double(state.iterations()) * kW * kH / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BusyCoreWithout)
    ->DenseRange(0, int(sizeof(kStageSwitches) / sizeof(kStageSwitches[0])) - 1)
    ->ArgName("stage")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

// ---- the OpenCL path ---------------------------------------------------------------------
// The same frames through the plug-in's OpenCL path on the first OpenCL platform (PoCL,
// a CPU implementation, on the build machines), beside the CPU path above. The frames
// stay on the device between renders, as in a GPU host; each timed frame is the render
// action and the wait for the queue. The "with transfers" variant also uploads the
// source and reads the output back, as mv-run --opencl does.
namespace {

struct OpenCLHost {
  std::unique_ptr<mvrun::OpenCLDevice> device;
  std::string missing;
  void* src = nullptr;
  void* dst = nullptr;
  OpenCLHost() {
    try {
      device = std::make_unique<mvrun::OpenCLDevice>();
    } catch (const mvrun::Error& e) {
      missing = e.what();
      return;
    }
    std::printf("OpenCL device: %s\n", device->name().c_str());
    src = device->upload(host().src);
    dst = device->upload(host().dst);
  }
  ~OpenCLHost() {
    if (!device) return;
    device->release(src);
    device->release(dst);
  }
};

OpenCLHost& openCLHost() {
  static OpenCLHost h;
  return h;
}

void renderOpenCL(benchmark::State& state, mvrun::Instance& fx) {
  OpenCLHost& cl = openCLHost();
  if (!cl.device) {
    state.SkipWithError(("no OpenCL platform: " + cl.missing).c_str());
    return;
  }
  Host& h = host();
  mvrun::RenderArgs args = mvrun::RenderArgs::full(kFrame);
  args.openCLEnabled = true;
  args.openCLCommandQueue = cl.device->queue();
  h.src.deviceData = cl.src;
  h.dst.deviceData = cl.dst;
  // The first frame compiles the program (or loads it from PoCL's cache) and, for
  // the busy grade, samples the cubes.
  if (fx.render(args) != kOfxStatOK) state.SkipWithError("OpenCL render failed");
  cl.device->finish();
  for (auto _ : state) {
    if (fx.render(args) != kOfxStatOK) state.SkipWithError("OpenCL render failed");
    cl.device->finish();
  }
  h.src.deviceData = h.dst.deviceData = nullptr;
  setRate(state);
}

void BM_RenderOpenCLDefault(benchmark::State& state) { renderOpenCL(state, *host().fx); }
BENCHMARK(BM_RenderOpenCLDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderOpenCLBusy(benchmark::State& state) { renderOpenCL(state, *host().busy); }
BENCHMARK(BM_RenderOpenCLBusy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderOpenCLBusyWithTransfers(benchmark::State& state) {
  OpenCLHost& cl = openCLHost();
  if (!cl.device) {
    state.SkipWithError(("no OpenCL platform: " + cl.missing).c_str());
    return;
  }
  Host& h = host();
  for (auto _ : state)
    if (cl.device->render(*h.busy, h.src, h.dst, mvrun::RenderArgs::full(kFrame)) != kOfxStatOK)
      state.SkipWithError("OpenCL render failed");
  setRate(state);
}
BENCHMARK(BM_RenderOpenCLBusyWithTransfers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
