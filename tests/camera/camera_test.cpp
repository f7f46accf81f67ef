/*
 * Pins the camera input code to literal numbers and to the identities that must hold between its
 * functions: curves invert and join, LUT matrices cancel, white stays white. The curve and matrix
 * tests are plain calls with no shared state. The view LUT tests each get a fresh directory from
 * their fixture, and EnvVar names it in MV_LUT_DIR for the length of a scope. Files must be
 * written before the first lookup of their name, because a cache keeps a failed read as well as a
 * good one.
 */
#include "pipeline/camera.h"
#include "host/presets.h"
#include "core/bundle_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/temp_dir.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Entries are row-major, so entry 5 is row 1, column 2. The tolerance is absolute per entry, and a
// mismatch does not stop the loop, so one failure shows all the wrong entries.
void expectMatNear(const mv::Mat3& m, const mv::Mat3& want, double tol) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], tol) << "entry " << i;
}

TEST(CameraInputs, MenuRowsTitlesAndLogFlags) {
  // The menu's input and gamut flag per row; values 6 and 7 have no row.
  const int inputs[10] = {0, 1, 2, 3, 4, 4, 5, 5, 8, 9};
  // Read together with inputs: rows 4 and 5 are both input 4 and rows 6 and 7 both input 5, told
  // apart by this flag alone.
  const bool cine[10] = {true, true, true, true, true, false, true, false, true, true};
  for (int row = 0; row < 10; ++row) {
    EXPECT_EQ(mv::kInputOptions[row].input, inputs[row]) << row;
    EXPECT_EQ(mv::kInputOptions[row].cine, cine[row]) << row;
  }
  EXPECT_STREQ(mv::kInputOptions[9].label, "RED - Log Film (Rec.709 primaries assumed)");
  // Titles go by input value, not by menu row, so 7 has one although no row offers it. A value out
  // of range gives an empty string, not null.
  EXPECT_STREQ(mv::cameraInputTitle(7), "Sony FX6 - S-Log3");
  EXPECT_STREQ(mv::cameraInputTitle(10), "");
  EXPECT_STREQ(mv::cameraInputTitle(-1), "");
  EXPECT_FALSE(mv::isLog(1));
  EXPECT_TRUE(mv::isLog(2));
  // An unknown high value counts as log, in step with logCurveFor, which falls back to LogC3 for
  // 42.
  EXPECT_TRUE(mv::isLog(57));
}

// Holds a reference, so building the table below reads nothing from the curves, and their
// initialization order does not matter.
struct CurveCase {
  const char* name;
  const mv::LogCurve& curve;
  // The slope is code value per linear unit. The breakpoint is a code value, while the curve's cut
  // is the linear value at the same point.
  double slope, breakpoint;
};

// LogC4's breakpoint is zero up to rounding. Its linear 0 encodes to 95/1023, well above that, so
// its cut lies below linear zero.
const CurveCase kCurves[] = {
    {"LogC3", mv::kLogC3, 5.367654795272978, 0.14965813791583524},
    {"LogC4", mv::kLogC4, 8.803033210331762, 1.7e-16},
    {"S-Log3", mv::kSLog3, 6.62194371177582, 0.16736099187962883},
    {"Film Gen 5", mv::kBMD5, 8.283605932402489, 0.13388378308667054},
    {"RED Log Film", mv::kRLF, 11.667604351746744, 0.09286412512218845},
};

TEST(LogCurves, DerivedSlopesAndBreakpoints) {
  for (const CurveCase& c : kCurves) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(mv::logSlope(c.curve), c.slope, 1e-12);
    EXPECT_NEAR(mv::logBreakpoint(c.curve), c.breakpoint, 1e-14);
    // Both segments meet at the breakpoint, from either side.
    const double bp = mv::logBreakpoint(c.curve), h = 1e-7;
    // A step of 1e-12 in code moves the linear value by about 1.9e-13 at LogC3's slope of 5.37,
    // far inside the tolerance, so a failure here means a real gap between the segments.
    EXPECT_NEAR(mv::logDecode(c.curve, bp - 1e-12), c.curve.cut, 1e-11);
    EXPECT_NEAR(mv::logDecode(c.curve, bp + 1e-12), c.curve.cut, 1e-11);
    // Zero in the slope field marks a slope to be derived. A curve that brings its own slope may
    // have a slight kink at the cut, so it is left out of this check.
    if (c.curve.slope == 0.0) {  // a derived slope also matches the log segment's
      // One-sided differences keep each estimate on its own segment; a centred one would average
      // both slopes and hide a kink.
      const double below = (mv::logDecode(c.curve, bp) - mv::logDecode(c.curve, bp - h)) / h;
      const double above = (mv::logDecode(c.curve, bp + h) - mv::logDecode(c.curve, bp)) / h;
      EXPECT_NEAR(below / above, 1.0, 1e-5);
    }
    // Encode and decode are inverses on both segments.
    for (double linear : {-0.05, -0.01, 0.0, 0.004, 0.011, 0.18, 1.0, 16.0, 100.0}) {
      // The samples fall on both sides of the cut: for S-Log3, cut at 0.01125, 0.011 is still on
      // the linear segment and 0.18 is on the log one.
      const double back = mv::logDecode(c.curve, mv::logEncode(c.curve, linear));
      // The tolerance is absolute up to 1 and relative above it: 1e-12 at 0.18, 1e-10 at 100.
      EXPECT_NEAR(back, linear, 1e-12 * std::max(1.0, std::fabs(linear))) << linear;
    }
  }
}

// Code values the camera makers publish.
TEST(LogCurves, PublishedCodeValues) {
  EXPECT_NEAR(mv::logEncode(mv::kLogC3, 0.18), 0.391007, 2e-6);    // LogC3 EI 800 grey
  EXPECT_NEAR(mv::logEncode(mv::kLogC4, 0.18), 0.278396, 2e-6);    // LogC4 grey
  EXPECT_NEAR(mv::logEncode(mv::kLogC4, 0.0), 95.0 / 1023, 1e-9);  // LogC4 black
  EXPECT_NEAR(mv::logEncode(mv::kSLog3, 0.18), 420.0 / 1023, 1e-9);
  EXPECT_NEAR(mv::logEncode(mv::kSLog3, 0.0), 95.0 / 1023, 1e-9);
  EXPECT_NEAR(mv::logEncode(mv::kRLF, 1.0), 685.0 / 1023, 1e-9);  // Cineon white
  // This is also the curve's breakpoint in kCurves, 0.092864, so its linear segment serves the
  // values below zero.
  EXPECT_NEAR(mv::logEncode(mv::kRLF, 0.0), 95.0 / 1023, 1e-9);
  // The expected value has just four digits, hence the wider tolerance.
  EXPECT_NEAR(mv::logEncode(mv::kBMD5, 0.18), 0.3836, 1e-3);
}

TEST(LogCurves, InputsAndBlockOrder) {
  // Comparing addresses checks that the shared constant itself is returned, not a copy. Input 0 is
  // a display input and 42 is unknown; both get LogC3 as the fallback.
  EXPECT_EQ(&mv::logCurveFor(0), &mv::kLogC3);
  EXPECT_EQ(&mv::logCurveFor(3), &mv::kLogC4);
  EXPECT_EQ(&mv::logCurveFor(6), &mv::kSLog3);
  EXPECT_EQ(&mv::logCurveFor(8), &mv::kBMD5);
  EXPECT_EQ(&mv::logCurveFor(9), &mv::kRLF);
  EXPECT_EQ(&mv::logCurveFor(42), &mv::kLogC3);
  EXPECT_EQ(&mv::viewLUTLogCurveFor(7), &mv::kSLog3);
  // base, a, c, d, b, breakpoint, slope, cut
  const std::array<float, 8> f = mv::logCurveFloats(mv::kSLog3);
  const std::array<float, 8> want = {10.0f,
                                     5.26315789473684f,
                                     0.255620723362659f,
                                     0.410557184750733f,
                                     0.0526315789473684f,
                                     0.16736099187962883f,
                                     6.62194371177582f,
                                     0.01125f};
  // Exact comparison: each value must be the constant rounded once to float, and in this order, so
  // swapping two fields fails.
  EXPECT_EQ(f, want);
}

TEST(InputMatrices, WhiteStaysWhiteAndKnownValues) {
  // The range runs one past the known inputs at both ends, since an unknown value must still give
  // a usable matrix.
  for (int input = -1; input <= 10; ++input) {
    for (bool cine : {true, false}) {
      for (const mv::Mat3& m : {mv::inputMatrix(input, cine), mv::viewLUTInputMatrix(input, cine)}) {
        // A row sum of 1 keeps equal RGB equal. For input 2 the first row is 0.966633 + 0.115542 -
        // 0.082175 = 1.
        for (int row = 0; row < 3; ++row)
          EXPECT_NEAR(m[row * 3] + m[row * 3 + 1] + m[row * 3 + 2], 1.0, 1e-6) << input << " " << row;
      }
      // The LUT matrix undoes the LUT's input matrix.
      const mv::Mat3 id = mv::multiply(mv::viewLUTMatrix(input, cine), mv::viewLUTInputMatrix(input, cine));
      expectMatNear(id, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12);
    }
  }
  expectMatNear(mv::inputMatrix(2, true),
                {0.966633, 0.115542, -0.082175, 0.048190, 1.184938, -0.233129, 0.007193, -0.066594, 1.059400}, 1e-6);
  // The gamut flag has no effect on inputs 2 and 8, but it selects between two matrices for 4.
  EXPECT_EQ(mv::inputMatrix(2, false), mv::inputMatrix(2, true));
  EXPECT_EQ(mv::inputMatrix(8, false), mv::inputMatrix(8, true));
  EXPECT_NE(mv::inputMatrix(4, false), mv::inputMatrix(4, true));
  EXPECT_NE(mv::inputMatrix(4, true), mv::inputMatrix(5, true));  // VENICE has its own pair
  EXPECT_EQ(mv::inputMatrix(6, false), mv::inputMatrix(5, false));
  // Rec.709 primaries for the display inputs, RED and unknown values.
  for (int input : {0, 1, 9, 42}) EXPECT_EQ(mv::inputMatrix(input, true), mv::inputMatrix(1, false));
  EXPECT_DOUBLE_EQ(mv::inputMatrix(0, true)[0], 0.613097402379707);
  // Every Sony view LUT takes S-Gamut3.Cine, which is the FX S-Gamut3.Cine input matrix.
  for (int input = 4; input <= 7; ++input)
    for (bool cine : {true, false}) expectMatNear(mv::viewLUTInputMatrix(input, cine), mv::inputMatrix(5, true), 1e-9);
  // The RED LUT takes the input's own primaries, unlike the Sony ones above.
  EXPECT_EQ(mv::viewLUTInputMatrix(9, true), mv::inputMatrix(9, true));
}

TEST(KelvinMatrix, SpecialCasesAndClamps) {
  const mv::Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Minus infinity gives the identity and not the 2000 K matrix, so non-finite values have to be
  // caught before the clamp.
  for (double t : {6500.0, kNaN, kInf, -kInf}) EXPECT_EQ(mv::kelvinMatrix(float(t)), identity) << t;
  // Finite temperatures are clamped to 2000 to 12000 K, so zero or negative ones never reach the
  // formula.
  EXPECT_EQ(mv::kelvinMatrix(1000), mv::kelvinMatrix(2000));
  EXPECT_EQ(mv::kelvinMatrix(-300), mv::kelvinMatrix(2000));
  EXPECT_EQ(mv::kelvinMatrix(20000), mv::kelvinMatrix(12000));
  // The fixed chromaticity from 12000 K on continues the formula.
  expectMatNear(mv::kelvinMatrix(11999.99f), mv::kelvinMatrix(12000), 1e-6);
  // 6500 is an exact special case; its neighbour goes through the formula and must land close to
  // it, or a slider would jump there.
  expectMatNear(mv::kelvinMatrix(6500.01f), identity, 1e-5);
}

TEST(KelvinMatrix, WarmLightBoostsBlue) {
  const mv::Mat3 m3200 = mv::kelvinMatrix(3200);
  // Entry 8 is blue to blue and entry 0 red to red: light at 3200 K is short of blue, so blue is
  // raised about 2.6 times and red lowered.
  EXPECT_NEAR(m3200[8], 2.604046, 1e-6);
  EXPECT_NEAR(m3200[0], 0.836273, 1e-6);
  EXPECT_NEAR(mv::kelvinMatrix(2000)[8], 8.627954, 1e-6);
  // Cool light goes the other way.
  EXPECT_LT(mv::kelvinMatrix(9000)[8], 1.0);
}

// The kernel separates the arguments with NUL, so reading up to the first one gives the start
// path, spaces included. The result is empty if the file cannot be read.
std::string argv0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

TEST(Bundle, ContentsDirectoryIsTwoLevelsAboveTheBinary) {
  // In a test program the code lives in the executable, which the loader
  // names by the path it was started with.
  std::string expected = argv0();
  // Each pass drops one component: /b/tests/run becomes /b/tests, then /b. A path that runs out of
  // slashes becomes empty and ends the loop.
  for (int cut = 0; cut < 2 && !expected.empty(); ++cut) {
    const size_t at = expected.find_last_of('/');
    expected = at == std::string::npos ? std::string() : expected.substr(0, at);
  }
  EXPECT_EQ(mv::bundleContentsDirectory(), expected);
}

// Sets an environment variable for one test and puts it back afterwards.
class EnvVar {
 public:
  // The old value is copied before the change, since setenv may invalidate what getenv returned. A
  // null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Two of these on one name nest correctly, because the later one is destroyed first and puts
  // back the earlier one's value.
  ~EnvVar() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty string.
  bool had_ = false;
};

class ViewLUTs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tempTemplate("mv_luts_");
    // mkdtemp fills in the template in place, hence the writable data pointer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // A nonzero size3 writes a 3D table and size1 is ignored; otherwise the table is 1D with size1
  // rows. The third column cycles through 0 to 6, so neighbouring rows differ.
  void write(const std::string& name, int size3, int size1 = 0) {
    std::ofstream out(dir + "/" + name);
    const long n = size3 ? long(size3) * size3 * size3 : size1;
    out << (size3 ? "LUT_3D_SIZE " + std::to_string(size3) : "LUT_1D_SIZE " + std::to_string(size1)) << "\n";
    for (long i = 0; i < n; ++i) out << "0.25 0.5 " << i % 7 << "\n";
  }

  std::string dir;
};

const std::string kLogC3File = "ARRI_LogC3-to-Gamma24_Rec709_D65-v1_33.cube";

TEST_F(ViewLUTs, FileNamesPerInput) {
  EXPECT_EQ(mv::viewLUTFileFor(2), kLogC3File);
  EXPECT_EQ(mv::viewLUTFileFor(3), "ARRI_LogC4-to-Gamma24_Rec709-D65_v1-33.cube");
  for (int input = 4; input <= 7; ++input) EXPECT_EQ(mv::viewLUTFileFor(input), "SL3SG3Ctos709.cube");
  EXPECT_EQ(mv::viewLUTFileFor(9), "Resolve10RLFtoRG3V3FR.cube");
  // Input 8 has a log curve but no LUT file; the empty name stands for no LUT.
  for (int input : {-1, 0, 1, 8, 10}) EXPECT_EQ(mv::viewLUTFileFor(input), "") << input;
}

TEST_F(ViewLUTs, AFailedReadIsKeptUntilTheProcessEnds) {
  EnvVar env("MV_LUT_DIR", dir.c_str());
  mv::ViewLUTCache cache;
  std::string first, second;
  EXPECT_EQ(mv::lookupViewLUT(cache, kLogC3File, &first), nullptr);
  EXPECT_EQ(first, "missing " + dir + "/" + kLogC3File);
  write(kLogC3File, 33);  // the file appears, but the disk is not asked again
  EXPECT_EQ(mv::lookupViewLUT(cache, kLogC3File, &second), nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(mv::lookupViewLUT(cache, kLogC3File, nullptr), nullptr);

  // The failure is remembered per cache: a new one goes to the disk and finds the file.
  mv::ViewLUTCache fresh;
  const mv::ViewLUT* lut = mv::lookupViewLUT(fresh, kLogC3File, nullptr);
  ASSERT_NE(lut, nullptr);
  EXPECT_EQ(lut->name, kLogC3File);
}

TEST_F(ViewLUTs, WithoutMV_LUT_DIRTheBundleFolderIsUsed) {
  // Empty and unset must behave alike. The cast gives both list elements one type, without which
  // the loop would not compile.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    EnvVar env("MV_LUT_DIR", value);
    mv::ViewLUTCache cache;
    std::string error;
    EXPECT_EQ(mv::lookupViewLUT(cache, kLogC3File, &error), nullptr);
    // Relies on there being no such LUT in the folder two levels above the test binary.
    EXPECT_EQ(error, "missing " + mv::bundleContentsDirectory() + "/Resources/LUTs/" + kLogC3File);
  }
}

TEST_F(ViewLUTs, ConcurrentLookupsShareOneEntry) {
  // Set before the threads start and restored after they are joined, as changing the environment
  // while another thread reads it is a data race.
  EnvVar env("MV_LUT_DIR", dir.c_str());
  write(kLogC3File, 33);
  mv::ViewLUTCache cache;
  // Sized up front, so each thread writes its own element and the vector needs no lock.
  std::vector<const mv::ViewLUT*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = mv::lookupViewLUT(cache, kLogC3File, nullptr); });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const mv::ViewLUT* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(cache.entries.size(), 1u);
}

// The only test that touches the process-wide cache, so it sees it empty.
TEST_F(ViewLUTs, ProcessCacheByInput) {
  EnvVar env("MV_LUT_DIR", dir.c_str());
  // All the files are in place before the first lookup, since a miss would be kept.
  write(kLogC3File, 33);
  write("ARRI_LogC4-to-Gamma24_Rec709-D65_v1-33.cube", 17);
  write("SL3SG3Ctos709.cube", 0, 1024);

  const mv::ViewLUT* logC3 = mv::viewLUTFor(2);
  ASSERT_NE(logC3, nullptr);
  EXPECT_TRUE(logC3->threeD);
  EXPECT_EQ(logC3->size, 33);
  // 33 * 33 * 33 = 35937 rows of three floats.
  EXPECT_EQ(logC3->data.size(), 107811u);
  EXPECT_EQ(logC3->name, kLogC3File);
  mv::ViewLUT direct;  // the cache holds exactly what the reader reads
  std::string readError;
  ASSERT_TRUE(mv::parseCube(dir + "/" + kLogC3File, direct, readError, true)) << readError;
  EXPECT_EQ(logC3->data, direct.data);

  const mv::ViewLUT* sony = mv::viewLUTFor(4);
  ASSERT_NE(sony, nullptr);
  EXPECT_FALSE(sony->threeD);
  // The 33-point rule is for 3D tables; a 1D table of 1024 rows is accepted.
  EXPECT_EQ(sony->size, 1024);
  // Inputs 4 to 7 share one file name and therefore one cache entry.
  for (int input = 5; input <= 7; ++input) EXPECT_EQ(mv::viewLUTFor(input), sony);

  std::string error = "keep";
  EXPECT_EQ(mv::viewLUTFor(3, &error), nullptr);
  EXPECT_EQ(error, "3D view LUTs must be 33-point: " + dir + "/ARRI_LogC4-to-Gamma24_Rec709-D65_v1-33.cube");
  EXPECT_EQ(mv::viewLUTFor(9, &error), nullptr);
  EXPECT_EQ(error, "missing " + dir + "/Resolve10RLFtoRG3V3FR.cube");

  // Inputs without a view LUT leave the message alone.
  error = "keep";
  for (int input : {0, 1, 8, 10, -3}) {
    EXPECT_EQ(mv::viewLUTFor(input, &error), nullptr) << input;
    EXPECT_EQ(error, "keep");
  }

  // MV_LUT_DIR is read only when a name is first looked up.
  EnvVar elsewhere("MV_LUT_DIR", "/nonexistent");
  // The same pointer comes back although the variable now names a folder that does not exist.
  EXPECT_EQ(mv::viewLUTFor(2), logC3);
}

}  // namespace
