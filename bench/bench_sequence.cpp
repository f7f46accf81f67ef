// mv-run's sequence loop on 1920 x 1080 float EXR frames (zip) at the default grade:
// the whole run (read, render, write, overlapped) beside the render alone on the same
// frames already in memory, and beside OpenImageIO's own file work in this process
// (the codec alone, the pace a run can reach). The codec alone reads each input frame
// as float RGBA and writes, with the same type and compression, the pixels mv-run
// writes for that frame (rendered beforehand): zip's cost depends on what it packs,
// and a graded frame packs about twice as slowly as this smooth test pattern. Reports
// frames per second for each, the run's time over the codec's (run/codec, goal at most
// 1.1), the same against a round trip that writes back the pixels it read
// (run/roundtrip, what `oiiotool in.#.exr -o out.#.exr` does), and what flushing each
// written frame to the disk costs. The codecs use every core, as in mv-run. The frames
// are generated into a temporary folder, removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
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
  // Each frame's output as mv-run writes it, rows top first: the frame read back from
  // its file and rendered at its own time.
  std::vector<std::vector<float>> rendered;
  void render(mvrun::Instance& fx) {
    mvrun::Image src, dst(kFrame);
    for (int f = 0; f < kFrames; ++f) {
      mvrun::readImage(input(f), src);
      fx.setImage("Source", &src);
      fx.setImage("Output", &dst);
      if (fx.render(mvrun::RenderArgs::full(kFrame, f)) != kOfxStatOK) throw std::runtime_error("render failed");
      std::vector<float> top(size_t(kW) * kH * 4);
      for (int row = 0; row < kH; ++row)
        std::memcpy(top.data() + size_t(row) * kW * 4, dst.pixel(0, kH - 1 - row), sizeof(float) * kW * 4);
      rendered.push_back(std::move(top));
    }
    fx.setImage("Source", nullptr);
    fx.setImage("Output", nullptr);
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

// OpenImageIO alone: each frame read as float RGBA, then a float EXR with mv-run's
// compression written, one frame after another: the frame's rendered pixels, or with
// roundTrip the pixels just read. With sync, each written file is also flushed to the
// disk, as mv-run does before renaming it into place.
double codecAloneFps(const Footage& footage, bool roundTrip, bool sync) {
  std::vector<float> pixels(size_t(kW) * kH * 4);
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < kFrames; ++f) {
    auto in = OIIO::ImageInput::open(footage.input(f));
    if (!in || !in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data())) return 0;
    in->close();
    OIIO::ImageSpec spec(kW, kH, 4, OIIO::TypeDesc::FLOAT);
    spec.attribute("compression", mvrun::kDefaultExrCompression);
    const std::string out = footage.dir.file("codec." + std::to_string(f) + ".exr");
    auto o = OIIO::ImageOutput::create(out);
    const float* written = roundTrip ? pixels.data() : footage.rendered[size_t(f)].data();
    if (!o || !o->open(out, spec) || !o->write_image(OIIO::TypeDesc::FLOAT, written) || !o->close()) return 0;
    if (sync) {
      const int fd = ::open(out.c_str(), O_RDONLY);
      if (fd < 0 || ::fsync(fd) != 0) return 0;
      ::close(fd);
    }
  }
  return kFrames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SequenceRun(benchmark::State& state) {
  mvrun::useAllCoresForFiles();
  Footage footage;
  mvrun::Plugin plugin;
  auto fx = plugin.createInstance();
  footage.render(*fx);
  double run = 0, alone = 0, codec = 0, roundTrip = 0, synced = 0;
  for (auto _ : state) {
    alone += renderAloneFps(*fx, footage.frame);
    codec += codecAloneFps(footage, false, false);
    roundTrip += codecAloneFps(footage, true, false);
    synced += codecAloneFps(footage, false, true);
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
  state.counters["codec_fps"] = codec / n;
  state.counters["run/codec"] = (codec / n) / (run / n);  // time ratios
  state.counters["roundtrip_fps"] = roundTrip / n;
  state.counters["run/roundtrip"] = (roundTrip / n) / (run / n);
  state.counters["fsync_ms"] = 1000.0 * (n / synced - n / codec);  // per frame
}
BENCHMARK(BM_SequenceRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
