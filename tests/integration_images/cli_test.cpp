// mv-run on image files as a user runs it: float footage through the bundle without
// rounding, sequences with animated grain, missing frames, existing outputs and bad
// arguments. Each run is a process of its own; its outputs go to a test folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image_io.h"
#include "runner.h"
#include "support/temp_dir.h"

namespace {

using mvrun::Image;

const char* const kLogC3 = "ARRI ALEXA - LogC3 EI 800 / AWG3";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int status = -1;  // the exit status, or -1 when the program did not exit
  std::string err;  // what it wrote on standard error
};

// Runs mv-run with args, its standard output discarded and its standard error kept;
// a file size limit in bytes when fileLimit is not 0.
Ran mvRun(const TempDir& dir, const std::vector<std::string>& args, rlim_t fileLimit = 0) {
  const std::string errPath = dir.path() + "/.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_WRONLY);
    dup2(err, 2);
    dup2(null, 1);
    if (fileLimit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fileLimit, fileLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(MV_RUN_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MV_RUN_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Ran r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = readFile(errPath);
  std::remove(errPath.c_str());
  return r;
}

// A 16 x 8 frame of LogC3 code values with colours outside 0..1 (negative and above
// 1), different for each seed.
Image footage(int seed) {
  Image img({0, 0, 16, 8});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      float* p = img.pixel(x, y);
      p[0] = 0.1f + 0.05f * float(x) + 0.01f * float(seed);  // up to 0.9
      p[1] = 0.39f + 0.02f * float(y);
      p[2] = -0.2f + 0.1f * float(x + y);  // -0.2 to 2
      p[3] = 1.0f;
    }
  img.pixel(3, 2)[0] = 1.7f;
  img.pixel(4, 2)[1] = -0.35f;
  return img;
}

bool samePixels(const Image& a, const Image& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.pixel(0, y), b.pixel(0, y), size_t(a.width()) * 16) != 0) return false;
  return true;
}

// A float EXR of camera log values comes out of mv-run equal, float for float, to the
// bundle's render of the same values in memory.
TEST(MvRun, FloatFootageComesOutAsTheBundleRendersIt) {
  TempDir dir;
  const Image src = footage(0);
  mvrun::writeImage(dir.file("plate.exr"), src, mvrun::Depth::Float);
  const Ran r = mvRun(dir, {"--set", std::string("inputEncoding=") + kLogC3, "--set", "exposure=0.7",
                            dir.file("plate.exr"), dir.file("graded.exr")});
  ASSERT_EQ(r.status, 0) << r.err;

  mvrun::Plugin plugin;
  auto fx = plugin.createInstance();
  ASSERT_EQ(fx->userSetText("inputEncoding", kLogC3), kOfxStatOK);
  ASSERT_EQ(fx->userSetText("exposure", "0.7"), kOfxStatOK);
  Image in = src, want(src.bounds());
  fx->setImage("Source", &in);
  fx->setImage("Output", &want);
  ASSERT_EQ(fx->render(mvrun::RenderArgs::full(src.bounds())), kOfxStatOK);

  // The file held the values outside 0..1 as they were, and the output is the render's.
  EXPECT_TRUE(samePixels(mvrun::loadImage(dir.file("plate.exr")), src));
  EXPECT_TRUE(samePixels(mvrun::loadImage(dir.file("graded.exr")), want));

  // --bundle takes the bundle folder, as users name an OFX plug-in, as well as its binary.
  const Ran named = mvRun(dir, {"--bundle", plugin.bundlePath() + "/", "--set", std::string("inputEncoding=") + kLogC3,
                                "--set", "exposure=0.7", dir.file("plate.exr"), dir.file("named.exr")});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(samePixels(mvrun::loadImage(dir.file("named.exr")), want));
}

// Five frames with grain render at their own times: five different pictures from the
// same input, and the same five again on a second run.
TEST(MvRun, ASequenceRendersEachFrameAtItsTime) {
  TempDir dir;
  for (int f = 1; f <= 5; ++f) mvrun::writeImage(dir.file("in.000" + std::to_string(f) + ".exr"), footage(0));
  const std::vector<std::string> args{
      "--set", "grainAmount=0.8", "--quiet", "--force", dir.file("in.%04d.exr"), dir.file("out.%04d.exr"), "--frames",
      "1-5"};
  ASSERT_EQ(mvRun(dir, args).status, 0);
  auto outputs = [&] {
    std::vector<Image> frames;
    for (int f = 1; f <= 5; ++f) frames.push_back(mvrun::loadImage(dir.file("out.000" + std::to_string(f) + ".exr")));
    return frames;
  };
  const std::vector<Image> first = outputs();
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) EXPECT_FALSE(samePixels(first[i], first[j])) << i + 1 << " and " << j + 1;
  const Ran again = mvRun(dir, args);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");  // --quiet: no summary
  const std::vector<Image> second = outputs();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(samePixels(first[i], second[i])) << i + 1;
}

// A missing frame in the middle is reported by number and the others are written; with
// --strict the run stops there and fails.
TEST(MvRun, AMissingFrameIsReportedAndSkipped) {
  TempDir dir;
  for (int f : {1, 2, 4, 5}) mvrun::writeImage(dir.file("in." + std::to_string(f) + ".png"), footage(f));
  Ran r = mvRun(dir, {dir.file("in.%d.png"), dir.file("out.%d.png"), "--frames", "1-5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("frame 3: missing input " + dir.file("in.3.png")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("4 of 5 frames written, 1 missing, 0 failed"), std::string::npos) << r.err;
  for (int f : {1, 2, 4, 5}) EXPECT_EQ(entries(dir.path()).count("out." + std::to_string(f) + ".png"), 1u) << f;
  EXPECT_EQ(entries(dir.path()).count("out.3.png"), 0u);

  TempDir strict;
  for (int f : {1, 2, 4, 5}) mvrun::writeImage(strict.file("in." + std::to_string(f) + ".png"), footage(f));
  r = mvRun(strict, {"--strict", strict.file("in.%d.png"), strict.file("out.%d.png"), "--frames", "1-5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("frame 3: missing input"), std::string::npos) << r.err;
  const std::set<std::string> files = entries(strict.path());
  EXPECT_EQ(files.count("out.1.png") + files.count("out.2.png"), 2u);
  EXPECT_EQ(files.count("out.4.png") + files.count("out.5.png"), 0u);
}

// An existing output stays as it is unless --force is given; nothing of the run is
// written while one is in the way.
TEST(MvRun, NoOutputIsReplacedWithoutForce) {
  TempDir dir;
  for (int f : {1, 2}) mvrun::writeImage(dir.file("in." + std::to_string(f) + ".exr"), footage(f));
  const std::string kept = dir.write("out.2.exr", "the user's frame");
  const std::vector<std::string> args{dir.file("in.%d.exr"), dir.file("out.%d.exr"), "--frames", "1-2"};
  Ran r = mvRun(dir, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(kept + " exists"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(kept), "the user's frame");
  EXPECT_EQ(entries(dir.path()).count("out.1.exr"), 0u);

  const std::string still = dir.write("still.exr", "the user's still");
  r = mvRun(dir, {dir.file("in.1.exr"), still});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(still), "the user's still");

  std::vector<std::string> forced = args;
  forced.push_back("--force");
  r = mvRun(dir, forced);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mvrun::loadImage(kept).width(), 16);
}

// A write that fails part way (the file size limit) keeps the good output that was
// there and leaves nothing else.
TEST(MvRun, AFailedWriteKeepsTheOldOutput) {
  TempDir dir;
  Image big({0, 0, 256, 256});  // noise, which no compression shrinks to the limit
  unsigned seed = 1;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 4; ++c) big.pixel(x, y)[c] = float((seed = seed * 1103515245u + 12345u) >> 8) / 16777216.0f;
  mvrun::writeImage(dir.file("in.exr"), big);
  const std::string out = dir.file("out.exr");
  mvrun::writeImage(out, footage(1));
  const std::string good = readFile(out);
  const Ran r = mvRun(dir, {"--force", dir.file("in.exr"), out}, 16384);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("write failed: " + out), std::string::npos) << r.err;
  EXPECT_TRUE(readFile(out) == good);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"in.exr", "out.exr"}));
}

// EXR outputs take the compression asked for (zip without --compression); the pixels
// come back the same whichever lossless one wrote them.
TEST(MvRun, ExrOutputsTakeTheCompressionAskedFor) {
  TempDir dir;
  mvrun::writeImage(dir.file("plate.exr"), footage(0));
  const mvrun::Image zip = [&] {
    EXPECT_EQ(mvRun(dir, {dir.file("plate.exr"), dir.file("zip.exr")}).status, 0);
    return mvrun::loadImage(dir.file("zip.exr"));
  }();
  for (const char* compression : {"none", "zip", "piz", "dwaa"}) {
    SCOPED_TRACE(compression);
    const std::string out = dir.file(std::string(compression) + ".exr");
    const Ran r = mvRun(dir, {"--force", "--compression", compression, dir.file("plate.exr"), out});
    ASSERT_EQ(r.status, 0) << r.err;
    auto in = OIIO::ImageInput::open(out);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().get_string_attribute("compression"), compression);
    if (std::string(compression) != "dwaa") EXPECT_TRUE(samePixels(mvrun::loadImage(out), zip));
  }
  auto in = OIIO::ImageInput::open(dir.file("zip.exr"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->spec().get_string_attribute("compression"), "zip");
}

// Bad arguments and bad inputs: a failing status, a message naming the argument or the
// file, and no output.
TEST(MvRun, BadArgumentsAndInputsFailWithoutOutput) {
  TempDir dir;
  mvrun::writeImage(dir.file("in.1.exr"), footage(1));
  const std::string cut = dir.write("cut.exr", readFile(dir.file("in.1.exr")).substr(0, 300));
  const std::string in = dir.file("in.%d.exr"), out = dir.file("out.%d.exr");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{dir.file("in.1.exr"), dir.file("out.exr"), "--frames", "1-2"}, 2, "has no frame field"},
      {{in, dir.file("out.exr"), "--frames", "1-2"}, 2, dir.file("out.exr") + "\" has no frame field"},
      {{in, out, "--frames", "5-1"}, 2, "--frames 5-1 runs backwards"},
      {{in, out, "--frames", "0-999999999"}, 2, "more than the 1000000 one run renders"},
      {{in, out, "--frames", "one-two"}, 2, "--frames needs"},
      {{in, dir.file("out.%d.exr"), "--frames", "7-9"}, 1, "no input frame of " + in + " exists in frames 7-9"},
      {{in, dir.file("out.%d.%d.exr"), "--frames", "1"}, 2, "more than one frame field"},
      {{in, dir.file("out.exr")}, 2, "names a sequence: give its frames with --frames"},
      {{cut, dir.file("out.exr")}, 1, "cannot read the image " + cut},
      {{dir.file("in.1.exr"), dir.file("out.gif")}, 2, "cannot write " + dir.file("out.gif")},
      {{"--depth", "16", dir.file("in.1.exr"), dir.file("out.exr")}, 2, "cannot hold 16-bit samples"},
      {{"--compression", "lzma", dir.file("in.1.exr"), dir.file("out.exr")}, 2, "unknown EXR compression \"lzma\""},
      {{"--compression", "piz", dir.file("in.1.exr"), dir.file("out.tif")},
       2,
       "cannot write " + dir.file("out.tif") + " with piz compression: only OpenEXR files take one"},
  };
  for (const auto& c : cases) {
    const Ran r = mvRun(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"in.1.exr", "cut.exr"})) << c.says;
  }
}

}  // namespace
