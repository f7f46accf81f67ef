// The .cube export's pieces: the fixed formatter against the C library, the header
// and file names, the reader reading back what we write, and the file replacement's
// failure paths (nothing left behind, the old file intact).
#include "lut/lut_export.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/cube.h"
#include "pipeline/camera.h"
#include "host/presets.h"
#include "support/temp_dir.h"

namespace {

std::string printfFixed7(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.7f", v);
  return buf;
}

std::string ours(float v) {
  char buf[64];
  return std::string(buf, mv::formatFixed7(v, buf));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the formatter --------------------------------------------------------------------

// Every value printf("%.7f") rounds in a way a shortcut can get wrong: exact ties
// (only odd multiples of 1/256 are ties in 0..1), the floats either side of every
// decimal halfway point on a stride, the lattice inputs, subnormals and signed zero,
// and random floats over the whole 0..1 exponent range.
TEST(FixedFormat, MatchesPrintfInTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  std::vector<float> values = {0.0f,   -0.0f,         1.0f,          0.5f,          1e-45f,      1.17549435e-38f,
                               1e-8f,  4.9999999e-8f, 5e-8f,         5.0000001e-8f, 0.99999994f, 0.9999999f,
                               -1e-9f, -0.25f,        1.5f,          123.456f,      8388607.5f,  8388608.0f,
                               1e10f,  3.4028235e38f, -3.4028235e38f};
  for (int j = 1; j < 256; j += 2) {
    float tie = j / 256.0f;
    values.push_back(tie);
    for (int step = 0; step < 3; ++step) {
      values.push_back(tie = std::nextafter(tie, 2.0f));
    }
    tie = j / 256.0f;
    for (int step = 0; step < 3; ++step) values.push_back(tie = std::nextafter(tie, -1.0f));
  }
  for (long d = 0; d < 10000000; d += 9973) {
    const float near = static_cast<float>((d + 0.5) / 1e7);
    values.push_back(near);
    values.push_back(std::nextafter(near, 2.0f));
    values.push_back(std::nextafter(near, -1.0f));
  }
  for (int n = 2; n <= 65; ++n)
    for (int i = 0; i < n; ++i) values.push_back(static_cast<float>(i) / static_cast<float>(n - 1));
  std::mt19937 random(12345);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::uniform_int_distribution<std::uint32_t> bits(0, 0x3f800000u);  // every float in 0..1
  for (int i = 0; i < 100000; ++i) {
    values.push_back(uniform(random));
    const std::uint32_t b = bits(random);
    float v;
    std::memcpy(&v, &b, sizeof v);
    values.push_back(v);
  }
  int wrong = 0;
  for (const float v : values) {
    const std::string expected = printfFixed7(v);
    if (ours(v) != expected && ++wrong <= 10)
      ADD_FAILURE() << std::hexfloat << v << ": " << ours(v) << " vs " << expected;
  }
  EXPECT_EQ(wrong, 0) << "of " << values.size();
}

// ---- header and names ------------------------------------------------------------------

TEST(CubeHeader, LinesAndNames) {
  struct Case {
    int input;
    bool rec709;
    mv::LUTExport kind;
    int size;
    const char* title;
    const char* scope;
    const char* sizeLine;
    const char* fileName;
  } cases[] = {
      {mv::kInputLogC3, true, mv::LUTExport::FullPipeline, 33,
       "TITLE \"Morvane Workspace - ARRI ALEXA - LogC3 EI 800 / AWG3 to Rec.709 gamma 2.4\"",
       "# Full pipeline: camera input, match, refine, grade, looks and view transform.", "LUT_3D_SIZE 33",
       "Morvane_ARRI_ALEXA_-_LogC3_EI_800___AWG3_to_Rec709.cube"},
      {mv::kInputVenice, false, mv::LUTExport::FullPipeline, 65,
       "TITLE \"Morvane Workspace - Sony VENICE - S-Log3 to sRGB\"",
       "# Full pipeline: camera input, match, refine, grade, looks and view transform.", "LUT_3D_SIZE 65",
       "Morvane_Sony_VENICE_-_S-Log3_to_sRGB.cube"},
      {mv::kInputRedLogFilm, false, mv::LUTExport::LookOnly, 65, "TITLE \"Morvane Workspace - sRGB to sRGB\"",
       "# Look only (no camera input transform).", "LUT_3D_SIZE 65", "Morvane_Look_to_sRGB.cube"},
      {mv::kInputLogC4, true, mv::LUTExport::LookOnly, 17,
       "TITLE \"Morvane Workspace - Rec.709 gamma 2.4 to Rec.709 gamma 2.4\"",
       "# Look only (no camera input transform).", "LUT_3D_SIZE 33", "Morvane_Look_to_Rec709.cube"},
  };
  for (const Case& c : cases) {
    mv::Settings s;
    s.input = c.input;
    s.outputRec709 = c.rec709;
    const std::string expected = std::string(c.title) +
                                 "\n# Exported by the Morvane Workspace OFX plugin for DaVinci Resolve.\n" + c.scope +
                                 "\n# Grain, halation, bloom and film gates are spatial and are not included.\n"
                                 "# Full-range RGB 0..1 input, red varies fastest.\n" +
                                 c.sizeLine + "\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n";
    EXPECT_EQ(mv::cubeHeader(s, c.kind, c.size), expected) << c.fileName;
    EXPECT_EQ(mv::exportFileName(s, c.kind), c.fileName);
  }
}

// ---- what we write, read back ------------------------------------------------------------

// A grade with every lattice-expressible stage on, with an in-memory creative LUT.
mv::Settings busyGrade() {
  mv::Settings s;
  s.input = mv::kInputLogC3;
  s.view = 1;
  s.temperature = 4300;
  s.exposure = 0.3f;
  s.contrast = 0.2f;
  s.saturation = 0.15f;
  s.gain[1] = 1.05f;
  s.lift[0] = 0.02f;
  s.curves[0][1] = 0.23f;
  s.hue[0] = 5;
  s.sat[4] = -0.2f;
  s.paletteOn = true;
  s.paletteMids[0] = 0.56f;
  s.stockLook = 4;
  s.stockLookAmount = 0.7f;
  auto lut = std::make_shared<mv::ViewLUT>();
  lut->size = 5;
  for (int b = 0; b < 5; ++b)
    for (int g = 0; g < 5; ++g)
      for (int r = 0; r < 5; ++r) lut->data.insert(lut->data.end(), {0.01f + 0.95f * r / 4, g / 4.0f, 0.9f * b / 4});
  s.creativeLUT = lut;
  s.lutAmount = 0.8f;
  return s;
}

// Our reader takes every file we write (33 and 65 points, either kind) and gets the
// numbers the file holds, each the float nearest its text; those are our pipeline's
// values rounded to 7 decimals.
TEST(CubeExport, OurReaderReadsBackTheFileNumbers) {
  TempDir dir;
  const mv::Settings s = busyGrade();
  for (const int size : {33, 65})
    for (const mv::LUTExport kind : {mv::LUTExport::FullPipeline, mv::LUTExport::LookOnly}) {
      SCOPED_TRACE(std::to_string(size) + (kind == mv::LUTExport::LookOnly ? " look only" : " full"));
      const std::string path = dir.file("read back.cube");
      std::string error;
      ASSERT_TRUE(mv::exportCube(s, kind, path, error, size)) << error;
      mv::ViewLUT lut;
      ASSERT_TRUE(mv::parseCube(path, lut, error, false)) << error;
      ASSERT_EQ(lut.size, size);
      ASSERT_TRUE(lut.threeD);

      const std::string text = readFile(path);
      std::vector<float> written;
      const char* p = text.data() + mv::cubeHeader(s, kind, size).size();
      const char* end = text.data() + text.size();
      while (p < end) {
        float v;
        const auto r = std::from_chars(p, end, v);
        ASSERT_EQ(r.ec, std::errc());
        written.push_back(v);
        p = r.ptr + 1;
      }
      ASSERT_EQ(lut.data, written);

      std::vector<float> values;
      mv::evaluateLattice(s, kind, size, values);
      ASSERT_EQ(values.size(), written.size());
      for (size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(written[i], values[i], 5.0e-8 + 6e-8) << i;
    }
}

// The text is the same whatever locale the host runs in.
TEST(CubeExport, BytesIgnoreTheProcessLocale) {
  TempDir dir;
  const mv::Settings s = busyGrade();
  std::string error;
  ASSERT_TRUE(mv::exportCube(s, mv::LUTExport::FullPipeline, dir.file("c.cube"), error)) << error;
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale (tools/setup.sh makes one)";
  const bool ok = mv::exportCube(s, mv::LUTExport::FullPipeline, dir.file("de.cube"), error);
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(readFile(dir.file("de.cube")), readFile(dir.file("c.cube")));
}

// ---- failures -------------------------------------------------------------------------

TEST(CubeExport, NonFiniteValuesWriteNothing) {
  TempDir dir;
  const std::string kept = dir.write("kept.cube", "the user's LUT\n");
  const float nan = std::nanf(""), inf = INFINITY;
  for (const float bad : {nan, inf, -inf})
    for (const size_t at : {size_t(0), size_t(4), size_t(3 * 33 * 33 * 33 - 1)}) {
      std::vector<float> values(3 * 33 * 33 * 33, 0.5f);
      values[at] = bad;
      for (const std::string& path : {kept, dir.file("new.cube")}) {
        std::string error;
        EXPECT_FALSE(mv::writeCube("LUT_3D_SIZE 33\n", values, path, error));
        EXPECT_EQ(error, "the look produced invalid values; nothing was written");
      }
    }
  EXPECT_EQ(readFile(kept), "the user's LUT\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"kept.cube"});
}

// On a CPU path the file is written while the lattice renders, by several threads.
// A stand-in path that passes its input through, and fails on one plane of blue
// (NaN out, or an exception as when memory runs out), shows that the file is the one
// the lattice and writeCube give, and that a failure on any plane, whichever thread
// meets it, leaves the old file whole and nothing else.
enum class PlaneFault { None, NaN, Throw };
PlaneFault gFault = PlaneFault::None;
float gFaultBlue = -1.0f;

void passThrough(const float*, const float* src, float* dst, int count, int, float) {
  for (int i = 0; i < count; ++i) {
    const float* s = src + 4 * i;
    float* d = dst + 4 * i;
    if (s[2] == gFaultBlue && gFault == PlaneFault::Throw) throw std::bad_alloc();
    const bool nan = s[2] == gFaultBlue && gFault == PlaneFault::NaN && i == count / 2;
    d[0] = s[0];
    d[1] = nan ? std::nanf("") : s[1] * 0.5f;
    d[2] = s[2] * s[2];
    d[3] = 1.0f;
  }
}

TEST(CubeExport, WrittenAsTheLatticeRendersAndFailingWhole) {
  TempDir dir;
  const mv::Settings s = busyGrade();
  const mv::LUTExport kind = mv::LUTExport::FullPipeline;
  gFault = PlaneFault::None;
  std::vector<float> values;
  mv::evaluateLattice(s, kind, 33, values, mv::CubeCache(), passThrough);
  std::string error;
  ASSERT_TRUE(mv::writeCube(mv::cubeHeader(s, kind, 33), values, dir.file("expected.cube"), error)) << error;
  const std::string expected = readFile(dir.file("expected.cube"));
  ASSERT_TRUE(mv::exportCube(s, kind, dir.file("look.cube"), error, 33, mv::CubeCache(), passThrough)) << error;
  EXPECT_TRUE(readFile(dir.file("look.cube")) == expected);

  const std::string kept = dir.write("look.cube", "the user's LUT\n");
  for (const PlaneFault fault : {PlaneFault::NaN, PlaneFault::Throw})
    for (const int plane : {0, 16, 32}) {
      SCOPED_TRACE(std::string(fault == PlaneFault::NaN ? "NaN" : "throw") + " on plane " + std::to_string(plane));
      gFault = fault;
      gFaultBlue = static_cast<float>(plane) / 32.0f;
      for (const std::string& path : {kept, dir.file("new.cube")}) {
        error.clear();
        if (fault == PlaneFault::Throw) {
          EXPECT_THROW(mv::exportCube(s, kind, path, error, 33, mv::CubeCache(), passThrough), std::bad_alloc);
        } else {
          EXPECT_FALSE(mv::exportCube(s, kind, path, error, 33, mv::CubeCache(), passThrough));
          EXPECT_EQ(error, "the look produced invalid values; nothing was written");
        }
      }
    }
  gFault = PlaneFault::None;
  EXPECT_EQ(readFile(kept), "the user's LUT\n");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"expected.cube", "look.cube"}));
}

// Both ways of writing: the unnamed temporary file, and the named one used where
// the file system has no unnamed files.
class Replace : public ::testing::TestWithParam<bool> {
 protected:
  bool write(const std::string& path, const std::string& text, std::string& error) {
    return mv::detail::writeFileReplacing(
        path, [&](const std::function<bool(std::string_view)>& put) { return put(text); }, error, GetParam());
  }
};

TEST_P(Replace, NewAndReplacedFilesKeepTheirPermissions) {
  TempDir dir;
  const mode_t mask = umask(022);
  std::string error;
  ASSERT_TRUE(write(dir.file("new.cube"), "one\n", error)) << error;
  const std::string old = dir.write("old.cube", "a much longer old text that must not survive as a tail\n");
  chmod(old.c_str(), 0640);
  ASSERT_TRUE(write(old, "two\n", error)) << error;
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new.cube").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(dir.file("new.cube")), "one\n");
  EXPECT_EQ(readFile(old), "two\n");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"new.cube", "old.cube"}));
}

// A link is written through: the file it names gets the text, the link stays.
TEST_P(Replace, ALinkIsWrittenThrough) {
  TempDir dir;
  mkdir(dir.file("real").c_str(), 0755);
  dir.write("real/look.cube", "old\n");
  ASSERT_EQ(symlink("real/look.cube", dir.file("link.cube").c_str()), 0);
  std::string error;
  ASSERT_TRUE(write(dir.file("link.cube"), "new\n", error)) << error;
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link.cube").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir.file("real/look.cube")), "new\n");
  EXPECT_EQ(entries(dir.file("real")), std::set<std::string>{"look.cube"});
}

TEST_P(Replace, UnwritableDestinationsCreateNothing) {
  TempDir dir;
  dir.write("plain.txt", "x");
  mkdir(dir.file("folder").c_str(), 0755);
  symlink("nowhere/x.cube", dir.file("dangling.cube").c_str());
  const std::set<std::string> before = entries(dir.path());
  const std::set<std::string> devBefore = entries("/dev");
  const std::string paths[] = {"",
                               dir.file("folder"),
                               dir.file("folder/"),
                               dir.file("plain.txt/look.cube"),
                               dir.file("missing/look.cube"),
                               dir.file("dangling.cube"),
                               "/dev/null"};
  for (const std::string& path : paths) {
    std::string error;
    EXPECT_FALSE(write(path, "text\n", error)) << path;
    EXPECT_EQ(error, "cannot write " + path);
  }
  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_TRUE(entries(dir.file("folder")).empty());
  EXPECT_EQ(entries("/dev"), devBefore);
  EXPECT_EQ(readFile(dir.file("plain.txt")), "x");
}

// A write that fails part way (here a file size limit, as a full disk would) keeps
// the old file whole and leaves no temporary file. Run in a child process, which
// alone gets the limit.
TEST_P(Replace, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string old = dir.write("look.cube", "the user's good LUT\n");
  const std::string big(1 << 20, '7');
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    const bool ok = write(old, big, error);
    _exit(!ok && error == "write failed: " + old ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(old), "the user's good LUT\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"look.cube"});
}

// Text made by a producer that throws part way (memory running out) leaves the old
// file whole, no temporary file and no open descriptor, and the exception reaches the
// caller.
TEST_P(Replace, AThrowingProducerLeavesNothingBehind) {
  TempDir dir;
  const std::string old = dir.write("look.cube", "the user's good LUT\n");
  const size_t descriptors = entries("/proc/self/fd").size();
  for (const std::string& path : {old, dir.file("new.cube")}) {
    std::string error;
    EXPECT_THROW(mv::detail::writeFileReplacing(
                     path,
                     [](const std::function<bool(std::string_view)>& put) -> bool {
                       if (!put("a first piece\n")) return false;
                       throw std::bad_alloc();
                     },
                     error, GetParam()),
                 std::bad_alloc);
  }
  EXPECT_EQ(readFile(old), "the user's good LUT\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"look.cube"});
  EXPECT_EQ(entries("/proc/self/fd").size(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Ways, Replace, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

}  // namespace
