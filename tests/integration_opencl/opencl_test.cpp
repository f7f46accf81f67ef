// The OpenCL render path through the real bundle, on the first OpenCL platform
// (PoCL on the build machines): the frames agree with the CPU path, and a host that
// hands over bad objects gets an error message and a failed frame, never a crash,
// with the next frame rendering again. Skipped, saying why, without a platform.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "pipeline/opencl_dispatch.h"
#include "runner.h"
#include "support/busy_grade.h"
#include "support/shot_match.h"
#include "support/png.h"
#include "support/temp_dir.h"

// ---- Faults on the OpenCL calls ------------------------------------------------------
// This program defines the three OpenCL calls a frame's work ends with, and they fail
// on request with CL_OUT_OF_RESOURCES. The runner's own calls reach them directly;
// the plug-in (the bundle, and the dispatch linked in here) opens the OpenCL library
// by name and looks its entry points up, so that open is answered with this program's
// own scope, where these three come first (the program exports them).
namespace faults {
std::atomic<bool> enqueue{false}, finish{false}, read{false};
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace faults

#define MV_EXPORTED __attribute__((visibility("default")))
extern "C" {
MV_EXPORTED void* dlopen(const char* file, int mode) {
  static const auto real = faults::next<void* (*)(const char*, int)>("dlopen");
  if (file && std::strcmp(file, "libOpenCL.so.1") == 0) return real(nullptr, RTLD_NOW);
  return real(file, mode);
}
MV_EXPORTED cl_int clEnqueueNDRangeKernel(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* offset,
                                          const size_t* global, const size_t* local, cl_uint waits,
                                          const cl_event* wait, cl_event* event) {
  static const auto real = faults::next<decltype(&clEnqueueNDRangeKernel)>("clEnqueueNDRangeKernel");
  if (faults::enqueue) return CL_OUT_OF_RESOURCES;
  return real(q, k, dims, offset, global, local, waits, wait, event);
}
MV_EXPORTED cl_int clFinish(cl_command_queue q) {
  static const auto real = faults::next<decltype(&clFinish)>("clFinish");
  if (faults::finish) return CL_OUT_OF_RESOURCES;
  return real(q);
}
MV_EXPORTED cl_int clEnqueueReadBuffer(cl_command_queue q, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                                       void* ptr, cl_uint waits, const cl_event* wait, cl_event* event) {
  static const auto real = faults::next<decltype(&clEnqueueReadBuffer)>("clEnqueueReadBuffer");
  if (faults::read) return CL_OUT_OF_RESOURCES;
  return real(q, buffer, blocking, offset, size, ptr, waits, wait, event);
}
}

namespace {

using mvrun::Image;
using mvrun::Instance;
using mvrun::RenderArgs;

// Wider than one work-group and not a multiple of any group width, so the last
// group of each row has idle threads.
constexpr int kW = 37, kH = 9;
const OfxRectI kBounds{0, 0, kW, kH};

// Display code values across every zone, then what a damaged or scene-linear source
// holds: NaN, infinities, negatives and values far above 1.
void fillFrame(Image& img) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float colours[][3] = {{0.5f, 0.5f, 0.5f},  {0.2f, 0.2f, 0.2f},  {0.8f, 0.8f, 0.8f},
                              {0.7f, 0.45f, 0.3f}, {0.2f, 0.5f, 0.8f},  {0.9f, 0.2f, 0.1f},
                              {0.05f, 0.3f, 0.1f}, {1, 0, 0},           {0, 0, 0},
                              {1, 1, 1},           {0.95f, 0.9f, 0.2f}, {0.35f, 0.1f, 0.6f},
                              {nan, 0.5f, 0.5f},   {nan, nan, nan},     {inf, 0.2f, -inf},
                              {-0.3f, 0.4f, 2.5f}, {40, 12, 3},         {-1e30f, 1e30f, 0.5f}};
  const int n = sizeof colours / sizeof colours[0];
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float* c = colours[(y * kW + x * 7) % n];
      float* p = img.pixel(x, y);
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 0.25f + 0.02f * float(x);
    }
}

class OpenCL : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      device_ = new mvrun::OpenCLDevice();
    } catch (const mvrun::Error& e) {
      missing_ = e.what();
      return;
    }
    mvrun::LoadOptions opts;
    opts.openCLRenderSupported = true;
    plugin_ = new mvrun::Plugin(opts);
  }
  static void TearDownTestSuite() {
    delete plugin_;
    delete device_;
    plugin_ = nullptr;
    device_ = nullptr;
  }
  void SetUp() override {
    if (!device_) GTEST_SKIP() << "no OpenCL device to render on (" << missing_ << ")";
    plugin_->clearMessages();
    fx_ = plugin_->createInstance();
    fillFrame(src_);
    fx_->setImage("Source", &src_);
    fx_->setImage("Output", &dst_);
  }

  // The CPU frame and the OpenCL frame of the instance's current controls.
  void expectOpenCLMatchesCPU(const std::string& what) {
    SCOPED_TRACE(what);
    Image cpu(kBounds);
    fx_->setImage("Output", &cpu);
    ASSERT_EQ(fx_->render(RenderArgs::full(kBounds)), kOfxStatOK);
    Image gpu(kBounds);
    gpu.fill(-7, -7, -7, -7);
    fx_->setImage("Output", &gpu);
    ASSERT_EQ(device_->render(*fx_, src_, gpu, RenderArgs::full(kBounds)), kOfxStatOK);
    fx_->setImage("Output", &dst_);
    int worst = 0;
    double worstDiff = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const float* c = cpu.pixel(x, y);
        const float* g = gpu.pixel(x, y);
        for (int ch = 0; ch < 3; ++ch) {
          const double d = std::fabs(double(c[ch]) - double(g[ch]));
          if (!(d <= 1e-5)) {
            ++worst;
            if (!(d <= worstDiff)) worstDiff = d;
            if (worst <= 3)
              ADD_FAILURE() << "pixel " << x << "," << y << " channel " << ch << ": CPU " << c[ch] << ", OpenCL "
                            << g[ch];
          }
        }
        EXPECT_EQ(g[3], c[3]) << "alpha at " << x << "," << y;
      }
    EXPECT_EQ(worst, 0) << "channels beyond 1e-5, the largest difference " << worstDiff;
    EXPECT_TRUE(plugin_->messages().empty());
  }

  static mvrun::OpenCLDevice* device_;
  static mvrun::Plugin* plugin_;
  static std::string missing_;
  std::unique_ptr<Instance> fx_;
  Image src_{kBounds}, dst_{kBounds};
};
mvrun::OpenCLDevice* OpenCL::device_ = nullptr;
mvrun::Plugin* OpenCL::plugin_ = nullptr;
std::string OpenCL::missing_;

TEST_F(OpenCL, DefaultGradeMatchesTheCPU) { expectOpenCLMatchesCPU("defaults"); }

// A host that unloads the plug-in from its own exit handlers, after the plug-in's
// objects of static duration made by an OpenCL render are gone. The test runs itself
// again as a new process (so nothing of this process's earlier renders is made yet),
// whose host is a static object rendering one OpenCL frame; that process must exit
// cleanly. Its programs then go with the process unreleased, which the sanitizer
// build's leak check would report, so the new process runs without it.
TEST(OpenCLAtExit, AHostUnloadingThePlugInFromItsExitHandlersDoesNotCrash) {
  constexpr const char* kChild = "MV_TEST_OPENCL_EXIT_CHILD";
  if (getenv(kChild)) {
    mvrun::OpenCLDevice device;
    mvrun::LoadOptions opts;
    opts.openCLRenderSupported = true;
    static mvrun::Plugin host(opts);  // unloaded by the exit handlers
    auto fx = host.createInstance();
    Image src(kBounds), dst(kBounds);
    fillFrame(src);
    fx->setImage("Source", &src);
    fx->setImage("Output", &dst);
    ASSERT_EQ(device.render(*fx, src, dst, RenderArgs::full(kBounds)), kOfxStatOK);
    return;
  }
  try {
    mvrun::OpenCLDevice probe;
  } catch (const mvrun::Error& e) {
    GTEST_SKIP() << "no OpenCL device to render on (" << e.what() << ")";
  }
  std::string filter = "--gtest_filter=OpenCLAtExit.*";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
  env.push_back(std::string(kChild) + "=1");
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status)));
}

TEST_F(OpenCL, BusyGradeMatchesTheCPU) {
  mvbench::setBusyGrade(*fx_);
  expectOpenCLMatchesCPU("busy grade");
  // The same grade through the camera's own view LUT, out as Rec.709.
  fx_->setChoiceLabel("viewTransform", "Manufacturer LUT (ARRI / Sony / RED)");
  fx_->setChoiceLabel("outputEncoding", "Rec.709 - gamma 2.4");
  expectOpenCLMatchesCPU("busy grade, view LUT, Rec.709 out");
  // And on display-encoded input.
  fx_->setChoiceLabel("inputEncoding", "Photo / sRGB");
  expectOpenCLMatchesCPU("busy grade, display input");
  // With a match shaped as Shot Match fits them, skin not held back.
  fx_->setString("matchProfile", mvtest::shotShapedMatch().serialize());
  fx_->setBool("protectSkin", false);
  expectOpenCLMatchesCPU("busy grade, shot match");
}

TEST_F(OpenCL, ReferenceViewMatchesTheCPU) {
  TempDir dir;
  const std::string still = dir.file("ramp.png");
  std::vector<unsigned char> px(20 * 14 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 37 % 256);
  ASSERT_TRUE(writeTestPNG(still, 20, 14, px));
  fx_->setChoiceLabel("referenceEncoding", "Photo / sRGB");
  fx_->setString("referenceFile", still);
  for (int mode = 1; mode <= 3; ++mode) {
    fx_->setChoice("referenceView", mode);
    expectOpenCLMatchesCPU("reference view " + std::to_string(mode));
  }
}

// A host that enables OpenCL with missing or short buffers, or without a queue: the
// frame fails with the reason shown, and the next good frame renders.
TEST_F(OpenCL, BadHostObjectsFailTheFrameWithAMessage) {
  const size_t bytes = size_t(kW) * kH * 16;
  void* good = device_->upload(src_);
  void* out = device_->upload(dst_);
  void* shortBuffer = device_->allocate(bytes - 16);
  Image noData = Image::wrap(nullptr, kBounds, kW * 16);
  Image padded({0, 0, kW, kH}, kW * 16 + 64);
  Image offset({1, 0, kW + 1, kH});
  struct Case {
    const char* what;
    void* queue;
    Image* src;
    void* srcBuffer;
    void* dstBuffer;
    std::string message;
  } cases[] = {
      {"no queue", nullptr, &src_, good, out, "OpenCL render failed: the host gave no command queue"},
      {"no source buffer", device_->queue(), &noData, nullptr, out,
       "OpenCL render failed: the host gave no image buffers"},
      {"short source buffer", device_->queue(), &src_, shortBuffer, out,
       "OpenCL render failed: the source buffer holds " + std::to_string(bytes - 16) +
           " bytes, the 37 x 9 image needs " + std::to_string(bytes)},
      {"short destination buffer", device_->queue(), &src_, good, shortBuffer,
       "OpenCL render failed: the destination buffer holds " + std::to_string(bytes - 16) +
           " bytes, the 37 x 9 image needs " + std::to_string(bytes)},
      {"padded rows", device_->queue(), &padded, good, out,
       "OpenCL render failed: the images' rows are not packed RGBA floats"},
      {"source elsewhere", device_->queue(), &offset, good, out,
       "OpenCL render failed: the source and output images cover different regions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plugin_->clearMessages();
    c.src->deviceData = c.srcBuffer;
    dst_.deviceData = c.dstBuffer;
    fx_->setImage("Source", c.src);
    RenderArgs args = RenderArgs::full(kBounds);
    args.openCLEnabled = true;
    args.openCLCommandQueue = c.queue;
    EXPECT_EQ(fx_->render(args), kOfxStatFailed);
    const auto messages = plugin_->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, kOfxMessageError);
    EXPECT_EQ(messages[0].id, "");
    EXPECT_EQ(messages[0].text, c.message);
    EXPECT_EQ(fx_->outstandingImages(), 0);
    c.src->deviceData = dst_.deviceData = nullptr;
    fx_->setImage("Source", &src_);
  }
  device_->release(good);
  device_->release(out);
  device_->release(shortBuffer);
  plugin_->clearMessages();
  expectOpenCLMatchesCPU("the next good frame");
}

// OpenCL calls that fail after every argument has passed its checks: the plug-in's
// dispatch fails the frame with a message, the host's wait and read back fail its
// render with the step that failed, and the next frame renders again.
TEST_F(OpenCL, FailuresAfterTheChecksFailTheFrame) {
  struct Case {
    const char* what;
    std::atomic<bool>& fault;
    std::string message;  // the plug-in's message, or the host's error
    bool fromHost;
  } cases[] = {
      {"enqueue", faults::enqueue, "OpenCL dispatch failed: CL_OUT_OF_RESOURCES", false},
      {"finish", faults::finish, "OpenCL: waiting for the queue failed (status -5)", true},
      {"read back", faults::read, "OpenCL: reading an image back failed (status -5)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plugin_->clearMessages();
    c.fault = true;
    std::string hostError;
    OfxStatus status = kOfxStatOK;
    try {
      status = device_->render(*fx_, src_, dst_, RenderArgs::full(kBounds));
    } catch (const mvrun::Error& e) {
      hostError = e.what();
    }
    c.fault = false;
    if (c.fromHost) {
      EXPECT_EQ(hostError, c.message);
    } else {
      EXPECT_EQ(status, kOfxStatFailed);
      const auto messages = plugin_->messages();
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].type, kOfxMessageError);
      EXPECT_EQ(messages[0].text, c.message);
    }
    EXPECT_EQ(fx_->outstandingImages(), 0);
  }
  plugin_->clearMessages();
  expectOpenCLMatchesCPU("the next good frame");
}

// The dispatch itself, as the plug-in links it: one program per context and device,
// a compiler's refusal reported with its log and not remembered, and the source
// free of warnings under -Werror.
TEST_F(OpenCL, ProgramsCompileOncePerDeviceAndFailuresAreRetried) {
  const std::vector<float> block = [] {
    std::vector<float> b(1159788, 0.0f);  // a zero block: every stage off
    return b;
  }();
  void* src = device_->upload(src_);
  void* dst = device_->upload(dst_);
  auto run = [&](std::string& error) {
    return mv::runOpenCLKernel(device_->queue(), kW, kH, 0, 0, block.data(), src, dst, error);
  };
  std::string error;
  mv::releaseOpenCLPrograms();
  ASSERT_EQ(mv::openCLProgramCount(), 0);

  mv::setOpenCLExtraBuildOptions("-Dfloat=mv_no_such_type");
  EXPECT_FALSE(run(error));
  EXPECT_EQ(error.rfind("OpenCL compile failed: ", 0), 0u) << error;
  EXPECT_NE(error.find("mv_no_such_type"), std::string::npos) << "the build log names the fault: " << error;
  EXPECT_EQ(mv::openCLProgramCount(), 0) << "a failed compile is not kept";

  mv::setOpenCLExtraBuildOptions("-Werror");
  error.clear();
  EXPECT_TRUE(run(error)) << error;
  EXPECT_EQ(mv::openCLProgramCount(), 1);
  EXPECT_TRUE(run(error)) << error;
  EXPECT_EQ(mv::openCLProgramCount(), 1) << "the second frame reuses the program";
  mv::setOpenCLExtraBuildOptions("");
  mv::releaseOpenCLPrograms();
  EXPECT_EQ(mv::openCLProgramCount(), 0);
  device_->release(src);
  device_->release(dst);
}

}  // namespace
