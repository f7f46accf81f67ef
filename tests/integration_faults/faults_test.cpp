// The bundle under resource faults and hosts that call actions out of order: an
// allocation that fails inside a render, a Match Reference or an Export LUT press,
// files that change or disappear between renders, and actions delivered twice, early
// or concurrently.
//
// Out of memory is provoked in this process, not a child: this program replaces the
// global operator new and exports it (CMakeLists.txt), so the bundle, which imports
// operator new from the C++ runtime, binds to ours. While an OomScope is alive every
// request of at least its size throws std::bad_alloc; smaller ones (strings, messages,
// the host's property sets) still succeed, so the failure lands in the plug-in's
// large buffers (the 4.6 MB parameter block, the analysis images), as a real shortage
// of memory does, and deterministically on every run. The sweeps use the other mode,
// gFailAt: exactly the Nth allocation from now fails, wherever it is, which reaches the
// small ones too (a list growing in a destructor, a string in a catch). A child process
// with a lowered address-space limit was not used: which allocation fails there
// depends on the allocator's arenas and the threads, so a run could not be repeated.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "runner.h"
#include "support/png.h"
#include "support/temp_dir.h"
#include "support/view_lut_files.h"

namespace {
std::atomic<std::size_t> gFailFrom{0};  // 0: every allocation is served
std::atomic<long> gFailAt{0};           // > 0: the allocation this many from now fails
std::atomic<long> gRefused{0};
}  // namespace

// The sanitizers bring allocators of their own, which a replaced operator new would
// bypass for some allocations and not others: there the memory faults are skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV_FAULTS_INJECTED 0
#else
#define MV_FAULTS_INJECTED 1
#endif

#if MV_FAULTS_INJECTED
// GCC pairs the frees below with the operator new above only at run time.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Whether this request is one the scope or the count makes fail.
bool refused(std::size_t n) {
  const std::size_t from = gFailFrom.load(std::memory_order_relaxed);
  const bool nth = gFailAt.load(std::memory_order_relaxed) > 0 && gFailAt.fetch_sub(1) == 1;
  if (!nth && (from == 0 || n < from)) return false;
  gRefused.fetch_add(1, std::memory_order_relaxed);
  return true;
}
}  // namespace

void* operator new(std::size_t n) {
  if (refused(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// Large pixel buffers ask for 2 MB alignment (core/large_buffer.h): they fail alike.
void* operator new(std::size_t n, std::align_val_t a) {
  if (refused(n)) throw std::bad_alloc();
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

// Set before any press loads the runtime (it is looked for once per process): the
// match takes its statistical exposure estimate.
const int kNoRuntime = setenv("MV_ONNXRUNTIME_PATH", "/nonexistent/libonnxruntime.so", 1);

using mvrun::Image;
using mvrun::Instance;
using mvrun::RenderArgs;

constexpr OfxRectI kBounds{0, 0, 48, 32};

// Allocations of at least `from` bytes fail while the scope lives.
struct OomScope {
  explicit OomScope(std::size_t from) { gFailFrom.store(from); }
  ~OomScope() { gFailFrom.store(0); }
};

void fillSource(Image& img) {
  for (int y = kBounds.y1; y < kBounds.y2; ++y)
    for (int x = kBounds.x1; x < kBounds.x2; ++x) {
      float* p = img.pixel(x, y);
      p[0] = float((x * 37 + y * 11) % 97) / 80.0f;
      p[1] = float((x * 13 + y * 29) % 89) / 84.0f;
      p[2] = float((x * 7 + y * 3) % 83) / 70.0f;
      p[3] = 1.0f;
    }
}

std::vector<float> pixels(const Image& img) {
  const float* p = static_cast<const float*>(img.data());
  return std::vector<float>(p, p + 4 * static_cast<std::size_t>(img.width()) * img.height());
}

bool hasMessage(const std::vector<mvrun::Message>& ms, const std::string& type, const std::string& part) {
  for (const auto& m : ms)
    if (m.type == type && m.text.find(part) != std::string::npos) return true;
  return false;
}
bool hasError(const std::vector<mvrun::Message>& ms, const std::string& part) {
  return hasMessage(ms, kOfxMessageError, part);
}

// A 2-point cube LUT whose output is out = a + b * in on every channel.
std::string cube(double a, double b) {
  std::ostringstream s;
  s << "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i)
    s << a + b * (i & 1) << ' ' << a + b * ((i >> 1) & 1) << ' ' << a + b * ((i >> 2) & 1) << '\n';
  return s.str();
}

// Moves a file's modification time by `seconds`, so a rewrite is seen as one even on
// a file system with coarse time stamps.
void touch(const std::string& path, int seconds) {
  namespace fs = std::filesystem;
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_ = new mvrun::Plugin(); }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
  }
  void SetUp() override {
    fx_ = plugin_->createInstance();
    fillSource(src_);
    fx_->setImage("Source", &src_);
    fx_->setImage("Output", &dst_);
    plugin_->clearMessages();
  }
  void TearDown() override { fx_.reset(); }

  OfxStatus render(double time = 0) { return fx_->render(RenderArgs::full(kBounds, time)); }
  // Renders and returns the output, failing the test when the render fails.
  std::vector<float> frame(double time = 0) {
    EXPECT_EQ(render(time), kOfxStatOK);
    return pixels(dst_);
  }

  static mvrun::Plugin* plugin_;
  std::unique_ptr<Instance> fx_;
  Image src_{kBounds}, dst_{kBounds};
};
mvrun::Plugin* Faults::plugin_ = nullptr;

// ---- out of memory ---------------------------------------------------------------------

// A render, a Match Reference or an Export LUT press whose allocation fails fails its action with a failing status
// and an error message saying memory ran out, changes nothing the user set, and the
// same instance renders the same frame as before once memory is back.
TEST_F(Faults, AnActionWhoseAllocationFailsFailsWithAMessageAndTheInstanceRecovers) {
  if (!MV_FAULTS_INJECTED) GTEST_SKIP() << "a sanitizer's allocator serves this build: no memory faults to inject";
  TempDir dir;
  const std::string reference = dir.file("reference.png");
  ASSERT_TRUE(writeSolidPNG(reference, 64, 48, 200, 120, 60));
  fx_->setString("referenceFile", reference);
  // Export LUT's save chooser answers with a file in the folder.
  const std::string exported = dir.file("look.cube");
  const std::string chooser = dir.write("chooser.sh", "#!/bin/sh\necho '" + exported + "'\n");
  chmod(chooser.c_str(), 0755);
  setenv("MV_FILE_CHOOSER", chooser.c_str(), 1);
  fx_->setChoice("exportSize", 1);  // 65 points: a 3.3 MB lattice
  const std::vector<float> before = frame();
  const std::string statusBefore = fx_->getString("matchStatus");

  struct Case {
    const char* what;
    std::function<OfxStatus(Instance&)> action;  // arms an OomScope around the action
  };
  const Case cases[] = {
      // Purging first drops the spare parameter blocks, so the render must allocate one.
      {"render",
       [](Instance& fx) {
         fx.callAction(kOfxActionPurgeCaches);
         OomScope oom(1 << 20);
         return fx.render(RenderArgs::full(kBounds));
       }},
      {"Match Reference press",
       [](Instance& fx) {
         OomScope oom(16 << 10);
         return fx.pressButton("matchReference");
       }},
      {"Export LUT press",
       [](Instance& fx) {
         OomScope oom(1 << 20);
         return fx.pressButton("exportLUT");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plugin_->clearMessages();
    gRefused = 0;
    const OfxStatus status = c.action(*fx_);
    ASSERT_GT(gRefused.load(), 0) << "no allocation was refused: the case does not test anything";
    EXPECT_FALSE(mvrun::succeeded(status)) << mvrun::statusName(status);
    EXPECT_TRUE(hasError(plugin_->messages(), "not enough memory"));
    EXPECT_EQ(plugin_->escapedExceptions(), 0);
    EXPECT_EQ(fx_->getString("matchProfile"), "");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"chooser.sh", "reference.png"}));
    EXPECT_EQ(frame(), before);
  }
  EXPECT_NE(fx_->getString("matchStatus"), statusBefore);
  // With memory back the press matches.
  EXPECT_EQ(fx_->pressButton("matchReference"), kOfxStatOK);
  EXPECT_NE(fx_->getString("matchProfile"), "");
  EXPECT_EQ(render(), kOfxStatOK);
  EXPECT_EQ(fx_->pressButton("exportLUT"), kOfxStatOK);
  EXPECT_TRUE(std::filesystem::is_regular_file(exported));
  unsetenv("MV_FILE_CHOOSER");
}

// Every allocation of a render in turn fails, from the first to the last: the render
// either fails with a failing status or gives the right frame, nothing escapes the
// plug-in or ends the process (a destructor that allocates while the stack unwinds
// would), and the instance then renders as before.
TEST_F(Faults, EachAllocationOfARenderFailingInTurn) {
  if (!MV_FAULTS_INJECTED) GTEST_SKIP() << "a sanitizer's allocator serves this build: no memory faults to inject";
  const std::vector<float> before = frame();
  bool finished = false;
  for (long n = 1; n < 5000 && !finished; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    fx_->callAction(kOfxActionPurgeCaches);  // the render allocates its block again
    dst_.fill(0, 0, 0, 0);
    gRefused = 0;
    OfxStatus status = kOfxStatFailed;
    gFailAt = n;
    try {
      status = render();
    } catch (const std::bad_alloc&) {
      // The host's own allocation failed before or after the plug-in ran.
    }
    gFailAt = 0;
    finished = gRefused.load() == 0;
    if (status == kOfxStatOK) {
      EXPECT_EQ(pixels(dst_), before);
    }
    if (finished) {
      EXPECT_EQ(status, kOfxStatOK);
    }
    ASSERT_EQ(plugin_->escapedExceptions(), 0);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(frame(), before);
}

// A Match Reference press with its Nth allocation failing, for N spread over the whole
// press (a Fibonacci run, so the sweep stays short): the press that returns success has
// matched or said why not, nothing ends the process, and the instance renders
// afterwards. ONNX Runtime is kept out of this program (see kNoRuntime): its inference
// ends the process when one of its own allocations fails, which no caller can catch.
TEST_F(Faults, MatchReferencePressWithOneAllocationFailing) {
  if (!MV_FAULTS_INJECTED) GTEST_SKIP() << "a sanitizer's allocator serves this build: no memory faults to inject";
  TempDir dir;
  const std::string reference = dir.file("reference.png");
  std::vector<unsigned char> rgba(40 * 30 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : (i * 7) % 251);
  ASSERT_TRUE(writeTestPNG(reference, 40, 30, rgba));
  fx_->setString("referenceFile", reference);
  bool finished = false;
  for (long a = 1, b = 2; !finished && a < 100000000; std::tie(a, b) = std::make_pair(b, a + b)) {
    SCOPED_TRACE("allocation " + std::to_string(a));
    fx_->pressButton("clearMatch");
    plugin_->clearMessages();
    gRefused = 0;
    OfxStatus status = kOfxStatFailed;
    gFailAt = a;
    try {
      status = fx_->pressButton("matchReference");
    } catch (const std::bad_alloc&) {
      // The host's own allocation failed around the action.
    }
    gFailAt = 0;
    finished = gRefused.load() == 0;
    const bool matched = !fx_->getString("matchProfile").empty();
    // A failing status may come from our host's own bookkeeping around the action;
    // a press the plug-in reports as done either matched or said why not.
    if (mvrun::succeeded(status) && !matched) {
      EXPECT_TRUE(hasError(plugin_->messages(), "match failed"));
    }
    if (finished) {
      EXPECT_TRUE(matched);
    }
    ASSERT_EQ(plugin_->escapedExceptions(), 0);
    EXPECT_EQ(render(), kOfxStatOK);
  }
  EXPECT_TRUE(finished);
}

// ---- files that change or disappear -------------------------------------------------------

// The creative LUT and the reference still are read again when their file changes
// (they are cached by path and modification time) and a file that disappears renders
// as if none were chosen, with one warning naming the file; a camera view LUT is read once per process, so a change or
// removal after the first render does not reach later renders.
TEST_F(Faults, FilesThatChangeOrDisappearBetweenRenders) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(Instance&, const std::string& path)> choose;   // sets the controls
    std::function<void(const std::string& path, int version)> write;  // writes a version
    bool readAgain;                                                   // a changed file reaches the next render
    const char* fileName;
  };
  const Case cases[] = {
      {"creative LUT", [](Instance& fx, const std::string& p) { fx.setString("lutFile", p); },
       [](const std::string& p, int v) { std::ofstream(p, std::ios::trunc) << (v == 0 ? cube(0, 1) : cube(0.1, 0.5)); },
       true, "look.cube"},
      {"reference still",
       [](Instance& fx, const std::string& p) {
         fx.setString("referenceFile", p);
         fx.setChoice("referenceView", 3);  // reference only
       },
       [](const std::string& p, int v) {
         ASSERT_TRUE(writeSolidPNG(p, 32, 24, v == 0 ? 200 : 20, 90, v == 0 ? 30 : 220));
       },
       true, "reference.png"},
      {"camera view LUT",
       [&dir](Instance& fx, const std::string&) {
         setenv("MV_LUT_DIR", dir.path().c_str(), 1);
         fx.setChoiceLabel("inputEncoding", "ARRI ALEXA - LogC3 EI 800 / AWG3");
         fx.setChoice("viewTransform", 0);  // the maker's LUT
       },
       [](const std::string& p, int v) {
         if (v == 0) {
           const auto cut = p.find_last_of('/');
           writeViewLUT3D(p.substr(0, cut), p.substr(cut + 1));
         } else {
           std::ofstream(p, std::ios::trunc) << cube(0.2, 0.3);
         }
       },
       false, "ARRI_LogC3-to-Gamma24_Rec709_D65-v1_33.cube"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx_ = plugin_->createInstance();
    fx_->setImage("Source", &src_);
    fx_->setImage("Output", &dst_);
    const std::string path = dir.file(c.fileName);
    c.write(path, 0);
    c.choose(*fx_, path);
    const std::vector<float> first = frame();
    c.write(path, 1);
    touch(path, 2);
    const std::vector<float> changed = frame();
    plugin_->clearMessages();
    std::filesystem::remove(path);
    const std::vector<float> gone = frame();
    const bool warned = hasMessage(plugin_->messages(), kOfxMessageWarning, path + ". Choose the file again");
    plugin_->clearMessages();
    const std::vector<float> again = frame();
    const bool warnedAgain = hasMessage(plugin_->messages(), kOfxMessageWarning, "");
    c.choose(*fx_, dir.file("never-written"));
    const std::vector<float> none = frame();
    if (c.readAgain) {
      EXPECT_NE(changed, first);
      EXPECT_EQ(gone, none);
      EXPECT_EQ(again, gone);
      EXPECT_NE(gone, first);
      // The user hears once that the file went, not on every frame.
      EXPECT_TRUE(warned);
      EXPECT_FALSE(warnedAgain);
    } else {
      EXPECT_EQ(changed, first);
      EXPECT_EQ(gone, first);
      fx_->setChoice("viewTransform", 1);  // the MV shoulder: the first frame did use the file
      EXPECT_NE(frame(), first);
    }
    EXPECT_EQ(plugin_->escapedExceptions(), 0);
  }
  unsetenv("MV_LUT_DIR");
}

// A creative LUT rewritten again and again while two threads render through it: every
// render finishes with success and nothing crashes (a frame may see either version,
// or none while the file is half written).
TEST_F(Faults, ALUTRewrittenWhileRendersRunOnOtherThreads) {
  TempDir dir;
  const std::string path = dir.write("look.cube", cube(0, 1));
  fx_->setString("lutFile", path);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      Image out(kBounds);
      RenderArgs args = RenderArgs::full(kBounds);
      args.images = {{"Source", &src_}, {"Output", &out}};
      for (int i = 0; i < 400 && !stop; ++i)
        if (fx_->render(args) != kOfxStatOK) ++failures;
      (void)t;
    });
  for (int i = 0; i < 60; ++i) {
    std::ofstream(path, std::ios::trunc) << cube(0.01 * (i % 7), 1 - 0.02 * (i % 5));
    touch(path, i + 1);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- actions out of order ---------------------------------------------------------------------

// Sequence actions missing, repeated or unpaired, purges and instance-changed events
// while other threads render, and a second load of the binary unloaded under a live
// instance: each action returns a status that is not a failure, every render gives the
// frame a plain render gives, and nothing escapes the plug-in.
TEST_F(Faults, ActionsOutOfOrderLeaveRendersAsTheyWere) {
  const std::vector<float> plain = frame();
  auto seq = [](double t = 0) {
    RenderArgs a = RenderArgs::full(kBounds, t);
    a.sequentialRenderStatus = true;
    return a;
  };
  // Renders on two threads, each with its own output, while `meanwhile` runs here;
  // every one of their frames must be the plain one.
  auto whileRendering = [&](const std::function<void()>& meanwhile) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        Image out(kBounds);
        RenderArgs args = RenderArgs::full(kBounds);
        args.images = {{"Source", &src_}, {"Output", &out}};
        for (int i = 0; i < 200 && !stop; ++i)
          if (fx_->render(args) != kOfxStatOK || pixels(out) != plain) ++wrong;
      });
    meanwhile();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  };
  struct Case {
    const char* what;
    std::function<std::vector<OfxStatus>()> run;
  };
  const Case cases[] = {
      {"render inside a sequence",
       [&] {
         RenderArgs a = seq();
         a.sequence = true;
         return std::vector<OfxStatus>{fx_->render(a)};
       }},
      {"end sequence render twice",
       [&] {
         return std::vector<OfxStatus>{fx_->beginSequenceRender(seq()), fx_->render(seq()),
                                       fx_->endSequenceRender(seq()), fx_->endSequenceRender(seq())};
       }},
      {"begin sequence render twice",
       [&] {
         return std::vector<OfxStatus>{fx_->beginSequenceRender(seq()), fx_->beginSequenceRender(seq()),
                                       fx_->render(seq()), fx_->endSequenceRender(seq())};
       }},
      {"end sequence render without a begin",
       [&] {
         return std::vector<OfxStatus>{fx_->endSequenceRender(seq()), fx_->render(seq())};
       }},
      {"purge caches twice, before a render",
       [&] {
         return std::vector<OfxStatus>{fx_->callAction(kOfxActionPurgeCaches), fx_->callAction(kOfxActionPurgeCaches)};
       }},
      {"purge caches while renders run",
       [&] {
         std::vector<OfxStatus> s;
         whileRendering([&] {
           for (int i = 0; i < 50; ++i) s.push_back(fx_->callAction(kOfxActionPurgeCaches));
         });
         return s;
       }},
      {"instance changed while renders of another frame run",
       [&] {
         std::vector<OfxStatus> s;
         whileRendering([&] {
           for (int i = 0; i < 20; ++i) {
             s.push_back(fx_->sendChanged("filmGate", kOfxChangeUserEdited, {double(i + 1), {1, 1}}));
             s.push_back(fx_->pressButton("clearMatch", {double(i + 1), {1, 1}}));
             s.push_back(fx_->sendChanged("Source", kOfxChangeUserEdited, {double(i + 1), {1, 1}}, kOfxTypeClip));
           }
         });
         return s;
       }},
      {"a second load unloaded with its instance alive",
       [&] {
         auto second = std::make_unique<mvrun::Plugin>();
         auto orphan = second->createInstance();
         Image out(kBounds);
         orphan->setImage("Source", &src_);
         orphan->setImage("Output", &out);
         std::vector<OfxStatus> s{orphan->render(RenderArgs::full(kBounds))};
         second.reset();  // destroys the instance, unloads; the library stays for plugin_
         orphan.reset();  // its plug-in is gone: no action reaches the binary
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (OfxStatus s : c.run()) EXPECT_TRUE(mvrun::succeeded(s)) << mvrun::statusName(s);
    EXPECT_EQ(frame(), plain);
    EXPECT_EQ(plugin_->escapedExceptions(), 0);
  }
}

}  // namespace
