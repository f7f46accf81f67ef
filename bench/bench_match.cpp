// Match Reference on one core: a 1920 x 1080 frame matched to a 1600 x 1067 JPEG
// still with the Classic method, from the press to the status, through the real
// bundle; and the same work step by step in the libraries, with each step's share
// (decoding and analysing the still, analysing the frame, statistics, tensors, the
// exposure model's inference, the fit), and the model's inference alone; and the
// first press in a fresh process, which also loads ONNX Runtime and the model.
//
//   build/bench/bench_match --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "match/analysis_render.h"
#include "match/exposure_prior.h"
#include "match/match_driver.h"
#include "pipeline/builder.h"
#include "core/mv_kernel.h"
#include "fresh_process.h"
#include "image_io.h"
#include "runner.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

constexpr int kFrameW = 1920, kFrameH = 1080, kStillW = 1600, kStillH = 1067;

// The example still, resampled bilinearly to w x h (top row first).
std::vector<unsigned char> exampleAt(int w, int h) {
  const mvrun::Image src = mvrun::loadImage(std::string(MV_SOURCE_DIR) + "/examples/coffee.jpg");
  std::vector<unsigned char> out(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float fx = (x + 0.5f) * src.width() / w - 0.5f, fy = (y + 0.5f) * src.height() / h - 0.5f;
      const int x0 = std::max(0, static_cast<int>(fx)), y0 = std::max(0, static_cast<int>(fy));
      const int x1 = std::min(x0 + 1, src.width() - 1), y1 = std::min(y0 + 1, src.height() - 1);
      const float tx = std::fmax(fx - x0, 0.0f), ty = std::fmax(fy - y0, 0.0f);
      for (int c = 0; c < 3; ++c) {
        // The loaded image has its top row at y = height - 1.
        auto at = [&](int px, int py) { return src.pixel(px, src.height() - 1 - py)[c]; };
        const float v =
            (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
        out[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>(std::lround(v * 255));
      }
    }
  return out;
}

// A 1600 x 1067 JPEG reference still and a 1920 x 1080 float frame (bottom row
// first, as a host delivers it), made once.
struct Fixture {
  std::filesystem::path dir;
  std::string still;
  mvrun::Image frame{OfxRectI{0, 0, kFrameW, kFrameH}};

  Fixture() {
    char tmpl[] = "/tmp/mv_bench_match_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
    dir = tmpl;
    still = (dir / "reference.jpg").string();
    // A cooler, darker version of the example for the reference.
    std::vector<unsigned char> ref = exampleAt(kStillW, kStillH);
    for (size_t i = 0; i < ref.size(); i += 3) {
      ref[i] = static_cast<unsigned char>(ref[i] * 0.7);
      ref[i + 1] = static_cast<unsigned char>(ref[i + 1] * 0.8);
    }
    if (!stbi_write_jpg(still.c_str(), kStillW, kStillH, 3, ref.data(), 90))
      throw std::runtime_error("cannot write " + still);
    const std::vector<unsigned char> shot = exampleAt(kFrameW, kFrameH);
    for (int y = 0; y < kFrameH; ++y)
      for (int x = 0; x < kFrameW; ++x) {
        float* p = frame.pixel(x, kFrameH - 1 - y);
        for (int c = 0; c < 3; ++c) p[c] = shot[(static_cast<size_t>(y) * kFrameW + x) * 3 + c] / 255.0f;
        p[3] = 1;
      }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The libraries run outside the bundle here: point them at the bundle's runtime and
// model, and load both once before timing.
void prepareRuntime() {
  const std::filesystem::path contents = std::filesystem::path(MV_BUNDLE_BINARY_PATH).parent_path().parent_path();
  setenv("MV_ONNXRUNTIME_PATH", (contents / "Libraries/libMorvaneWorkspace_onnxruntime.so").c_str(), 0);
  setenv("MV_ONNX_MODEL_PATH", (contents / "Resources/morvane_model.onnx").c_str(), 0);
  std::vector<float> t(mv::kTensorFloats, 0.5f);
  float ev;
  std::string error;
  if (!mv::predictExposure(t.data(), t.data(), ev, error))
    std::fprintf(stderr, "exposure model unavailable: %s\n", error.c_str());
}

// The presses' yardstick: one default render of the fixture frame through the scalar
// kernel on the plug-in's single CPU, median of five.
double scalarRenderMilliseconds(mvrun::Plugin& plugin) {
  setenv("MV_CPU_PATH", "scalar", 1);
  auto plain = plugin.createInstance();
  mvrun::Image out(OfxRectI{0, 0, kFrameW, kFrameH});
  plain->setImage("Source", &fixture().frame);
  plain->setImage("Output", &out);
  std::vector<double> renders;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    plain->render(mvrun::RenderArgs::full(OfxRectI{0, 0, kFrameW, kFrameH}));
    renders.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  unsetenv("MV_CPU_PATH");
  return mvbench::median(renders);
}

// An instance set for a press of the fixture frame against still with a method
// (Classic unless given), as a user leaves it after choosing the still.
std::unique_ptr<mvrun::Instance> pressInstance(mvrun::Plugin& plugin, const std::string& still,
                                               mv::MatchMethod method = mv::MatchMethod::Classic) {
  auto fx = plugin.createInstance();
  fx->setChoice("matchMethod", static_cast<int>(method));
  fx->setChoiceLabel("inputEncoding", "Photo / sRGB");
  fx->setChoiceLabel("referenceEncoding", "Photo / sRGB");
  fx->setImage("Source", &fixture().frame);
  fx->userSetString("referenceFile", still);
  return fx;
}

void BM_MatchPress(benchmark::State& state) {
  mvrun::LoadOptions load;
  load.numCPUs = 1;
  mvrun::Plugin plugin(load);
  auto fx = pressInstance(plugin, fixture().still, static_cast<mv::MatchMethod>(state.range(0)));
  fx->pressButton("matchReference");  // loads the runtime and the model
  std::vector<double> presses;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fx->pressButton("matchReference");
    presses.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const std::string status = fx->getString("matchStatus");

  const double render = scalarRenderMilliseconds(plugin);
  state.counters["press_ms"] = mvbench::median(presses);
  state.counters["scalar_render_ms"] = render;
  state.counters["press_per_render"] = mvbench::median(presses) / render;
  state.SetLabel(status);
}
// Classic, and the two methods that register the views (the still is the frame, cooler
// and darker: one scene).
BENCHMARK(BM_MatchPress)->Arg(1)->Arg(4)->Arg(5)->ArgName("method")->Unit(benchmark::kMillisecond);

// The first press in a fresh process (this program again, as a child: see main). The
// child loads the bundle, makes an instance as a host does when the effect is applied,
// chooses the still and presses once. It prints the press's wall time, the process's
// CPU time from loading the bundle to the end of the press (all threads), and one
// scalar default render of the same frame on one CPU after it (median of five) as the
// yardstick. MV_BENCH_FIRST_PRESS= build/bench/bench_match runs the child alone, with
// its own still.
int firstPressChild(const char* still) {
  Fixture& f = fixture();
  const double cpuStart = mvbench::processMilliseconds();
  mvrun::LoadOptions load;
  load.numCPUs = 1;
  mvrun::Plugin plugin(load);
  auto fx = pressInstance(plugin, *still ? still : f.still);
  const auto start = std::chrono::steady_clock::now();
  fx->pressButton("matchReference");
  const double pressMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double cpuMs = mvbench::processMilliseconds() - cpuStart;
  std::printf("first-press %.3f %.3f %.3f %s\n", pressMs, cpuMs, scalarRenderMilliseconds(plugin),
              fx->getString("matchStatus").c_str());
  return 0;
}

void BM_FirstPress(benchmark::State& state) {
  std::vector<double> press, cpu, render;
  std::string status;
  for (auto _ : state) {
    const std::vector<double> got =
        mvbench::figuresFromFreshProcess("MV_BENCH_FIRST_PRESS='" + fixture().still + "'", "first-press", &status);
    if (got.size() != 3) {
      state.SkipWithError("the child process failed");
      return;
    }
    press.push_back(got[0]);
    cpu.push_back(got[1]);
    render.push_back(got[2]);
  }
  const double r = mvbench::median(render);
  state.counters["press_ms"] = mvbench::median(press);
  state.counters["process_cpu_ms"] = mvbench::median(cpu);
  state.counters["scalar_render_ms"] = r;
  state.counters["press_per_render"] = mvbench::median(press) / r;
  state.counters["cpu_per_render"] = mvbench::median(cpu) / r;
  state.SetLabel(status);
}
BENCHMARK(BM_FirstPress)->Unit(benchmark::kMillisecond)->Iterations(3);

// CPU time of the calling thread: steps are timed by the work they do, not by what
// else the machine runs meanwhile.
double threadMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// The press's work in the libraries, each step timed; counters give each step's mean
// CPU time in milliseconds and its share of the whole in percent.
void BM_MatchSteps(benchmark::State& state) {
  Fixture& f = fixture();
  prepareRuntime();
  const char* names[6] = {"frame", "still", "stats", "tensors", "model", "fit"};
  double spent[6] = {};
  mv::ColorConfig config;
  config.input = 0;
  // The analysis images on the fastest CPU path, as the press makes them.
  const mv::DisplayRenderer display = mv::cpuPaths().front().display;
  state.SetLabel(mv::cpuPaths().front().name);
  for (auto _ : state) {
    double t = threadMilliseconds();
    auto lap = [&](int step) {
      const double now = threadMilliseconds();
      spent[step] += now - t;
      t = now;
    };
    // The frame is read where it is, bottom row first, as the plug-in reads a host's.
    const mv::AnalysisImage shot = mv::makeAnalysisImage(f.frame.pixel(0, 0), kFrameW, kFrameH, f.frame.rowBytes() / 4,
                                                         true, config, 1600, display);
    lap(0);
    mv::AnalysisImage ref;
    std::string error;
    mv::loadAnalysisImageFile(f.still, config, ref, error, 1600, display);
    lap(1);
    mv::MVExposureStatistics stats;
    mv::mv_statistics(shot.pixels.data(), shot.width, shot.height, ref.pixels.data(), ref.width, ref.height, &stats);
    lap(2);
    std::vector<float> a(mv::kTensorFloats, 0.0f), b(mv::kTensorFloats, 0.0f);
    mv::mv_tensor(shot.pixels.data(), shot.width, shot.height, a.data());
    mv::mv_tensor(ref.pixels.data(), ref.width, ref.height, b.data());
    lap(3);
    float ev = stats.exposure;
    mv::predictExposure(a.data(), b.data(), ev, error);
    lap(4);
    const mv::PerceptualMatch m = mv::fitPerceptualMatch(shot, ref, ev, mv::MatchMethod::Classic, nullptr);
    benchmark::DoNotOptimize(m.dstL[4]);
    lap(5);
  }
  double total = 0;
  for (double s : spent) total += s;
  for (int i = 0; i < 6; ++i) {
    state.counters[std::string(names[i]) + "_ms"] = spent[i] / state.iterations();
    state.counters[std::string(names[i]) + "_%"] = 100.0 * spent[i] / total;
  }
}
BENCHMARK(BM_MatchSteps)->Unit(benchmark::kMillisecond);

// The floor under the press on a given machine: taking fresh memory for the two
// analysis images (float RGBA, 1600 x 900 and 1600 x 1067) and writing it once, as
// making them must. On machines where a fresh page is dear this alone is most of the
// press.
void BM_AnalysisImageMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<float> shot(static_cast<size_t>(1600) * 900 * 4), still(static_cast<size_t>(kStillW) * kStillH * 4);
    benchmark::DoNotOptimize(shot.data());
    benchmark::DoNotOptimize(still.data());
    benchmark::ClobberMemory();
  }
  state.counters["MB"] = (1600.0 * 900 + double(kStillW) * kStillH) * 16 / 1e6;
}
BENCHMARK(BM_AnalysisImageMemory)->Unit(benchmark::kMillisecond);

// The exact per-pixel work the two analysis images need and nothing else: the input
// decode and the final display of every analysis pixel of the frame (1600 x 900), and
// the final display of every pixel of the still (1600 x 1067; an 8-bit still's decode
// is a table). No memory is taken inside the loop.
void BM_AnalysisRenderOnly(benchmark::State& state) {
  mv::Settings settings;
  settings.input = 0;
  settings.outputRec709 = false;
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(settings, 1, 1, cache, block);
  const float* P = block.data();
  const size_t frame = 1600 * 900, still = static_cast<size_t>(kStillW) * kStillH;
  std::vector<float> colours(3 * 4096);
  for (size_t i = 0; i < colours.size(); ++i) colours[i] = static_cast<float>((i * 7919) % 1009) / 1008.0f;
  for (auto _ : state) {
    float sum = 0;
    for (size_t i = 0; i < frame + still; ++i) {
      const float* c = &colours[3 * (i % 4096)];
      MVV3 v = mv_v3(c[0], c[1], c[2]);
      v = i < frame ? mv_decode(P, v) : mv_mat(P + MV_P_IN_MAT, v);
      const MVV3 shown = mv_finalDisplay(P, v);
      sum += shown.x + shown.y + shown.z;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(frame + still) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnalysisRenderOnly)->Unit(benchmark::kMillisecond);

// Each method's fit, from the two analysis images to the profile text (the lattice
// regression shares its nodes among the cores; wall time).
// The fixture frame's analysis image, as the press makes it.
mv::AnalysisImage frameAnalysis() {
  Fixture& f = fixture();
  mv::ColorConfig config;
  config.input = 0;
  return mv::makeAnalysisImage(f.frame.pixel(0, 0), kFrameW, kFrameH, f.frame.rowBytes() / 4, true, config, 1600);
}

void BM_MethodFit(benchmark::State& state) {
  const mv::AnalysisImage shot = frameAnalysis();
  mv::ColorConfig config;
  config.input = 0;
  mv::AnalysisImage ref;
  std::string error;
  mv::loadAnalysisImageFile(fixture().still, config, ref, error, 1600);
  const auto method = static_cast<mv::MatchMethod>(state.range(0));
  std::string profile;
  for (auto _ : state) {
    std::string note;
    profile = mv::fitPerceptualMatch(shot, ref, 0.5f, method, &note).serialize();
    benchmark::DoNotOptimize(profile.data());
  }
  state.SetLabel(mv::matchMethodName(method));
}
BENCHMARK(BM_MethodFit)->DenseRange(0, 5)->ArgName("method")->Unit(benchmark::kMillisecond)->UseRealTime();

// Shot Match and Auto on two views of one scene: the frame's analysis image against
// its own right 70 %, so the overlap is found and the fit runs on pixel pairs.
void BM_SameSceneFit(benchmark::State& state) {
  const mv::AnalysisImage shot = frameAnalysis();
  mv::AnalysisImage ref;
  const int x0 = shot.width * 3 / 10;
  ref.width = shot.width - x0;
  ref.height = shot.height;
  for (int y = 0; y < shot.height; ++y) {
    const float* row = shot.pixels.data() + (static_cast<size_t>(y) * shot.width + x0) * 4;
    ref.pixels.insert(ref.pixels.end(), row, row + static_cast<size_t>(ref.width) * 4);
  }
  const auto method = static_cast<mv::MatchMethod>(state.range(0));
  std::string profile, note;
  for (auto _ : state) {
    profile = mv::fitPerceptualMatch(shot, ref, 0.5f, method, &note).serialize();
    benchmark::DoNotOptimize(profile.data());
  }
  state.SetLabel(std::string(mv::matchMethodName(method)) + ", " + note);
}
BENCHMARK(BM_SameSceneFit)->Arg(4)->Arg(5)->ArgName("method")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModelInference(benchmark::State& state) {
  prepareRuntime();
  std::vector<float> a(mv::kTensorFloats), b(mv::kTensorFloats);
  for (int i = 0; i < mv::kTensorFloats; ++i) {
    a[i] = 0.5f + 0.4f * std::sin(0.001f * i);
    b[i] = 0.6f + 0.3f * std::cos(0.0013f * i);
  }
  float ev = 0;
  std::string error;
  for (auto _ : state) {
    if (!mv::predictExposure(a.data(), b.data(), ev, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_ModelInference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* still = std::getenv("MV_BENCH_FIRST_PRESS")) return firstPressChild(still);
  return mvbench::runBenchmarks(argc, argv);
}
