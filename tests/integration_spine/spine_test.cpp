// The plug-in binary driven through our own OFX host: what a host reads from its
// description, and what the render action writes for every kind of request.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/builder.h"
#include "core/mv_kernel.h"
#include "runner.h"
#include "support/cpu_path.h"

namespace {

using mvrun::Image;
using mvrun::RenderArgs;

// A source with varied colours and alphas (some outside 0..1).
void fillPattern(Image& img) {
  // Bounds are half-open: x2 and y2 lie one past the last pixel. The loops use the image's own
  // origin, so a buffer that doesn't start at 0,0 is covered too.
  const OfxRectI b = img.bounds();
  for (int y = b.y1; y < b.y2; ++y)
    for (int x = b.x1; x < b.x2; ++x) {
      float* p = img.pixel(x, y);
      // The moduli set the ranges: red runs from -0.1 to 96/80 - 0.1 = 1.1, green from 0 to 1,
      // blue from 0 to 82/60 = 1.37 and alpha from -0.3 to 1.3. A clamp added anywhere on the way
      // to the output would therefore show up.
      p[0] = float((x * 37 + y * 11) % 97) / 80.0f - 0.1f;
      p[1] = float((x * 13 + y * 29) % 89) / 88.0f;
      p[2] = float((x * 7 + y * 3) % 83) / 60.0f;
      p[3] = float((x + y) % 5) * 0.4f - 0.3f;
    }
}

// The pipeline applied directly, with the block the default controls give.
std::vector<float> defaultBlock(int w, int h) {
  // Default-constructed Settings have to agree with the plug-in's default control values, because
  // callers compare this block's results with a render of an untouched instance. Changing a
  // default on one side only makes those tests fail. The cache is local, so no state carries over
  // between calls.
  mv::Settings s;
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, w, h, cache, block);
  return block;
}

// Loads the plug-in once for the suite and gives each test a new instance, so controls, clip
// images and callbacks set in one test don't reach the next. What lives on the plug-in or is
// static is reset in SetUp instead.
class Spine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_ = new mvrun::Plugin(); }
  static void TearDownTestSuite() {
    // Runs after the last test's fixture, and with it fx_, has been destroyed, so no instance
    // outlives the plug-in that created it.
    delete plugin_;
    plugin_ = nullptr;
  }
  void SetUp() override {
    // The CPU count and the log of thread requests are static, so they outlast a test: without
    // this reset, the 8 CPUs set last in ThreadCountAndBands would still apply in the tests after
    // it.
    mvrun::Plugin::setNumCPUs(4);
    mvrun::Plugin::clearThreadRequests();
    plugin_->clearMessages();
    fx_ = plugin_->createInstance();
  }
  // Static because GoogleTest builds a new fixture object for each test, while the loaded plug-in
  // has to be shared by them.
  static mvrun::Plugin* plugin_;
  std::unique_ptr<mvrun::Instance> fx_;
};
mvrun::Plugin* Spine::plugin_ = nullptr;

TEST_F(Spine, DescriptionAsAHostReadsIt) {
  const mvrun::PropertySet& e = plugin_->effectProperties();
  for (const char* label : {kOfxPropLabel, kOfxPropShortLabel, kOfxPropLongLabel})
    EXPECT_EQ(e.getString(label), "Morvane Workspace");
  EXPECT_EQ(e.getString(kOfxImageEffectPluginPropGrouping), "Morvane");
  // rfind with position 0 can only match at the start, so this is a prefix test: the text after
  // the colon may change freely.
  EXPECT_EQ(e.getString(kOfxPropPluginDescription).rfind("The Morvane iPad color workspace for Resolve: ", 0), 0u);
  // The vectors are compared whole, so order and duplicates count: listing General before Filter
  // would fail as well.
  EXPECT_EQ(e.getStrings(kOfxImageEffectPropSupportedContexts),
            (std::vector<std::string>{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
  EXPECT_EQ(e.getStrings(kOfxImageEffectPropSupportedPixelDepths), (std::vector<std::string>{kOfxBitDepthFloat}));
  for (const char* off : {kOfxImageEffectPluginPropSingleInstance, kOfxImageEffectPluginPropHostFrameThreading,
                          kOfxImageEffectPropSupportsMultiResolution, kOfxImageEffectPropSupportsTiles,
                          kOfxImageEffectPropTemporalClipAccess, kOfxImageEffectPluginPropFieldRenderTwiceAlways,
                          kOfxImageEffectPropSupportsMultipleClipPARs})
    EXPECT_EQ(e.getInt(off), 0) << off;
  EXPECT_EQ(e.getString(kOfxImageEffectPluginRenderThreadSafety), kOfxImageEffectRenderInstanceSafe);
  // Metal only where the build has it: macOS.
#ifdef __APPLE__
  EXPECT_EQ(e.getString(kOfxImageEffectPropMetalRenderSupported), "true");
#else
  EXPECT_EQ(e.getString(kOfxImageEffectPropMetalRenderSupported), "false");
#endif
  EXPECT_EQ(e.getString(kOfxImageEffectPropOpenCLRenderSupported), "true");
  EXPECT_EQ(plugin_->versionMajor(), 1u);
  EXPECT_EQ(plugin_->versionMinor(), 0u);
  const std::string id = plugin_->identifier();
  // ".workspace" is 10 characters long. Only this ending is pinned, so the prefix of the
  // identifier may vary. An identifier shorter than 10 characters would make substr throw.
  EXPECT_EQ(id.substr(id.size() - 10), ".workspace");

  // Both contexts describe the same clips and controls.
  plugin_->describeInContext(kOfxImageEffectContextGeneral);
  for (const char* context : {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}) {
    const auto clips = plugin_->clips(context);
    // ASSERT rather than EXPECT, since the next lines index both elements and would read past the
    // end of a shorter list.
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].name, "Source");
    EXPECT_EQ(clips[1].name, "Output");
    for (const auto& c : clips) {
      EXPECT_EQ(c.props->getStrings(kOfxImageEffectPropSupportedComponents),
                (std::vector<std::string>{kOfxImageComponentRGBA}));
      EXPECT_EQ(c.props->getInt(kOfxImageEffectPropSupportsTiles), 0);
    }
    EXPECT_EQ(clips[0].props->getInt(kOfxImageEffectPropTemporalClipAccess), 0);
    EXPECT_EQ(clips[0].props->getInt(kOfxImageClipPropIsMask), 0);
    const auto params = plugin_->params(context);
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params[0].name, "Controls");
    EXPECT_EQ(params[0].type, kOfxParamTypePage);
  }
}

// Through the scalar kernel and through the fastest path this processor has, the
// render is the pipeline bit for bit (the vector paths give the kernel's values).
TEST_F(Spine, RenderEqualsThePipelineAppliedDirectly) {
  const OfxRectI b{0, 0, 64, 40};
  Image src(b), dst(b);
  fillPattern(src);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &dst);
  // Built once and used for both paths, so scalar and fastest are held to the same reference. The
  // size has to equal the rendered frame, because parts of the pipeline depend on position.
  const auto block = defaultBlock(64, 40);
  for (const char* path : {"scalar", "fastest"}) {
    SCOPED_TRACE(path);
    const ScopedCpuPath use(path);
    ASSERT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatOK);
    for (int y = b.y1; y < b.y2; ++y)
      for (int x = b.x1; x < b.x2; ++x) {
        const float* s = src.pixel(x, y);
        const float* d = dst.pixel(x, y);
        // OFX rows count upwards from the bottom, while the kernel is given rows counted from the
        // top: for this 40-row frame, y = 0 becomes 39 and y = 39 becomes 0. Dropping the flip
        // would turn position-dependent effects upside down.
        const MVV3 e = mv_pixel(block.data(), mv_v3(s[0], s[1], s[2]), float(x), float(40 - 1 - y));
        ASSERT_EQ(d[0], e.x) << x << "," << y;
        ASSERT_EQ(d[1], e.y) << x << "," << y;
        ASSERT_EQ(d[2], e.z) << x << "," << y;
        // The kernel returns three channels only, so alpha is checked against the source pixel,
        // including its values below 0 and above 1.
        ASSERT_EQ(d[3], s[3]) << "alpha passes through unchanged";
      }
  }
  // Counts images fetched from the host and not given back. Both renders must have released their
  // source and output.
  EXPECT_EQ(fx_->outstandingImages(), 0);
}

TEST_F(Spine, HolesInTheSourceBecomeTransparentBlack) {
  const OfxRectI out{0, 0, 32, 16};
  // The source image holds only x 8..23 and y 4..11 of the 32 x 16 output, though its region of
  // definition is set below to the whole frame. The 9s in the output tell a pixel that was skipped
  // from one written as zero.
  Image src({8, 4, 24, 12}), dst(out);
  src.fill(0.5f, 0.5f, 0.5f, 0.75f);
  dst.fill(9, 9, 9, 9);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &dst);
  fx_->setRegionOfDefinition("Source", {0, 0, 32, 16});
  ASSERT_EQ(fx_->render(RenderArgs::full(out)), kOfxStatOK);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      const float* d = dst.pixel(x, y);
      const bool inside = x >= 8 && x < 24 && y >= 4 && y < 12;
      if (inside) {
        // The colour goes through the default pipeline, which may round, hence the tolerance.
        // Alpha is copied and has to match exactly.
        EXPECT_NEAR(d[0], 0.5, 1e-4);
        EXPECT_EQ(d[3], 0.75f);
      } else {
        EXPECT_TRUE(d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) << x << "," << y;
      }
    }
}

// A window writes exactly its pixels inside the image: one reaching past the image
// renders the part the image holds (it once rendered nothing and succeeded, leaving
// the host's stale pixels in a frame it took as rendered), an empty or inverted one
// writes nothing.
TEST_F(Spine, WindowsWriteExactlyTheirPixelsInsideTheImage) {
  // Alpha serves as the marker for a written pixel: the source has 1 and the output is preset to
  // 9, so the result doesn't depend on what the grade does to the colours.
  const OfxRectI b{0, 0, 16, 16};
  Image src(b), dst(b);
  src.fill(0.2f, 0.3f, 0.4f, 1);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &dst);
  const struct {
    OfxRectI window, written;
  } cases[] = {
      {{2, 3, 7, 5}, {2, 3, 7, 5}},        // inside
      {{8, 8, 20, 16}, {8, 8, 16, 16}},    // past the right edge
      {{-1, 0, 4, 4}, {0, 0, 4, 4}},       // past the left edge
      {{-5, -5, 30, 30}, {0, 0, 16, 16}},  // around the whole image
      {{4, 12, 9, 40}, {4, 12, 9, 16}},    // past the top
      {{20, 0, 30, 16}, {0, 0, 0, 0}},     // beside the image
      {{4, 4, 4, 8}, {0, 0, 0, 0}},        // empty
      {{5, 5, 3, 9}, {0, 0, 0, 0}},        // inverted
  };
  for (const auto& c : cases) {
    // Refilled for each case, or pixels written by an earlier window would look as if this one had
    // written them.
    dst.fill(9, 9, 9, 9);
    EXPECT_EQ(fx_->render(RenderArgs::full(c.window)), kOfxStatOK);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // A written rectangle of {0, 0, 0, 0} makes this false for every pixel, so those cases
        // demand that the whole image still holds 9.
        const bool in = x >= c.written.x1 && x < c.written.x2 && y >= c.written.y1 && y < c.written.y2;
        ASSERT_EQ(dst.pixel(x, y)[3], in ? 1.0f : 9.0f)
            << "window " << c.window.x1 << "," << c.window.y1 << "-" << c.window.x2 << "," << c.window.y2 << " pixel "
            << x << "," << y;
      }
  }
}

TEST_F(Spine, RenderScaleHalvesTheFrameHandedToTheBuilder) {
  // A 2.35 gate with opaque bars is positional: its bars follow the frame size.
  fx_->setChoice("filmGate", 4);
  const OfxRectI half{0, 0, 50, 40};  // a 100 x 80 frame at scale 0.5
  Image src(half), dst(half);
  src.fill(0.6f, 0.6f, 0.6f, 1);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &dst);
  // The region of definition is in full-scale coordinates, while image bounds are in pixels at the
  // render scale: 100 x 80 at 0.5 gives the 50 x 40 passed to buildParams below.
  fx_->setRegionOfDefinition("Source", {0, 0, 100, 80});
  RenderArgs args = RenderArgs::full(half);
  args.renderScale = {0.5, 0.5};
  ASSERT_EQ(fx_->render(args), kOfxStatOK);

  mv::Settings s;
  s.gateAspect = 2.35f;
  mv::CubeCache cache;
  std::vector<float> block;
  mv::buildParams(s, 50, 40, cache, block);
  int bars = 0;
  for (int y = 0; y < 40; ++y) {
    const MVV3 e = mv_pixel(block.data(), mv_v3(0.6f, 0.6f, 0.6f), 10.0f, float(40 - 1 - y));
    EXPECT_EQ(dst.pixel(10, y)[0], e.x) << y;
    // Adds 1 for each near-black row. A 2.35 picture 50 pixels wide is about 21 rows high, which
    // leaves roughly 18 of the 40 rows to the bars.
    bars += dst.pixel(10, y)[0] < 0.01f;
  }
  // Without this, the comparison above would also pass if neither side drew a gate.
  EXPECT_GT(bars, 10);  // the gate is really there
}

TEST_F(Spine, ThreadCountAndBands) {
  struct Case {
    OfxRectI window;
    unsigned cpus, threads;
  } cases[] = {
      {{0, 0, 100, 30}, 4, 1},     // 3000 pixels: one thread
      {{0, 0, 1920, 1080}, 4, 4},  // 506 before the CPU cap
      {{0, 0, 1920, 1080}, 1, 1},
      {{0, 0, 64, 192}, 8, 3},  // 12288 / 4096
  };
  // The expected count is the pixel count divided by 4096, rounded down, at least 1 and at most
  // the CPU count. 1920 x 1080 = 2073600 pixels gives 506, capped to 4 or to 1; 64 x 192 gives 3,
  // below its cap of 8.
  for (const Case& c : cases) {
    mvrun::Plugin::setNumCPUs(c.cpus);
    mvrun::Plugin::clearThreadRequests();
    Image src(c.window), dst(c.window);
    dst.fill(9, 9, 9, 9);
    fx_->setImage("Source", &src);
    fx_->setImage("Output", &dst);
    // Atomic because the bands call the abort callback from several threads at once.
    std::atomic<long> polls{0};
    fx_->setAbortCallback([&] {
      ++polls;
      return false;
    });
    ASSERT_EQ(fx_->render(RenderArgs::full(c.window)), kOfxStatOK);
    const auto requests = mvrun::Plugin::threadRequests();
    // With one band the plug-in may either skip the thread suite or ask it for a single thread;
    // both are accepted.
    if (c.threads == 1)
      EXPECT_TRUE(requests.empty() || requests == std::vector<unsigned>{1});
    else
      EXPECT_EQ(requests, std::vector<unsigned>{c.threads});
    // Every row is polled once, by exactly one band, and every pixel written.
    EXPECT_EQ(polls.load(), c.window.y2 - c.window.y1);
    for (int y = c.window.y1; y < c.window.y2; ++y) ASSERT_NE(dst.pixel(c.window.x2 - 1, y)[0], 9.0f) << y;
  }
}

// 512 x 64 pixels would fill 8 bands, so the cap of 2 CPUs gives two, and both have to stop. The
// first pixel of each row still holding 9 shows that the poll comes before the row is written. An
// abort is reported as kOfxStatOK, not as an error.
TEST_F(Spine, AbortStopsEveryBandAndTheRenderSucceeds) {
  mvrun::Plugin::setNumCPUs(2);
  const OfxRectI b{0, 0, 512, 64};
  Image src(b), dst(b);
  dst.fill(9, 9, 9, 9);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &dst);
  fx_->setAbortCallback([] { return true; });
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatOK);
  for (int y = 0; y < 64; ++y) ASSERT_EQ(dst.pixel(0, y)[0], 9.0f);
}

// Breaks one condition at a time and restores it before the next, so each status has a single
// cause. The successful render at the end shows that the failures leave the instance usable.
TEST_F(Spine, FailureStatuses) {
  const OfxRectI b{0, 0, 8, 8};
  Image src(b), dst(b);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &dst);

  fx_->setClipFormat("Output", kOfxBitDepthByte, kOfxImageComponentRGBA);
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatErrUnsupported);
  fx_->setClipFormat("Output", kOfxBitDepthFloat, kOfxImageComponentRGB);
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatErrUnsupported);
  fx_->setClipFormat("Output", kOfxBitDepthFloat, kOfxImageComponentRGBA);

  fx_->setImage("Source", nullptr);
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatFailed);
  fx_->setImage("Source", &src);
  // Each image is missing in turn, so whichever one the plug-in fetches first, one of the two
  // cases fails with the other image already in hand and tests its release.
  fx_->setImage("Output", nullptr);
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatFailed);
  fx_->setImage("Output", &dst);
  EXPECT_EQ(fx_->outstandingImages(), 0) << "an image already fetched is released";

  // Only the source changes here, so the two images disagree and the status is kOfxStatErrValue.
  // When both change alike, further down, they agree with each other but are of an unsupported
  // kind, which gives kOfxStatErrUnsupported.
  src.pixelDepth = kOfxBitDepthHalf;
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatErrValue);
  src.pixelDepth = kOfxBitDepthFloat;
  src.components = kOfxImageComponentRGB;
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatErrValue);
  src.components = kOfxImageComponentRGBA;
  // Images of another kind than the float RGBA clips say (a host's mistake) are
  // refused before a pixel is read.
  src.pixelDepth = dst.pixelDepth = kOfxBitDepthByte;
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatErrUnsupported);
  src.pixelDepth = dst.pixelDepth = kOfxBitDepthFloat;
  src.components = dst.components = kOfxImageComponentRGB;
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatErrUnsupported);
  src.components = dst.components = kOfxImageComponentRGBA;

  RenderArgs cuda = RenderArgs::full(b);
  cuda.cudaEnabled = true;
  EXPECT_EQ(fx_->render(cuda), kOfxStatErrUnsupported);
  EXPECT_EQ(fx_->outstandingImages(), 0);
  EXPECT_TRUE(plugin_->messages().empty()) << "only a GPU path's failure posts a message";
  EXPECT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatOK);
}

TEST_F(Spine, MetalPathRunsTheWholeImageOrReportsItsFailure) {
  const OfxRectI b{0, 0, 40, 20};
  Image src(b), dst(b), cpu(b);
  fillPattern(src);
  fx_->setImage("Source", &src);
  fx_->setImage("Output", &cpu);
  {
    // The inner block ends this object's life before the Metal render starts, so the scalar choice
    // covers only the reference image.
    const ScopedCpuPath kernel("scalar");  // the kernel the Metal path runs
    ASSERT_EQ(fx_->render(RenderArgs::full(b)), kOfxStatOK);
  }

  // The whole destination is processed, whatever the window.
  int queue = 0;
  // The window asks for 10 x 10 pixels, yet all 40 x 20 are compared below. The address of a plain
  // int is enough as a command queue here, where it only has to be non-null.
  RenderArgs metal = RenderArgs::full({0, 0, 10, 10});
  metal.metalEnabled = true;
  metal.metalCommandQueue = &queue;
  fx_->setImage("Output", &dst);
  ASSERT_EQ(fx_->render(metal), kOfxStatOK);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(dst.pixel(x, y)[c], cpu.pixel(x, y)[c]) << x << "," << y;

  metal.metalCommandQueue = nullptr;  // no device: the compile fails
  EXPECT_EQ(fx_->render(metal), kOfxStatFailed);
  // SetUp cleared the messages, so a count of exactly 1 also shows that the successful Metal
  // render posted none.
  const auto msgs = plugin_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type, kOfxMessageError);
  EXPECT_EQ(msgs[0].id, "");
  EXPECT_EQ(msgs[0].text, "Metal compile failed: unknown");
}

TEST(SpineBundle, ExportsOnlyItsPublicNames) {
  // RTLD_NOW resolves undefined functions at load, so a missing one fails here with dlerror's text
  // rather than at a later call. RTLD_LOCAL keeps the library's names out of the global scope.
  void* lib = dlopen(MV_BUNDLE_BINARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // C++ functions are looked up by mangled name, which encodes the parameter types: changing the
  // signature of chooseFileToOpen changes the string needed here.
  for (const char* name : {"OfxGetNumberOfPlugins", "OfxGetPlugin", "RunMetalKernel", "gMetalLastError",
                           "_ZN2mv16chooseFileToOpenERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_"
                           "RKSt6vectorIS5_SaIS5_EE"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // dlsym with a handle searches that library and its dependencies, not the test program, so the
  // test's own use of buildParams can't make these lookups succeed.
  for (const char* name :
       {"kMVKernelSource", "_ZN2mv11buildParamsERKNS_8SettingsEiiRNS_9CubeCacheERSt6vectorIfSaIfEE", "gMetalMutex"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  dlclose(lib);
}

// The libraries the bundle binary needs resolve to files inside the bundle, apart
// from the C and C++ runtimes (and a sanitizer build's own runtimes).
TEST(SpineBundle, NeedsNothingOutsideTheBundleButTheRuntimes) {
  const std::string binary = MV_BUNDLE_BINARY_PATH;
  // Keeps the path up to and including the slash before the platform folder:
  // "/x/Contents/Linux-x86-64/p.ofx" gives "/x/Contents/".
  const std::string contents = binary.substr(0, binary.rfind("/Linux-x86-64/") + 1);
  // The quotes keep a path with spaces in one piece, and 2>&1 puts ldd's error text into the
  // output that the failure message prints.
  FILE* ldd = popen(("ldd '" + binary + "' 2>&1").c_str(), "r");
  ASSERT_NE(ldd, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, ldd)) out += buf;
  ASSERT_EQ(pclose(ldd), 0) << out;
  const char* runtimes[] = {"linux-vdso.so",      "libc.so",    "libm.so",     "libstdc++.so", "libgcc_s.so",
                            "ld-linux-x86-64.so", "libasan.so", "libubsan.so", "libtsan.so"};
  int inBundle = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // ldd indents its lines, so the leading blanks are removed before matching prefixes.
    // "libm.so.6 => ..." then starts with "libm.so", whatever the version suffix. The loader is
    // listed by full path, which is why a runtime name after a slash counts too.
    const std::string name = line.substr(line.find_first_not_of(" \t"));
    bool runtime = false;
    for (const char* r : runtimes)
      runtime = runtime || name.rfind(r, 0) == 0 || name.find(std::string("/") + r) != std::string::npos;
    if (runtime) continue;
    const size_t arrow = line.find("=> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const std::string where = line.substr(arrow + 3);
    // The path is compared as ldd prints it, with "/../" left in. A library that can't be found
    // reads "=> not found" and fails here as well.
    EXPECT_NE(where.find(contents + "Linux-x86-64/../Libraries/"), std::string::npos) << line;
    ++inBundle;
  }
  // Guards against an empty pass: if the binary needed no bundled library, the loop above would
  // have checked nothing.
  EXPECT_GE(inBundle, 2) << "SLEEF and Highway travel in the bundle:\n" << out;
}

// A host with a warm plug-in cache describes the same descriptor again: the lists
// stay as one description leaves them.
TEST(SpineHost, DescribingTwiceListsEachContextAndDepthOnce) {
  // Loads its own plug-in, as the option applies at load time. If the second description appended
  // to the lists instead of replacing them, the contexts would read Filter, General, Filter,
  // General and the comparison would fail.
  mvrun::LoadOptions opts;
  opts.describeTwice = true;
  mvrun::Plugin plugin(opts);
  const mvrun::PropertySet& e = plugin.effectProperties();
  EXPECT_EQ(e.getStrings(kOfxImageEffectPropSupportedContexts),
            (std::vector<std::string>{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
  EXPECT_EQ(e.getStrings(kOfxImageEffectPropSupportedPixelDepths), (std::vector<std::string>{kOfxBitDepthFloat}));
  auto fx = plugin.createInstance();
  const OfxRectI b{0, 0, 8, 4};
  Image src(b), dst(b);
  src.fill(0.5f, 0.25f, 0.125f, 1);
  fx->setImage("Source", &src);
  fx->setImage("Output", &dst);
  EXPECT_EQ(fx->render(RenderArgs::full(b)), kOfxStatOK);
}

TEST(SpineHost, RendersWithoutAMultiThreadSuite) {
  mvrun::LoadOptions opts;
  opts.multiThreadSuite = false;
  mvrun::Plugin plugin(opts);
  auto fx = plugin.createInstance();
  // 256 x 128 pixels is 8 times 4096, enough to be split into bands if the suite were there.
  // Without it, the render still has to reach every row, which the last column checks.
  const OfxRectI b{0, 0, 256, 128};
  Image src(b), dst(b);
  src.fill(0.5f, 0.25f, 0.125f, 1);
  dst.fill(9, 9, 9, 9);
  fx->setImage("Source", &src);
  fx->setImage("Output", &dst);
  ASSERT_EQ(fx->render(RenderArgs::full(b)), kOfxStatOK);
  for (int y = 0; y < 128; ++y) ASSERT_NE(dst.pixel(255, y)[0], 9.0f);
}

}  // namespace
