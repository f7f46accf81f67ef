// Frame throughput: a 1920 x 1080 RGBA float frame through the real plug-in bundle
// in our host, with the default controls and with a busy grade that switches every
// stage on, beside the pixel core called directly and a plain copy of the frame. Each
// frame benchmark reports megapixels per second ("MP/s"), all on the wall clock.
//
// Side by side in one benchmark each (alternating frames, so load affects both):
// - our default grade against OpenColorIO's CPU processor on a chain doing the same
//   work, and a camera log + 33-point LUT chain against ours;
// - the busy grade through the fastest CPU path against the scalar kernel;
// - two render threads against one.
// Two more measure the per-frame parameter-block build with its cubes cached, and a
// build that has to sample a fresh match cube. BM_FirstFrame gives the first frames of
// fresh processes (CPU time and page faults).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <OpenColorIO/OpenColorIO.h>

#include <chrono>

#include "lut/creative_lut.h"
#include "core/perceptual_match.h"
#include "pipeline/batch_render.h"
#include "pipeline/builder.h"
#include "pipeline/camera.h"
#include "core/mv_kernel.h"
#include "host/presets.h"
#include "fresh_process.h"
#include "runner.h"
#include "tests/support/busy_grade.h"
#include "tests/support/cpu_path.h"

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
  state.counters["MP/s"] = benchmark::Counter(double(state.iterations()) * kW * kH / 1e6, benchmark::Counter::kIsRate);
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

void renderOrFail(benchmark::State& state, mvrun::Instance& fx) {
  if (fx.render(mvrun::RenderArgs::full(kFrame)) != kOfxStatOK) state.SkipWithError("render failed");
}

void BM_RenderDefault(benchmark::State& state) {
  Host& h = host();
  mvrun::Plugin::setNumCPUs(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    renderOrFail(state, *h.fx);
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
  renderOrFail(state, *h.busy);
  for (auto _ : state) {
    renderOrFail(state, *h.busy);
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
BENCHMARK(BM_BuildParamsCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// A build whose match cube must be sampled afresh (a changed match control), on one
// core; the palette cube stays cached.
void BM_BuildParamsFreshMatchCube(benchmark::State& state) {
  const mv::Settings s = busySettings();
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, kW, kH, cache, block);
  for (auto _ : state) {
    cache.matchModel = mv::PerceptualMatch();  // a model no grade has
    mv::buildParams(s, kW, kH, cache, block);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildParamsFreshMatchCube)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parameter block of a snapshot for the benchmark's frame.
std::vector<float> blockFor(const mv::Settings& s) {
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, kW, kH, cache, block);
  return block;
}

// The pipeline over the frame with no host, images or bands around it, through one
// CPU path (the scalar kernel unless told).
void runCore(Host& h, const float* P, mv::RowRenderer renderRow = &mv::renderRowScalar) {
  for (int y = 0; y < kH; ++y) renderRow(P, h.src.pixel(0, y), h.dst.pixel(0, y), kW, 0, float(kH - 1 - y));
}

// The default controls' pixels straight through the pipeline.
void BM_PixelCoreDirect(benchmark::State& state) {
  Host& h = host();
  const std::vector<float> block = blockFor(mv::Settings());
  for (auto _ : state) {
    runCore(h, block.data());
    benchmark::ClobberMemory();
  }
  setRate(state);
}
BENCHMARK(BM_PixelCoreDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  const mv::CpuPath& path = state.range(1) ? mv::cpuPaths().front() : mv::cpuPaths().back();
  state.SetLabel(std::string(off.name) + " " + path.name);
  Host& h = host();
  std::vector<float> block = blockFor(busySettings());
  for (int i : off.indices)
    if (i >= 0) block[i] = 0.0f;
  for (auto _ : state) {
    runCore(h, block.data(), path.render);
    benchmark::ClobberMemory();
  }
  setRate(state);
  state.counters["ns/px"] = benchmark::Counter(double(state.iterations()) * kW * kH / 1e9,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BusyCoreWithout)
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(sizeof(kStageSwitches) / sizeof(kStageSwitches[0])) - 1, 1),
                   {1, 0}})
    ->ArgNames({"stage", "vector"})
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
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- side by side -------------------------------------------------------------------------
using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Times two ways of doing a frame's work, alternating within each iteration, and
// reports both rates and their ratio ("ratio" = first over second).
template <class A, class B>
void sideBySide(benchmark::State& state, const char* first, const char* second, A runFirst, B runSecond) {
  double a = 0, b = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    runFirst();
    a += seconds(t);
    t = Clock::now();
    runSecond();
    b += seconds(t);
    benchmark::ClobberMemory();
  }
  const double frames = double(state.iterations()), mpx = double(kW) * kH / 1e6;
  state.counters[std::string(first) + " MP/s"] = frames * mpx / a;
  state.counters[std::string(second) + " MP/s"] = frames * mpx / b;
  state.counters["ratio"] = b / a;
}

namespace OCIO = OCIO_NAMESPACE;

OCIO::MatrixTransformRcPtr matrix(const float* m3) {
  double m[16] = {m3[0], m3[1], m3[2], 0, m3[3], m3[4], m3[5], 0, m3[6], m3[7], m3[8], 0, 0, 0, 0, 1};
  OCIO::MatrixTransformRcPtr t = OCIO::MatrixTransform::Create();
  t->setMatrix(m);
  return t;
}

OCIO::ExponentWithLinearTransformRcPtr srgbCurve(OCIO::TransformDirection direction) {
  OCIO::ExponentWithLinearTransformRcPtr t = OCIO::ExponentWithLinearTransform::Create();
  const double gamma[4] = {2.4, 2.4, 2.4, 1}, offset[4] = {0.055, 0.055, 0.055, 0};
  t->setGamma(gamma);
  t->setOffset(offset);
  t->setDirection(direction);
  return t;
}

OCIO::ExponentTransformRcPtr power24(OCIO::TransformDirection direction) {
  OCIO::ExponentTransformRcPtr t = OCIO::ExponentTransform::Create();
  const double e[4] = {2.4, 2.4, 2.4, 1};
  t->setValue(e);
  t->setNegativeStyle(OCIO::NEGATIVE_MIRROR);
  t->setDirection(direction);
  return t;
}

// OpenColorIO's default CPU processor (the optimisations a user gets) for a chain,
// applied to the whole RGBA frame in place on one thread.
struct Peer {
  OCIO::ConstCPUProcessorRcPtr cpu;
  std::vector<float> frame;
  explicit Peer(const OCIO::ConstTransformRcPtr& chain) {
    const OCIO::ConstConfigRcPtr config = OCIO::Config::CreateRaw();
    cpu = config->getProcessor(chain)->getDefaultCPUProcessor();
    const float* src = static_cast<const float*>(host().src.data());
    frame.assign(src, src + size_t(kW) * kH * 4);
  }
  void run() {
    OCIO::PackedImageDesc image(frame.data(), kW, kH, 4);
    cpu->apply(image);
  }
};

// The default grade: Rec.709 decode (a mirrored 2.4 power), Rec.709 to AP1 and back,
// the clamp, the sRGB encode and the re-expression as Rec.709 code values.
void BM_DefaultGradeAgainstOpenColorIO(benchmark::State& state) {
  Host& h = host();
  const std::vector<float> block = blockFor(mv::Settings());
  OCIO::GroupTransformRcPtr chain = OCIO::GroupTransform::Create();
  chain->appendTransform(power24(OCIO::TRANSFORM_DIR_FORWARD));
  chain->appendTransform(matrix(block.data() + MV_P_IN_MAT));
  chain->appendTransform(matrix(block.data() + MV_P_AP1_TO_709));
  OCIO::RangeTransformRcPtr clamp = OCIO::RangeTransform::Create();
  clamp->setMinInValue(0);
  clamp->setMaxInValue(1);
  clamp->setMinOutValue(0);
  clamp->setMaxOutValue(1);
  chain->appendTransform(clamp);
  chain->appendTransform(srgbCurve(OCIO::TRANSFORM_DIR_INVERSE));
  chain->appendTransform(srgbCurve(OCIO::TRANSFORM_DIR_FORWARD));
  chain->appendTransform(power24(OCIO::TRANSFORM_DIR_INVERSE));
  Peer peer(chain);
  mvrun::Plugin::setNumCPUs(1);
  sideBySide(
      state, "ours", "OpenColorIO", [&] { renderOrFail(state, *h.fx); }, [&] { peer.run(); });
}
BENCHMARK(BM_DefaultGradeAgainstOpenColorIO)->Unit(benchmark::kMillisecond)->UseRealTime();

// Camera log footage through a 33-point LUT: LogC3 decode, the LUT, the sRGB encode;
// ours is the LogC3 input with the creative LUT and sRGB output (the MV view between).
void BM_LogLUTGradeAgainstOpenColorIO(benchmark::State& state) {
  Host& h = host();
  static std::unique_ptr<mvrun::Instance> fx = [&h] {
    std::unique_ptr<mvrun::Instance> i = h.plugin.createInstance();
    i->setImage("Source", &h.src);
    i->setImage("Output", &h.dst);
    i->setChoiceLabel("inputEncoding", "ARRI ALEXA - LogC3 EI 800 / AWG3");
    i->setChoiceLabel("outputEncoding", "sRGB");
    i->setString("lutFile", mvbench::busyLUTPath());
    return i;
  }();
  OCIO::GroupTransformRcPtr chain = OCIO::GroupTransform::Create();
  OCIO::LogCameraTransformRcPtr logC = OCIO::LogCameraTransform::Create({0.010591, 0.010591, 0.010591});
  const double slope[3] = {5.555556, 5.555556, 5.555556}, offset[3] = {0.052272, 0.052272, 0.052272},
               logSlope[3] = {0.247190, 0.247190, 0.247190}, logOffset[3] = {0.385537, 0.385537, 0.385537};
  logC->setLinSideSlopeValue(slope);
  logC->setLinSideOffsetValue(offset);
  logC->setLogSideSlopeValue(logSlope);
  logC->setLogSideOffsetValue(logOffset);
  logC->setBase(10);
  logC->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
  chain->appendTransform(logC);
  OCIO::FileTransformRcPtr lut = OCIO::FileTransform::Create();
  lut->setSrc(mvbench::busyLUTPath().c_str());
  lut->setInterpolation(OCIO::INTERP_LINEAR);
  chain->appendTransform(lut);
  chain->appendTransform(srgbCurve(OCIO::TRANSFORM_DIR_INVERSE));
  Peer peer(chain);
  mvrun::Plugin::setNumCPUs(1);
  renderOrFail(state, *fx);
  sideBySide(
      state, "ours", "OpenColorIO", [&] { renderOrFail(state, *fx); }, [&] { peer.run(); });
}
BENCHMARK(BM_LogLUTGradeAgainstOpenColorIO)->Unit(benchmark::kMillisecond)->UseRealTime();

// The default and the busy grade through the bundle on one thread: the fastest path
// against the scalar kernel ("ratio" = vector over scalar).
void BM_VectorAgainstScalar(benchmark::State& state) {
  Host& h = host();
  mvrun::Instance& fx = state.range(0) ? *h.busy : *h.fx;
  mvrun::Plugin::setNumCPUs(1);
  renderOrFail(state, fx);
  state.SetLabel(std::string(state.range(0) ? "busy " : "default ") + mv::cpuPaths().front().name + ", " +
                 mv::cpuPaths().front().maths);
  sideBySide(
      state, "vector", "scalar", [&] { renderOrFail(state, fx); },
      [&] {
        const ScopedCpuPath kernel("scalar");
        renderOrFail(state, fx);
      });
}
BENCHMARK(BM_VectorAgainstScalar)->Arg(0)->Arg(1)->ArgName("busy")->Unit(benchmark::kMillisecond)->UseRealTime();

// Two render threads against one, default and busy grades ("ratio" = two over one).
void BM_TwoThreadsAgainstOne(benchmark::State& state) {
  Host& h = host();
  mvrun::Instance& fx = state.range(0) ? *h.busy : *h.fx;
  state.SetLabel(state.range(0) ? "busy" : "default");
  renderOrFail(state, fx);
  sideBySide(
      state, "2 threads", "1 thread",
      [&] {
        mvrun::Plugin::setNumCPUs(2);
        renderOrFail(state, fx);
      },
      [&] {
        mvrun::Plugin::setNumCPUs(1);
        renderOrFail(state, fx);
      });
}
BENCHMARK(BM_TwoThreadsAgainstOne)->Arg(0)->Arg(1)->ArgName("busy")->Unit(benchmark::kMillisecond)->UseRealTime();

// The first frames of a fresh process (this program again, as a child: see main), on
// one CPU: the first default render after the bundle loads, the instance's second, and
// a second instance's first. Each figure is the process's CPU time for the render
// action and the page faults it took (fresh memory is touched the first time).
int firstFrameChild() {
  mvrun::LoadOptions load;
  load.numCPUs = 1;
  mvrun::Plugin plugin(load);
  mvrun::Image src{kFrame}, dst{kFrame};
  fillFrame(src);
  std::vector<double> figures;
  const auto timed = [&](mvrun::Instance& fx) {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const double start = mvbench::processMilliseconds();
    fx.render(mvrun::RenderArgs::full(kFrame));
    figures.push_back(mvbench::processMilliseconds() - start);
    getrusage(RUSAGE_SELF, &after);
    figures.push_back(static_cast<double>(after.ru_minflt - before.ru_minflt));
  };
  auto first = plugin.createInstance();
  first->setImage("Source", &src);
  first->setImage("Output", &dst);
  timed(*first);
  timed(*first);
  auto second = plugin.createInstance();
  second->setImage("Source", &src);
  second->setImage("Output", &dst);
  timed(*second);
  std::printf("first-frame");
  for (double f : figures) std::printf(" %.3f", f);
  std::printf("\n");
  return 0;
}

void BM_FirstFrame(benchmark::State& state) {
  const char* names[3] = {"first", "second", "new_instance"};
  std::vector<double> columns[6];
  for (auto _ : state) {
    const std::vector<double> got = mvbench::figuresFromFreshProcess("MV_BENCH_FIRST_FRAME=1", "first-frame");
    if (got.size() != 6) {
      state.SkipWithError("the child process failed");
      return;
    }
    for (int i = 0; i < 6; ++i) columns[i].push_back(got[i]);
  }
  for (int i = 0; i < 3; ++i) {
    state.counters[std::string(names[i]) + "_cpu_ms"] = mvbench::median(columns[2 * i]);
    state.counters[std::string(names[i]) + "_faults"] = mvbench::median(columns[2 * i + 1]);
  }
  state.counters["first_per_second"] = mvbench::median(columns[0]) / mvbench::median(columns[2]);
  state.counters["new_instance_per_second"] = mvbench::median(columns[4]) / mvbench::median(columns[2]);
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("MV_BENCH_FIRST_FRAME")) return firstFrameChild();
  return mvbench::runBenchmarks(argc, argv);
}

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
