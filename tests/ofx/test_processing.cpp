// Thread count, row bands, path choice and failure handling of the image processor.
#include "fake_host.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

struct NullEffect : OFX::ImageEffect {
  using OFX::ImageEffect::ImageEffect;
  void render(const OFX::RenderArguments&) override {}
};

// Records what the processor asks of its overrides.
struct RecordingProcessor : OFX::ImageProcessor {
  using OFX::ImageProcessor::ImageProcessor;
  std::mutex mutex;
  std::vector<OfxRectI> bands;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::function<void(const OfxRectI&)> onBand;

  void preProcess() override { calls.push_back("pre"); }
  void processImagesOpenCL() override { calls.push_back("opencl"); }
  void processImagesCuda() override { calls.push_back("cuda"); }
  void processImagesMetal() override { calls.push_back("metal"); }
  void postProcess() override { calls.push_back("post"); }
  void multiThreadProcessImages(OfxRectI w) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      bands.push_back(w);
      threads.push_back(std::this_thread::get_id());
    }
    if (onBand) onBand(w);
  }
  void* metalQueue() const { return _pMetalCmdQ; }
  void* openCLQueue() const { return _pOpenCLCmdQ; }
  void* cudaStream() const { return _pCudaStream; }
};

// Bands must be contiguous, non-overlapping, span the window's full width and
// cover its rows exactly.
void expectCover(std::vector<OfxRectI> bands, const OfxRectI& w) {
  std::sort(bands.begin(), bands.end(), [](const OfxRectI& a, const OfxRectI& b) { return a.y1 < b.y1; });
  ASSERT_FALSE(bands.empty());
  int y = w.y1;
  for (const OfxRectI& b : bands) {
    EXPECT_EQ(b.x1, w.x1);
    EXPECT_EQ(b.x2, w.x2);
    EXPECT_EQ(b.y1, y);
    EXPECT_LT(b.y1, b.y2);
    y = b.y2;
  }
  EXPECT_EQ(y, w.y2);
}

class ProcessorTest : public fake::HostTest {
 protected:
  void SetUp() override {
    fake::HostTest::SetUp();
    fake::makeInstance(effectHandle);
    effect = std::make_unique<NullEffect>(effectHandle.handle());
    proc = std::make_unique<RecordingProcessor>(*effect);
  }
  fake::Effect effectHandle;
  std::unique_ptr<NullEffect> effect;
  std::unique_ptr<RecordingProcessor> proc;
};

TEST_F(ProcessorTest, ThreadCountGivesEachThreadAbout4096PixelsAndNeverExceedsTheCPUs) {
  struct Case {
    int w, h;
    unsigned int cpus;
    unsigned int expected;
  } cases[] = {
      {100, 30, 64, 1},                                                // 3000 pixels: 0, raised to 1
      {1920, 1080, 1000, 506}, {1920, 1080, 8, 8}, {20000, 3, 64, 3},  // the width counts at most 4096
      {4095, 1, 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " cpus " << c.cpus);
    host.numCPUs = c.cpus;
    host.multiThreadCalls = 0;
    proc->bands.clear();
    const OfxRectI window{-7, 3, -7 + c.w, 3 + c.h};
    proc->setRenderWindow(window);
    proc->process();
    if (c.expected == 1) {
      EXPECT_EQ(host.multiThreadCalls, 0);  // one task runs on the calling thread
      ASSERT_EQ(proc->bands.size(), 1u);
    } else {
      EXPECT_EQ(host.multiThreadCalls, 1);
      EXPECT_EQ(host.lastThreadRequest, c.expected);
    }
    expectCover(proc->bands, window);
  }
}

TEST_F(ProcessorTest, NumCPUsFallsBackToOne) {
  host.numCPUs = 12;
  EXPECT_EQ(OFX::MultiThread::getNumCPUs(), 12u);
  host.numCPUs = 0;
  EXPECT_EQ(OFX::MultiThread::getNumCPUs(), 1u);
  host.numCPUs = 12;
  host.numCPUsStatus = kOfxStatFailed;
  EXPECT_EQ(OFX::MultiThread::getNumCPUs(), 1u);
  host.withMultiThread = false;
  fake::install(host);
  EXPECT_EQ(OFX::MultiThread::getNumCPUs(), 1u);
}

TEST_F(ProcessorTest, BandSplitUsesCeilingRowsPerTask) {
  struct Case {
    int y1, rows;
    unsigned int count;
    std::vector<int> sizes;  // per task index; 0: the task does nothing
  } cases[] = {
      {0, 10, 4, {3, 3, 3, 1}}, {-5, 3, 5, {1, 1, 1, 0, 0}},
      {100, 8, 3, {3, 3, 2}},   {0, 9, 4, {3, 3, 3, 0}},  // the last task starts at the end of the window
      {0, 1, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.count << " tasks");
    proc->bands.clear();
    const OfxRectI window{2, c.y1, 9, c.y1 + c.rows};
    proc->setRenderWindow(window);
    for (unsigned int i = 0; i < c.count; ++i) {
      const size_t before = proc->bands.size();
      proc->multiThreadFunction(i, c.count);
      const int got = proc->bands.size() > before ? proc->bands.back().y2 - proc->bands.back().y1 : 0;
      EXPECT_EQ(got, c.sizes[i]) << "task " << i;
    }
    expectCover(proc->bands, window);
  }
  // A window with no rows gives no band at all.
  proc->bands.clear();
  proc->setRenderWindow(OfxRectI{0, 5, 10, 5});
  proc->multiThreadFunction(0, 1);
  EXPECT_TRUE(proc->bands.empty());
}

// An empty, inverted or wholly outside window writes nothing; one reaching past the
// image is processed where the image holds it (rendering nothing there and reporting
// success would hand the host stale pixels as the frame).
TEST_F(ProcessorTest, ProcessClipsTheWindowToTheImage) {
  fake::PropSet imgProps;
  float pixel[4] = {};
  fake::makeImage(imgProps, pixel, OfxRectI{0, 0, 64, 32}, 64 * 16);
  OFX::Image dst(imgProps.handle());
  proc->setDstImg(&dst);
  const struct {
    OfxRectI window, processed;  // processed is empty when nothing may run
  } cases[] = {
      {{10, 10, 10, 20}, {0, 0, 0, 0}},   // no columns
      {{10, 20, 30, 20}, {0, 0, 0, 0}},   // no rows
      {{30, 5, 10, 20}, {0, 0, 0, 0}},    // inverted
      {{70, 0, 80, 10}, {0, 0, 0, 0}},    // beside the image
      {{-1, 0, 10, 10}, {0, 0, 10, 10}},  // past the left edge
      {{0, -1, 10, 10}, {0, 0, 10, 10}},  // past the bottom
      {{0, 0, 65, 32}, {0, 0, 64, 32}},   // past the right edge
      {{0, 0, 64, 33}, {0, 0, 64, 32}},   // past the top
      {{0, 0, 64, 32}, {0, 0, 64, 32}},   // the image
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window.x1 << "," << c.window.y1 << " " << c.window.x2 << "," << c.window.y2);
    proc->calls.clear();
    proc->bands.clear();
    proc->setRenderWindow(c.window);
    proc->process();
    if (c.processed.x2 == 0) {
      EXPECT_TRUE(proc->calls.empty());
      EXPECT_TRUE(proc->bands.empty());
    } else {
      EXPECT_EQ(proc->calls, (std::vector<std::string>{"pre", "post"}));
      expectCover(proc->bands, c.processed);
    }
  }
}

TEST_F(ProcessorTest, GPUPathsTakePriorityInOrderAndKeepOnlyEnabledHandles) {
  struct Case {
    bool cl, cuda, metal;
    const char* path;
  } cases[] = {
      {true, true, true, "opencl"},
      {false, true, true, "cuda"},
      {false, false, true, "metal"},
  };
  int q1 = 0, q2 = 0, q3 = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OFX::RenderArguments args;
    args.isEnabledOpenCLRender = c.cl;
    args.isEnabledCudaRender = c.cuda;
    args.isEnabledMetalRender = c.metal;
    args.pOpenCLCmdQ = &q1;
    args.pCudaStream = &q2;
    args.pMetalCmdQ = &q3;
    proc->calls.clear();
    proc->setGPURenderArgs(args);
    proc->setRenderWindow(OfxRectI{0, 0, 8, 8});
    proc->process();
    EXPECT_EQ(proc->calls, (std::vector<std::string>{"pre", c.path, "post"}));
    EXPECT_TRUE(proc->bands.empty());
    EXPECT_EQ(proc->openCLQueue(), c.cl ? &q1 : nullptr);
    EXPECT_EQ(proc->cudaStream(), c.cuda ? &q2 : nullptr);
    EXPECT_EQ(proc->metalQueue(), &q3);
  }
}

TEST_F(ProcessorTest, FailureInAThreadIsRethrownOnTheCaller) {
  host.realThreads = true;  // a throw escaping into the host's thread would terminate the test
  host.numCPUs = 8;
  const OfxRectI window{0, 0, 1920, 1080};
  proc->setRenderWindow(window);

  proc->onBand = [&](const OfxRectI& b) {
    if (b.y1 == 135 * 2) OFX::throwSuiteStatusException(kOfxStatErrValue);
  };
  try {
    proc->process();
    FAIL() << "no exception";
  } catch (const OFX::Exception::Suite& e) {
    EXPECT_EQ(e.status, kOfxStatErrValue);
  }
  EXPECT_EQ(host.lastThreadRequest, 8u);
  EXPECT_EQ(std::count(proc->calls.begin(), proc->calls.end(), "post"), 0);

  proc->onBand = [](const OfxRectI&) { throw std::runtime_error("band failed"); };
  EXPECT_THROW(proc->process(), std::runtime_error);

  // A failing status from the suite itself is thrown even when every task ran.
  proc->onBand = nullptr;
  host.multiThreadStatus = kOfxStatErrExists;
  try {
    proc->process();
    FAIL() << "no exception";
  } catch (const OFX::Exception::Suite& e) {
    EXPECT_EQ(e.status, kOfxStatErrExists);
  }
}

TEST_F(ProcessorTest, WithoutAThreadSuiteOneTaskRunsOnTheCallingThread) {
  host.withMultiThread = false;
  fake::install(host);
  const OfxRectI window{0, 0, 1920, 1080};
  proc->setRenderWindow(window);
  proc->onBand = [](const OfxRectI&) { OFX::throwSuiteStatusException(kOfxStatErrMemory); };
  try {
    proc->process();
    FAIL() << "no exception";
  } catch (const OFX::Exception::Suite& e) {
    EXPECT_EQ(e.status, kOfxStatErrMemory);
  }
  ASSERT_EQ(proc->bands.size(), 1u);
  EXPECT_EQ(proc->threads[0], std::this_thread::get_id());
  expectCover(proc->bands, window);
}

}  // namespace
