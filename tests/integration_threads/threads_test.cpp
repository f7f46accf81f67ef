// Renders at once, as hosts make them: several instances on several threads, and one
// instance rendering several frames at once, while another instance takes the user's
// edits. The grades go through every cache the render path fills on first use (match
// and palette cubes, camera view LUTs, imported creative LUTs, the reference still),
// and the caches start cold in each round, so first reads race with other renders.
// Every frame must come out exactly as the same frame rendered alone. tools/tsan.sh
// runs this program under ThreadSanitizer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner.h"
#include "support/busy_grade.h"
#include "support/png.h"
#include "support/temp_dir.h"
#include "support/view_lut_files.h"

namespace {

constexpr int kHostThreads = 4;       // threads calling render at once
constexpr unsigned kPoolThreads = 3;  // the CPU count the host reports: bands per render
constexpr int kInstances = 3;
constexpr int kRounds = 2;
constexpr OfxRectI kBounds{0, 0, 48, 27};
// Frame k is rendered on host thread k; fractional times fall between keys.
constexpr double kTimes[kHostThreads] = {1, 4.5, 9, 16};

const char* const kLogC3 = "ARRI ALEXA - LogC3 EI 800 / AWG3";
const char* const kSony = "Sony FX3 / FX30 / FX6 - S-Log3 / S-Gamut3.Cine";
const char* const kRed = "RED - Log Film (Rec.709 primaries assumed)";
const char* const kLogC4 = "ARRI ALEXA - LogC4 / AWG4";

// A 17-point creative LUT that scales each channel, written as dir/name.
std::string writeCreativeLUT(const TempDir& dir, const std::string& name, double r, double g, double b) {
  std::string text = "LUT_3D_SIZE 17\n";
  char line[96];
  for (int z = 0; z < 17; ++z)
    for (int y = 0; y < 17; ++y)
      for (int x = 0; x < 17; ++x) {
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", r * x / 16.0, g * y / 16.0, b * z / 16.0);
        text += line;
      }
  return dir.write(name, text);
}

// A match profile with its mid knot moved by lift.
std::string matchProfile(float lift) {
  mv::PerceptualMatch m = mvbench::busyMatch();
  m.dstL[4] += lift;
  return m.serialize();
}

// The source of a frame: log-like code values that change with the frame, with a
// few out-of-range pixels.
mvrun::Image sourceFrame(int frame) {
  mvrun::Image src(kBounds);
  for (int y = kBounds.y1; y < kBounds.y2; ++y)
    for (int x = kBounds.x1; x < kBounds.x2; ++x) {
      float* p = src.pixel(x, y);
      p[0] = 0.1f + 0.8f * x / kBounds.x2 + 0.02f * frame;
      p[1] = 0.2f + 0.6f * y / kBounds.y2;
      p[2] = 0.5f + 0.3f * ((x + y + frame) % 7) / 7.0f;
      p[3] = 1;
    }
  src.pixel(0, 0)[0] = 1.4f;
  src.pixel(1, 0)[2] = -0.1f;
  return src;
}

// Holds threads at the gate until all have arrived, so their renders overlap.
class StartGate {
 public:
  explicit StartGate(int n) : waiting_(n) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) open_.notify_all();
    open_.wait(lock, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_;
};

class ConcurrentRenders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the LogC3, Sony and RED view LUTs exist: LogC4 falls back, with a warning.
    dir_ = new TempDir;
    writeViewLUT3D(dir_->path(), "ARRI_LogC3-to-Gamma24_Rec709_D65-v1_33.cube");
    writeViewLUT3D(dir_->path(), "SL3SG3Ctos709.cube");
    writeViewLUT1D(dir_->path(), "Resolve10RLFtoRG3V3FR.cube", 256);
    setenv("MV_LUT_DIR", dir_->path().c_str(), 1);
    mvrun::LoadOptions options;
    options.numCPUs = kPoolThreads;
    plugin_ = new mvrun::Plugin(options);
  }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
    unsetenv("MV_LUT_DIR");
    delete dir_;
    dir_ = nullptr;
  }

  static TempDir* dir_;
  static mvrun::Plugin* plugin_;
};
TempDir* ConcurrentRenders::dir_ = nullptr;
mvrun::Plugin* ConcurrentRenders::plugin_ = nullptr;

TEST_F(ConcurrentRenders, MatchTheSameFramesRenderedAlone) {
  const TempDir& dir = *dir_;
  // Each round brings files no render has read yet, so every cache fills while
  // other renders run.
  const std::string luts[kRounds][2] = {
      {writeCreativeLUT(dir, "warm.cube", 1, 0.95, 0.85), writeCreativeLUT(dir, "cool.cube", 0.9, 0.97, 1)},
      {writeCreativeLUT(dir, "green.cube", 0.92, 1, 0.9), writeCreativeLUT(dir, "faded.cube", 0.8, 0.8, 0.8)}};
  const std::string editorLUTs[kRounds] = {writeCreativeLUT(dir, "edit1.cube", 1, 1, 0.9),
                                           writeCreativeLUT(dir, "edit2.cube", 0.9, 1, 1)};
  const std::string reference = dir.file("reference.png");
  ASSERT_TRUE(writeSolidPNG(reference, 24, 16, 150, 110, 90));

  std::vector<mvrun::Image> sources;
  for (int f = 0; f < kHostThreads; ++f) sources.push_back(sourceFrame(f));

  std::unique_ptr<mvrun::Instance> fx[kInstances];
  for (auto& i : fx) {
    i = plugin_->createInstance();
    i->setImage("Source", &sources[0]);
  }
  // The busy grade through a camera view LUT, with keyed exposure and animated grain.
  mvbench::setBusyGrade(*fx[0]);
  fx[0]->setChoice("viewTransform", 0);
  fx[0]->setDoubleAt("exposure", 0, -0.2);
  fx[0]->setDoubleAt("exposure", 20, 0.6);
  fx[0]->setBool("animateGrain", true);
  // A Sony camera through its view LUT, a cool palette and the reference wipe.
  fx[1]->setChoiceLabel("inputEncoding", kSony);
  fx[1]->setChoice("viewTransform", 0);
  fx[1]->userSetChoiceLabel("palette", "COLD");
  fx[1]->setChoiceLabel("referenceView", "Wipe (grade | reference)");
  fx[1]->setString("referenceFile", reference);
  fx[1]->setDoubleAt("referenceWipe", 0, 0.2);
  fx[1]->setDoubleAt("referenceWipe", 16, 0.8);
  // A display-referred source with a mono palette and keyed grain.
  fx[2]->userSetChoiceLabel("palette", "B&W");
  fx[2]->setDouble("grainAmount", 0.4);
  fx[2]->setDoubleAt("contrast", 2, 0.1);
  fx[2]->setDoubleAt("contrast", 10, -0.1);
  fx[2]->setBool("animateGrain", true);

  // The instance the user edits while the others render.
  auto editor = plugin_->createInstance();
  editor->setImage("Source", &sources[0]);

  int concurrent = 0, alone = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Controls changed between the rounds: new match profiles, creative LUTs, palettes
    // and cameras, so both cubes and both file caches have new entries to build.
    fx[0]->setString("matchProfile", matchProfile(0.01f * round));
    fx[0]->setString("lutFile", luts[round][0]);
    fx[1]->setString("matchProfile", matchProfile(0.03f - 0.02f * round));
    fx[1]->setString("lutFile", luts[round][1]);
    fx[1]->setDouble("lutAmount", 0.5 + 0.3 * round);
    fx[2]->setString("lutFile", luts[round][round == 0 ? 0 : 1]);
    fx[2]->setInt("grainSeed", 11 + round);
    if (round == 1) {
      fx[0]->userSetChoiceLabel("palette", "HEAVY FILM");
      fx[1]->setChoiceLabel("inputEncoding", kRed);
      fx[2]->userSetChoiceLabel("palette", "WARM");
    }

    // Host thread k renders frame k of every instance, each starting with another
    // instance: several instances render at once, and one instance renders two
    // frames at once on different threads.
    std::vector<mvrun::Image> outputs(kInstances * kHostThreads, mvrun::Image(kBounds));
    auto output = [&](int instance, int frame) -> mvrun::Image& { return outputs[instance * kHostThreads + frame]; };
    auto args = [&](int instance, int frame) {
      mvrun::RenderArgs a = mvrun::RenderArgs::full(kBounds, kTimes[frame]);
      a.images = {{"Source", &sources[frame]}, {"Output", &output(instance, frame)}};
      return a;
    };
    std::vector<OfxStatus> statuses(outputs.size(), kOfxStatFailed);
    StartGate gate(kHostThreads + 1);
    std::vector<std::thread> threads;
    for (int k = 0; k < kHostThreads; ++k)
      threads.emplace_back([&, k] {
        gate.arriveAndWait();
        for (int step = 0; step < kInstances; ++step) {
          const int i = (k + step) % kInstances;
          statuses[i * kHostThreads + k] = fx[i]->render(args(i, k));
        }
      });
    // Meanwhile the user imports a LUT and picks cameras, one without a view LUT file.
    threads.emplace_back([&] {
      gate.arriveAndWait();
      editor->userSetString("lutFile", editorLUTs[round]);
      editor->userSetChoiceLabel("inputEncoding", round == 0 ? kLogC4 : kSony);
      editor->userSetDouble("exposure", 0.1 * round);
    });
    for (auto& t : threads) t.join();
    concurrent += kInstances * kHostThreads;

    for (int i = 0; i < kInstances; ++i)
      for (int f = 0; f < kHostThreads; ++f) {
        SCOPED_TRACE("instance " + std::to_string(i) + ", time " + std::to_string(kTimes[f]));
        ASSERT_EQ(statuses[i * kHostThreads + f], kOfxStatOK);
        mvrun::Image single(kBounds);
        fx[i]->setImage("Source", &sources[f]);
        fx[i]->setImage("Output", &single);
        ASSERT_EQ(fx[i]->render(mvrun::RenderArgs::full(kBounds, kTimes[f])), kOfxStatOK);
        ++alone;
        const mvrun::Image& together = output(i, f);
        const size_t bytes = static_cast<size_t>(kBounds.x2) * kBounds.y2 * 4 * sizeof(float);
        EXPECT_EQ(std::memcmp(together.data(), single.data(), bytes), 0) << "differs from the frame rendered alone";
        fx[i]->setImage("Output", nullptr);
      }
    EXPECT_EQ(editor->outstandingImages(), 0);
  }
  // The editor's edits reached the plug-in: the LogC4 camera has no view LUT file.
  bool warned = false;
  for (const auto& m : plugin_->messages()) warned |= m.text.find("view LUT unavailable") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_EQ(plugin_->escapedExceptions(), 0);
  std::printf(
      "[ threads  ] %d renders made at once (%d rounds of %d: %d instances, %d frames each) on %d host "
      "threads, up to %d frames of one instance at once, each render in bands on %u pool threads, with 1 "
      "more thread editing another instance; then %d renders alone to compare\n",
      concurrent, kRounds, concurrent / kRounds, kInstances, kHostThreads, kHostThreads,
      (kHostThreads + kInstances - 1) / kInstances, kPoolThreads, alone);
}

}  // namespace
