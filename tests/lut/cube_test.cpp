/*
 * Checks the .cube reader against texts built in memory, most of them first written to a temporary
 * folder that lasts for one test. A fixture makes the folder, a helper puts the text in it, and
 * another parses it into a fresh result holding the success flag, the message and the table. The
 * forView flag picks between two sets of rules: view LUTs may be 1D or 33-point 3D, imported
 * creative LUTs 3D of 2 to 65 points. The last tests compare reading from a file, or from pieces
 * of a text, with reading the same text whole.
 */
#include "core/cube.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

// A private folder for one test's files, removed afterwards.
class CubeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's of its argument with the name it made, so the template must be a
    // writable string, and it holds the real folder path only after the call.
    std::string tmpl = tempTemplate("mv_cube_");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // Deletes the whole tree by force, because tests also leave a named pipe and a file of mode 0
  // here. Removing an entry needs write permission on the folder, not on the entry itself.
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // Writes the text byte for byte, embedded zero bytes included, and returns the full path.
  // Writing to a name again truncates the earlier file, which lets the case loops reuse one name.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Absolute or relative as tempTemplate gives it, without a trailing slash; messages are compared
  // with paths built from it.
  std::string dir;
};

// Rows of an n-point lattice whose entry i holds (i, i + 0.25, -i) / 8,
// values outside 0..1 included.
std::string rows(long count, const char* lineEnd = "\n") {
  std::ostringstream s;
  // The stream prints six significant digits, so large entries are rounded: 4491.875 becomes
  // 4491.88. Tests that compare single values use entries that print exactly, such as 0.15625 or
  // -4492.
  for (long i = 0; i < count; ++i) s << i / 8.0 << ' ' << (i + 0.25) / 8.0 << ' ' << -i / 8.0 << lineEnd;
  return s.str();
}

// The size line followed by exactly n cubed rows; n = 2 gives 8. The product is taken as long from
// the first factor on.
std::string cube3D(int n) { return "LUT_3D_SIZE " + std::to_string(n) + "\n" + rows(long(n) * n * n); }

// Result of one read. The table stays available after a failure too, which the reservation test
// uses to look at its capacity.
struct Outcome {
  bool ok;
  std::string error;
  mv::ViewLUT lut;
};

// Starts from an empty table and message each time, so nothing from an earlier case can make a
// later one pass.
Outcome read(const std::string& path, bool forView) {
  Outcome o;
  o.ok = mv::parseCube(path, o.lut, o.error, forView);
  return o;
}

TEST_F(CubeFiles, ReadsA33PointViewLUTWithHeaderLines) {
  const std::string path = write("view.cube",
                                 "TITLE \"ARRI view\"\n# made for a test\nDOMAIN_MIN 0 0 0\n"
                                 "DOMAIN_MAX 1 1 1\nLUT_3D_SIZE 33\n" +
                                     rows(33 * 33 * 33));
  Outcome o = read(path, true);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_TRUE(o.error.empty());
  EXPECT_TRUE(o.lut.threeD);
  EXPECT_EQ(o.lut.size, 33);
  // 33 * 33 * 33 = 35937 rows of three floats each. The last row has index 35936, hence the value
  // checked at the end.
  ASSERT_EQ(o.lut.data.size(), 107811u);
  // File order is kept: entry 1 is the second row (red index 1).
  EXPECT_FLOAT_EQ(o.lut.data[3], 1 / 8.0f);
  EXPECT_FLOAT_EQ(o.lut.data[4], 1.25f / 8.0f);
  EXPECT_FLOAT_EQ(o.lut.data[5], -1 / 8.0f);
  EXPECT_FLOAT_EQ(o.lut.data.back(), -35936 / 8.0f);
  // The reader leaves the name unset, even though the file has a TITLE line.
  EXPECT_TRUE(o.lut.name.empty());
  // Read for import it is an ordinary 33-point creative LUT.
  EXPECT_TRUE(read(path, false).ok);
}

TEST_F(CubeFiles, ReadsTheLargestCreativeLUT) {
  // 65 points is the upper limit for import; 66 is refused in the table of failures. The table
  // holds 65 * 65 * 65 * 3 floats.
  Outcome o = read(write("big.cube", cube3D(65)), false);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.lut.size, 65);
  EXPECT_EQ(o.lut.data.size(), 823875u);
}

// Texts that read, with the size and data they give.
TEST_F(CubeFiles, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    bool forView;
    bool threeD;
    int size;
    std::vector<float> data;  // empty: not checked
  };
  // The sizes take effect once the text has been read, not at their line: rows may come before the
  // size, and a second 3D size replaces the first, so 5 then 2 needs 8 rows and not 125.
  const std::vector<Case> cases = {
      {"rows before the size line", rows(8) + "LUT_3D_SIZE 2\n", false, true, 2, {}},
      {"CR LF line ends and a trailing comment",
       "TITLE x\r\nLUT_3D_SIZE 2\r\n" + rows(7, "\r\n") + "0.5 0.25 2 # last\r\n",
       false,
       true,
       2,
       {}},
      {"comment right after the numbers, tabs, no final line feed",
       "LUT_1D_SIZE 2\n\t1e-1\t+2.5E0   -0.0#x\n  3 4 5",
       true,
       false,
       2,
       {0.1f, 2.5f, -0.0f, 3, 4, 5}},
      {"anything after the third number is ignored",
       "LUT_1D_SIZE 2\n0 0 0 0 0\n1 1 1abc def\n",
       true,
       false,
       2,
       {0, 0, 0, 1, 1, 1}},
      {"a value too small for a float reads as 0",
       "LUT_1D_SIZE 2\n1e-60 0 0\n1 1 1\n",
       true,
       false,
       2,
       {0, 0, 0, 1, 1, 1}},
      {"bare DOMAIN_MIN, full input ranges, and 1.0 as the maximum",
       "DOMAIN_MIN\nLUT_3D_INPUT_RANGE 0 1\nLUT_1D_INPUT_RANGE 0.0 1.0\nDOMAIN_MAX 1.0 1 1\n"
       "LUT_3D_SIZE 2\n" +
           rows(8),
       false,
       true,
       2,
       {}},
      {"a later size line overrides", "LUT_3D_SIZE 5\nLUT_3D_SIZE 2\n" + rows(8), false, true, 2, {}},
      {"the 3D size decides when both are given", "LUT_1D_SIZE 8\nLUT_3D_SIZE 2\n" + rows(8), false, true, 2, {}},
      {"a 3D size below 1 leaves the 1D size", "LUT_3D_SIZE -4\nLUT_1D_SIZE 3\n" + rows(3), true, false, 3, {}},
      {"a 4096-entry 1D view LUT", "LUT_1D_SIZE 4096\n" + rows(4096), true, false, 4096, {}},
      {"a size written as 2.9 is 2", "LUT_3D_SIZE 2.9\n" + rows(8), false, true, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = read(write("ok.cube", c.text), c.forView);
    // A fatal check leaves the test, so the cases after a failing one do not run; the trace names
    // the case that stopped it.
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.lut.threeD, c.threeD);
    EXPECT_EQ(o.lut.size, c.size);
    // Three floats per entry: a 3D size of 2 gives 2 * 4 * 3 = 24, a 1D size of 3 gives 3 * 1 * 3
    // = 9.
    EXPECT_EQ(o.lut.data.size(), size_t(c.size) * (c.threeD ? c.size * c.size : 1) * 3);
    if (!c.data.empty()) {
      // Compares with float equality, under which -0.0 equals 0.0, so the sign of a zero is not
      // checked.
      EXPECT_EQ(o.lut.data, c.data);
    }
  }
}

// Every failure, with its exact message. "@" stands for the file's path.
TEST_F(CubeFiles, RejectedFormsAndTheirMessages) {
  struct Case {
    const char* what;
    std::string text;
    bool forView;
    std::string message;
  };
  // A header that is valid for a view LUT. With 35937 rows after it, the domain line added by the
  // first case is the only reason to refuse.
  const std::string head33 = "TITLE t\nDOMAIN_MIN 0 0 0\nLUT_3D_SIZE 33\n";
  // Row, keyword and domain errors end the read at their line, while sizes and row counts are
  // judged after the last line. That is why size 66 followed by a two-number row reports the row.
  // A wrong size is reported before missing rows, so those cases need no rows. The binary case
  // passes its length because a plain literal would end at the first zero byte.
  const std::vector<Case> cases = {
      {"a maximum domain of 1 1 2", head33 + "DOMAIN_MAX 1 1 2\n" + rows(35937), true,
       "only 0..1 LUT domains are supported: @"},
      {"a minimum domain above 0", "DOMAIN_MIN 0 0 0.5\n", false, "only 0..1 LUT domains are supported: @"},
      {"a bare DOMAIN_MAX", "DOMAIN_MAX\n", false, "only 0..1 LUT domains are supported: @"},
      {"DOMAIN_MAX whose last number does not read", "DOMAIN_MAX 1 1 one\n", false,
       "only 0..1 LUT domains are supported: @"},
      {"an input range of 0 to 1.5", "LUT_3D_INPUT_RANGE 0 1.5\n", false, "only 0..1 LUT domains are supported: @"},
      {"a 66-point creative LUT", "LUT_3D_SIZE 66\n", false, "3D LUT size must be 2 to 65 points"},
      {"a 1-point lattice", "LUT_3D_SIZE 1\n" + rows(1), false, "3D LUT size must be 2 to 65 points"},
      {"a size beyond int", "LUT_3D_SIZE 99999999999\n", false, "3D LUT size must be 2 to 65 points"},
      {"a 17-point view LUT, checked before the size range", "LUT_3D_SIZE 17\n", true,
       "3D view LUTs must be 33-point: @"},
      {"a 66-point view LUT", "LUT_3D_SIZE 66\n", true, "3D view LUTs must be 33-point: @"},
      {"one row missing", "LUT_3D_SIZE 2\n" + rows(7), false, "incomplete 3D LUT: @"},
      {"one row too many", "LUT_3D_SIZE 2\n" + rows(9), false, "incomplete 3D LUT: @"},
      {"a row of two numbers", "LUT_3D_SIZE 2\n0 0\n", false, "malformed LUT row in @"},
      {"a third value nan", "LUT_3D_SIZE 2\n0 0 nan\n", false, "malformed LUT row in @"},
      {"a third value inf", "LUT_3D_SIZE 2\n0 0 inf\n", false, "malformed LUT row in @"},
      {"a value beyond float", "LUT_3D_SIZE 2\n0 1e39 0\n", false, "malformed LUT row in @"},
      {"an unknown keyword", "LUT_IN_VIDEO_RANGE\n", true, "malformed LUT row in @"},
      {"a keyword in the wrong case", "lut_3d_size 2\n", false, "malformed LUT row in @"},
      {"a decimal comma", "LUT_1D_SIZE 2\n0,5 0,5 0,5\n", true, "malformed LUT row in @"},
      {"binary bytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, "malformed LUT row in @"},
      {"the first failing line ends the read", "LUT_3D_SIZE 66\n0 0\nDOMAIN_MAX 2 2 2\n", false,
       "malformed LUT row in @"},
      {"a 1D LUT offered for import", "LUT_1D_SIZE 2\n" + rows(2), false,
       "1D LUTs are not supported for import; use a 3D .cube"},
      {"a 4097-entry 1D view LUT", "LUT_1D_SIZE 4097\n" + rows(4097), true, "1D view LUT larger than 4096 entries: @"},
      {"a 1D table one row short", "LUT_1D_SIZE 3\n" + rows(2), true, "incomplete 1D LUT: @"},
      {"only comments", "# a\n   # b\n\n", false, "no LUT size in @"},
      {"an empty file", "", true, "no LUT size in @"},
      {"a size that is not a number", "LUT_3D_SIZE many\n" + rows(8), false, "no LUT size in @"},
      {"a 1D size of 1", "LUT_1D_SIZE 1\n" + rows(1), true, "no LUT size in @"},
      {"a lone CR does not end a line", "TITLE a\rLUT_3D_SIZE 2\r" + rows(8, "\r"), false, "no LUT size in @"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write("bad.cube", c.text);
    std::string expected = c.message;
    // Some messages carry no path; those have no "@" and are compared as they stand.
    if (const size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
    Outcome o = read(path, c.forView);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, expected);
  }
}

TEST_F(CubeFiles, NumbersIgnoreTheProcessLocale) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "tools/setup.sh installs this locale";
  ASSERT_EQ(std::localeconv()->decimal_point[0], ',');
  // Decimal points appear both in the domain line and in the rows. A parser that followed the
  // locale would stop at the point and read 0.5 as 0.
  Outcome o = read(write("de.cube", "DOMAIN_MAX 1.0 1.0 1.0\nLUT_1D_SIZE 2\n0.5 0.25 1.5e-1\n1 2 3\n"), true);
  // Restored before the result is checked, since a failing ASSERT would return with the comma
  // locale still set for later tests.
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.lut.data, (std::vector<float>{0.5f, 0.25f, 0.15f, 1, 2, 3}));
}

TEST_F(CubeFiles, FilesThatCannotBeReadAreMissing) {
  std::string error;
  mv::ViewLUT lut;
  const std::string absent = dir + "/absent.cube";
  EXPECT_FALSE(mv::parseCube(absent, lut, error, true));
  EXPECT_EQ(error, "missing " + absent);

  // A folder can be opened for reading on Linux and fails only when read, yet it must give the
  // same message as an absent file.
  EXPECT_FALSE(mv::parseCube(dir, lut, error, false));
  EXPECT_EQ(error, "missing " + dir);

  // A named pipe with no writer: refused at once rather than waited on.
  const std::string fifo = dir + "/pipe.cube";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(mv::parseCube(fifo, lut, error, false));
  EXPECT_EQ(error, "missing " + fifo);

  if (geteuid() != 0) {  // the superuser reads any file
    const std::string locked = write("locked.cube", cube3D(2));
    chmod(locked.c_str(), 0);
    EXPECT_FALSE(mv::parseCube(locked, lut, error, false));
    EXPECT_EQ(error, "missing " + locked);
  }
}

// A declared size reserves no more than the file's bytes can hold.
TEST_F(CubeFiles, DeclaredSizesDoNotReserveBeyondTheFile) {
  // The text is 21 bytes long but claims 823875 floats. At two bytes per number at least, it could
  // hold about ten, so a capacity of 64 leaves slack while still catching a reserve based on the
  // claim.
  Outcome o = read(write("claims.cube", "LUT_3D_SIZE 65\n0 0 0\n"), false);
  EXPECT_EQ(o.error, "incomplete 3D LUT: " + dir + "/claims.cube");
  EXPECT_LE(o.lut.data.capacity(), 64u);
}

// Where a file's text is cut into reads must not matter, including for lines
// longer than the part of a line the reader holds.
TEST(CubeText, PiecesAndLongLinesReadTheSame) {
  const size_t limit = mv::detail::kCubeLineLimit;
  // Longer than the held part on its own, so whatever follows it on a line falls outside what the
  // reader keeps.
  const std::string spaces(limit + 100, ' ');
  const std::string comment = "# " + std::string(limit * 2, 'c');
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Text beyond the held part may be dropped only where it cannot matter: blanks, comments and
  // titles read normally, but a third value pushed out by blanks, or a number cut short, must fail
  // the row and not yield a wrong value.
  const std::vector<Case> cases = {
      {"long title, comment and blank lines",
       "TITLE " + std::string(limit * 3, 't') + "\n" + comment + "\n" + spaces + "\r\n" + spaces + comment +
           "\nLUT_1D_SIZE 2 " + spaces + "\n0 0 0" + spaces + comment + "\r\n" + spaces + "1 1 1" + spaces,
       true},
      {"values apart by more than the held part", "LUT_1D_SIZE 2\n0 0" + spaces + "0\n1 1 1\n", false},
      {"a number longer than the held part", "LUT_1D_SIZE 2\n" + std::string(limit + 5, '1') + " 0 0\n1 1 1\n", false},
      {"a domain line decided by its first words", "DOMAIN_MAX 1 1 2" + spaces + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mv::ViewLUT whole;
    std::string wholeError;
    // The read of the whole text is the reference, and its own result is checked first against the
    // case.
    const bool ok = mv::parseCubeText(c.text, "mem", whole, wholeError, true);
    EXPECT_EQ(ok, c.ok) << wholeError;
    // Pieces of one byte cut every word and every CR LF pair; those around the limit put a cut
    // just before, at and just after the point where the held part is full.
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(4093), limit - 1, limit, limit + 1}) {
      mv::ViewLUT lut;
      std::string error;
      EXPECT_EQ(mv::detail::parseCubePieces(c.text, piece, "mem", lut, error, true), ok) << piece;
      EXPECT_EQ(error, wholeError) << piece;
      // Compared for failing texts as well, so the rows stored before the error must also agree.
      EXPECT_EQ(lut.data, whole.data) << piece;
    }
  }
}

// The file reader takes its text in blocks; rows cut by a block's end read whole.
TEST_F(CubeFiles, FileReadsMatchTheTextReader) {
  // 13 * 13 * 13 = 2197 rows. Their comments grow from 0 to 299 characters and start over, so line
  // ends fall at ever different offsets within a block.
  std::string text = "LUT_3D_SIZE 13\n";
  for (long i = 0; i < 13 * 13 * 13; ++i)
    text += std::to_string(i * 0.001) + " " + std::to_string(i) + " 0.5 # " + std::string(i % 300, '#') + "\r\n";
  // Guards the length the test depends on: a text short enough for one block would pass without
  // any row being cut.
  ASSERT_GT(text.size(), 200000u);
  Outcome file = read(write("blocks.cube", text), false);
  mv::ViewLUT mem;
  std::string error;
  // The name "x" stands where the path would go in messages, so only the tables are compared.
  ASSERT_TRUE(mv::parseCubeText(text, "x", mem, error, false)) << error;
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.lut.data, mem.data);
}

}  // namespace
