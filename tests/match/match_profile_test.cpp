// The match profile text: its exact form, round trips, every way a damaged text is
// rejected, and independence from the process locale.
#include "core/perceptual_match.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mv::PerceptualMatch;

// memcmp looks at the bits, so 0 and -0 differ and a NaN equals itself, unlike with ==. The n == 0
// test comes first because an empty vector may hand over a null pointer, which memcmp must not
// get.
bool sameFloats(const float* x, const float* y, std::size_t n) {
  return n == 0 || std::memcmp(x, y, n * sizeof(float)) == 0;
}

// Field-by-field bitwise comparison (NaN payloads and the sign of zero included).
::testing::AssertionResult sameModel(const PerceptualMatch& x, const PerceptualMatch& y) {
  // Single floats go in as arrays of length one through their address, so one loop serves all the
  // fixed-size fields. A field without a row here would not be compared. abLattice is a vector and
  // is handled after the loop.
  const struct {
    const char* name;
    const float* a;
    const float* b;
    std::size_t n;
  } fields[] = {{"srcL", x.srcL, y.srcL, 9},
                {"dstL", x.dstL, y.dstL, 9},
                {"shadowAB", x.shadowAB, y.shadowAB, 2},
                {"midAB", x.midAB, y.midAB, 2},
                {"highlightAB", x.highlightAB, y.highlightAB, 2},
                {"shadowChroma", &x.shadowChroma, &y.shadowChroma, 1},
                {"midChroma", &x.midChroma, &y.midChroma, 1},
                {"highlightChroma", &x.highlightChroma, &y.highlightChroma, 1},
                {"refL", x.refL, y.refL, 9},
                {"refAB", x.refAB, y.refAB, 2},
                {"cdepth", &x.cdepth, &y.cdepth, 1},
                {"dmute", &x.dmute, &y.dmute, 1}};
  for (const auto& f : fields)
    if (!sameFloats(f.a, f.b, f.n)) return ::testing::AssertionFailure() << f.name << " differs";
  // The sizes are compared first: the memcmp runs over x's length and would read past the end of a
  // shorter y.
  if (x.abLattice.size() != y.abLattice.size() ||
      !sameFloats(x.abLattice.data(), y.abLattice.data(), x.abLattice.size()))
    return ::testing::AssertionFailure() << "abLattice differs";
  return ::testing::AssertionSuccess();
}

// Splits on any run of whitespace and drops it, so a test of the spacing itself has to look at the
// raw text. An empty or blank text gives no tokens.
std::vector<std::string> tokens(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// A model with values that exercise the number format: a decimal that floats cannot
// hold, an exponent form, a negative zero, a large integer.
PerceptualMatch formatModel() {
  // midAB[0] and shadowChroma are left at their defaults, which kFormatFixed expects to be written
  // as 0 and 1.
  PerceptualMatch m;
  const float src[9] = {0, 0.1f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1};
  const float dst[9] = {0, 0.125f, 0.25f, 0.375f, 0.4f, 0.625f, 0.75f, 0.875f, 1};
  std::copy(src, src + 9, m.srcL);
  std::copy(dst, dst + 9, m.dstL);
  m.shadowAB[0] = 1e-7f;
  m.shadowAB[1] = -0.02f;
  m.midAB[1] = -0.0f;
  // Floats of this size lie 8 apart, so 123456789 is stored as 123456792, the number the expected
  // text shows.
  m.highlightAB[0] = 123456789.0f;
  m.highlightAB[1] = 0.5f;
  m.midChroma = 0.75f;
  m.highlightChroma = 1.25f;
  return m;
}

// The 27 numbers in written order: srcL (9), dstL (9), the shadow, mid and highlight AB pairs (6),
// then the shadow, mid and highlight chroma (3). With the magic as token 0, srcL[i] is token 1 +
// i, dstL[i] is token 10 + i and the chroma values are tokens 25 to 27; the reader tests below
// rely on these positions.
const char* const kFormatFixed =
    "0 0.100000001 0.25 0.375 0.5 0.625 0.75 0.875 1 0 0.125 0.25 0.375 0.400000006 0.625 0.75 0.875 1 "
    "1.00000001e-07 -0.0199999996 0 -0 123456792 0.5 1 0.75 1.25";

// Gives each optional field a nonzero value, and cdepth and dmute positive ones, so the writer
// emits all four keyed blocks.
void addKeyed(PerceptualMatch& m) {
  const float ref[9] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
  std::copy(ref, ref + 9, m.refL);
  m.refAB[0] = 0.03f;
  m.refAB[1] = -0.01f;
  m.cdepth = 0.5f;
  m.dmute = 0.25f;
}

// Starts with a space so that it can be appended straight to the fixed numbers. The order of the
// keys is part of the exact text.
const char* const kKeyedText =
    " refL 0.100000001 0.200000003 0.300000012 0.400000006 0.5 0.600000024 0.699999988 0.800000012 0.899999976"
    " refAB 0.0299999993 -0.00999999978 cdepth 0.5 dmute 0.25";

// --- writer -------------------------------------------------------------------------------

TEST(ProfileWriteTest, ExactText) {
  PerceptualMatch m = formatModel();
  EXPECT_EQ(m.serialize(), std::string("mvpm1 ") + kFormatFixed);
  addKeyed(m);
  EXPECT_EQ(m.serialize(), std::string("mvpm1 ") + kFormatFixed + kKeyedText);
}

// refL and refAB are written as soon as one element differs from zero: a NaN counts, a negative
// zero does not. cdepth and dmute are written only when greater than zero, which leaves out
// negative values and NaN.
TEST(ProfileWriteTest, KeyedBlocksOnlyWhenSet) {
  struct Case {
    const char* name;
    void (*set)(PerceptualMatch&);
    const char* key;  // expected block keyword, or nullptr for none
  };
  // Static, so the lambdas can use it without a capture; a lambda with a capture would not convert
  // to the plain function pointer in Case.
  static const float sNan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"one refL knot", [](PerceptualMatch& m) { m.refL[8] = 0.9f; }, "refL"},
      {"NaN refL knot", [](PerceptualMatch& m) { m.refL[3] = sNan; }, "refL"},
      {"negative-zero refL", [](PerceptualMatch& m) { m.refL[0] = -0.0f; }, nullptr},
      {"refAB b only", [](PerceptualMatch& m) { m.refAB[1] = -0.02f; }, "refAB"},
      {"NaN refAB", [](PerceptualMatch& m) { m.refAB[0] = sNan; }, "refAB"},
      {"negative cdepth", [](PerceptualMatch& m) { m.cdepth = -0.5f; }, nullptr},
      {"NaN cdepth", [](PerceptualMatch& m) { m.cdepth = sNan; }, nullptr},
      {"cdepth", [](PerceptualMatch& m) { m.cdepth = 0.3f; }, "cdepth"},
      {"negative dmute", [](PerceptualMatch& m) { m.dmute = -1.0f; }, nullptr},
      {"dmute", [](PerceptualMatch& m) { m.dmute = 1e-30f; }, "dmute"},
  };
  for (const Case& c : cases) {
    // A new model for each case keeps one setter's field from showing up in the next case's text.
    PerceptualMatch m = formatModel();
    c.set(m);
    const std::vector<std::string> t = tokens(m.serialize());
    if (c.key == nullptr) {
      // 28 tokens are the magic and the 27 fixed numbers, so no keyed block follows.
      EXPECT_EQ(t.size(), 28u) << c.name;
    } else {
      // Stops the test here if no block was written, since t[28] would then lie beyond the end.
      ASSERT_GE(t.size(), 29u) << c.name;
      EXPECT_EQ(t[28], c.key) << c.name;
    }
  }
}

TEST(ProfileWriteTest, LatticeForm) {
  PerceptualMatch m = formatModel();
  m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  m.abLattice[0] = 0.123456f;
  m.abLattice[1] = -1e-6f;
  // The last entry. At five significant digits 100000 needs a sixth digit before the point, so it
  // switches to the exponent form 1e+05.
  m.abLattice[1457] = 100000.0f;
  m.dmute = 0.1f;
  const std::string text = m.serialize();
  const std::vector<std::string> t = tokens(text);
  // Magic, fixed numbers, lattice size, lattice, then "dmute" and its value: 1489 tokens, so the
  // lattice fills tokens 29 to 1486 and the last index is 1488.
  ASSERT_EQ(t.size(), 1u + 27 + 1 + 1458 + 2);
  EXPECT_EQ(t[0], "mvpm2");
  EXPECT_EQ(t[28], "9");
  EXPECT_EQ(t[29], "0.12346");  // 5 significant digits
  EXPECT_EQ(t[30], "-1e-06");
  EXPECT_EQ(t[31], "0");
  EXPECT_EQ(t[29 + 1457], "1e+05");
  EXPECT_EQ(t[1487], "dmute");
  EXPECT_EQ(t[1488], "0.100000001");  // back to 9 digits after the lattice
  // Single spaces throughout, no leading, trailing or line-break characters.
  EXPECT_EQ(text.find("  "), std::string::npos);
  EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos);
  EXPECT_NE(text.front(), ' ');
  EXPECT_NE(text.back(), ' ');

  // One float too few or too many: the writer leaves the lattice out and falls back to the mvpm1
  // form, here 28 tokens plus the two of dmute.
  for (std::size_t size : {std::size_t(1457), std::size_t(1459)}) {
    m.abLattice.assign(size, 0.25f);
    const std::vector<std::string> w = tokens(m.serialize());
    EXPECT_EQ(w[0], "mvpm1") << size;
    EXPECT_EQ(w.size(), 28u + 2) << size;
  }
}

// --- round trips --------------------------------------------------------------------------

TEST(ProfileRoundTripTest, FixedAndKeyedFieldsAreExact) {
  PerceptualMatch m = formatModel();
  addKeyed(m);
  // Extremes of the float range and values that need all nine digits.
  m.srcL[2] = std::numeric_limits<float>::max();
  // Nine digits give 3.40282347e+38 for the largest float, a little above its true value, yet it
  // rounds back to it. The reader's range check must not refuse it.
  m.srcL[3] = -std::numeric_limits<float>::max();
  m.dstL[5] = std::numeric_limits<float>::min();
  // The smallest subnormal, and dmute's 1e-38 below is subnormal too: the reader has to accept
  // tiny values and refuse only those too large.
  m.dstL[6] = std::numeric_limits<float>::denorm_min();
  m.refL[4] = 1.0f / 3.0f;
  m.refAB[1] = -2.0f / 3.0f;
  // The largest float below 1; written with six digits it would come back as 1.
  m.cdepth = 0.99999994f;
  m.dmute = 1e-38f;
  PerceptualMatch back;
  ASSERT_TRUE(PerceptualMatch::parse(m.serialize(), back));
  EXPECT_TRUE(sameModel(back, m));

  // A fresh model round-trips to a fresh model.
  PerceptualMatch fresh;
  // back still holds the values of the first round trip, so this passes only if parse also resets
  // the fields that the text does not mention.
  ASSERT_TRUE(PerceptualMatch::parse(fresh.serialize(), back));
  EXPECT_TRUE(sameModel(back, fresh));
}

TEST(ProfileRoundTripTest, LatticeKeepsFiveDigits) {
  PerceptualMatch m = formatModel();
  m.abLattice.resize(PerceptualMatch::kLatticeFloats);
  // Mixed signs and sizes up to 0.07, with entry 0 exactly zero.
  for (std::size_t n = 0; n < m.abLattice.size(); ++n) m.abLattice[n] = std::sin(static_cast<float>(n) * 0.37f) * 0.07f;
  m.cdepth = 0.75f;
  const std::string text = m.serialize();
  PerceptualMatch back;
  ASSERT_TRUE(PerceptualMatch::parse(text, back));
  ASSERT_TRUE(back.hasLattice());
  // Rounding to five significant digits changes a value by at most 5e-5 of itself, the worst case
  // being a leading digit of 1. The 1e-30 keeps the tolerance above zero for the zero entry.
  for (std::size_t n = 0; n < m.abLattice.size(); ++n)
    EXPECT_NEAR(back.abLattice[n], m.abLattice[n], 5e-5 * std::abs(m.abLattice[n]) + 1e-30) << n;
  EXPECT_EQ(back.cdepth, 0.75f);
  EXPECT_TRUE(sameFloats(back.srcL, m.srcL, 9));
  EXPECT_EQ(back.serialize(), text);  // rounding to five digits is stable
}

// --- reader -------------------------------------------------------------------------------

const std::string kFixed = kFormatFixed;
// These strings are built at start-up in the order they are declared, so kFixed has to stay above
// kV1 and kV2.
const std::string kV1 = "mvpm1 " + kFixed;

// Puts a space before each value, so the result can follow the size token directly; a count other
// than 1458 makes a damaged lattice.
std::string lattice(std::size_t count, const std::string& value = "0.001") {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += " " + value;
  return s;
}

// Token 28 is the lattice size and entry i is token 29 + i, so the last entry, 1457, is token
// 1486.
const std::string kV2 = "mvpm2 " + kFixed + " 9" + lattice(1458);

// Replaces the n-th whitespace-separated token (0 = magic) of a text.
std::string withToken(const std::string& text, std::size_t n, const std::string& token) {
  std::vector<std::string> t = tokens(text);
  // at() throws when n is past the last token, so a wrong position in a test case fails loudly
  // instead of writing out of bounds.
  t.at(n) = token;
  std::string out;
  for (const std::string& s : t) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Fills the keyed fields and the lattice with values a fresh model does not have, so a parse that
// clears or overwrites them shows up in sameModel.
PerceptualMatch sentinel() {
  PerceptualMatch m = formatModel();
  addKeyed(m);
  m.abLattice.assign(PerceptualMatch::kLatticeFloats, -0.5f);
  return m;
}

TEST(ProfileParseTest, DamagedTextsFailAndLeaveTheOutputAlone) {
  // Indices follow the token layout: 1 to 27 hit the fixed numbers, 28 the lattice size, 29 to
  // 1486 the lattice. Cutting kV1 at its last space leaves 26 numbers. A known key with missing or
  // bad values fails the whole text, and a key word inside the lattice does not end it early.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"whitespace only", " \t\n "},
      {"unknown magic", withToken(kV1, 0, "mvpm3")},
      {"magic in capitals", withToken(kV1, 0, "MVPM1")},
      {"magic with a suffix", withToken(kV1, 0, "mvpm1x")},
      {"magic alone", "mvpm1"},
      {"26 numbers", kV1.substr(0, kV1.rfind(' '))},
      {"word among the numbers", withToken(kV1, 5, "abc")},
      {"decimal comma", withToken(kV1, 5, "0,5")},
      {"nan spelled out", withToken(kV1, 5, "nan")},
      {"inf spelled out", withToken(kV1, 27, "inf")},
      {"beyond the float range", withToken(kV1, 1, "1e39")},
      {"number with trailing letters", withToken(kV1, 3, "0.5abc")},
      {"two decimal points", withToken(kV1, 3, "1.5.3")},
      {"hexadecimal", withToken(kV1, 3, "0x10")},
      {"exponent without digits", withToken(kV1, 3, "1e")},
      {"lone sign", withToken(kV1, 3, "-")},
      {"mvpm2 without a lattice", "mvpm2 " + kFixed},
      {"lattice size 8", withToken(kV2, 28, "8")},
      {"lattice size 10", withToken(kV2, 28, "10")},
      {"lattice size as decimal", withToken(kV2, 28, "9.0")},
      {"lattice size as word", withToken(kV2, 28, "refL")},
      {"1457 lattice entries", "mvpm2 " + kFixed + " 9" + lattice(1457)},
      {"lattice entry beyond float range", withToken(kV2, 500, "3.5e38")},
      {"negative lattice entry beyond range", withToken(kV2, 29, "-1e300")},
      {"lattice entry nan", withToken(kV2, 1486, "nan")},
      {"lattice entry word", withToken(kV2, 700, "dmute")},
      {"refL short", kV1 + " refL 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8"},
      {"refL interrupted by a key", kV1 + " refL 0.1 0.2 0.3 0.4 refAB 0.6 0.7 0.8 0.9"},
      {"refL beyond float range", kV1 + " refL 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 1e40"},
      {"refAB short", kV1 + " refAB 0.1"},
      {"refAB inf", kV1 + " refAB 0.1 inf"},
      {"cdepth without value", kV1 + " cdepth"},
      {"cdepth word", kV1 + " cdepth dmute 0.5"},
      {"dmute nan", kV2 + " dmute nan"},
      {"dmute overflow", kV1 + " cdepth 0.5 dmute -4e38"},
      {"second refAB damaged", kV1 + " refAB 0.1 0.2 refAB 0.3 x"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a change made by one failed parse cannot carry over into the
    // next check.
    PerceptualMatch out = sentinel();
    EXPECT_FALSE(PerceptualMatch::parse(c.text, out)) << c.name;
    EXPECT_TRUE(sameModel(out, sentinel())) << c.name;
  }
}

TEST(ProfileParseTest, AcceptedTexts) {
  PerceptualMatch expected = formatModel();
  // The same object takes every parse in this test, so each one must also wipe what the previous
  // text left behind, such as the cdepth read just before the text with a stray lattice.
  PerceptualMatch out = sentinel();

  // Ends right after the 27 numbers: the optional fields are fresh (zero), the
  // lattice is cleared, the chroma scales keep the values read.
  ASSERT_TRUE(PerceptualMatch::parse(kV1, out));
  EXPECT_TRUE(sameModel(out, expected));
  EXPECT_EQ(out.midChroma, 0.75f);

  // Any whitespace separates tokens, before and after too.
  std::string spaced = "\n\t " + kV1 + " \r\n";
  // Turns each space into a tab or a newline by its offset from the start of the text, so both
  // kinds occur between tokens.
  for (char& ch : spaced)
    if (ch == ' ') ch = (&ch - spaced.data()) % 3 == 0 ? '\t' : '\n';
  ASSERT_TRUE(PerceptualMatch::parse(spaced, out));
  EXPECT_TRUE(sameModel(out, expected));

  // Keyed blocks in any order; a repeated key overwrites.
  PerceptualMatch keyed = formatModel();
  // The second refAB block wins: 0.3 0.4 replaces the 0.1 0.2 read earlier in the same text.
  keyed.refAB[0] = 0.3f;
  keyed.refAB[1] = 0.4f;
  keyed.dmute = 0.5f;
  keyed.cdepth = -0.25f;  // read as written, even though the writer would drop it
  ASSERT_TRUE(PerceptualMatch::parse(kV1 + " dmute 0.5 refAB 0.1 0.2 cdepth -0.25 refAB 0.3 0.4", out));
  EXPECT_TRUE(sameModel(out, keyed));

  // An unknown token ends the reading: later blocks, even damaged text, are ignored.
  PerceptualMatch stopped = formatModel();
  // The block before the unknown word is kept. The short refL and the NaN dmute after it would be
  // rejected if they were read, so success shows that reading stopped at "future".
  stopped.cdepth = 0.5f;
  ASSERT_TRUE(PerceptualMatch::parse(kV1 + " cdepth 0.5 future 1 2 3 refL 0.1 dmute nan", out));
  EXPECT_TRUE(sameModel(out, stopped));
  // A number where a key is expected counts as an unknown token ("mvpm1" with a
  // lattice after it keeps the zone form).
  ASSERT_TRUE(PerceptualMatch::parse(kV1 + " 9" + lattice(1458), out));
  EXPECT_TRUE(sameModel(out, expected));

  // Other spellings the "C" number grammar allows.
  ASSERT_TRUE(PerceptualMatch::parse(withToken(withToken(withToken(kV1, 1, "+0"), 2, ".1"), 9, "1E0"), out));
  EXPECT_TRUE(sameModel(out, expected));

  // The lattice form, with its keyed blocks after the lattice.
  PerceptualMatch withLattice = formatModel();
  withLattice.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.001f);
  // The second value of pair 100, entry 201, which is token 29 + 201 = 230 in the text.
  withLattice.abLattice[2 * 100 + 1] = -0.25f;
  withLattice.refL[8] = 0.875f;
  ASSERT_TRUE(PerceptualMatch::parse(withToken(kV2, 29 + 201, "-0.25") + " refL 0 0 0 0 0 0 0 0 0.875", out));
  EXPECT_TRUE(sameModel(out, withLattice));
}

// --- locale -------------------------------------------------------------------------------

// Switches both the C and the C++ global locale for the scope of a test.
class GermanLocale {
 public:
  GermanLocale() {
    try {
      // Constructing a named locale throws when the system does not have it; the early return then
      // leaves active_ false and the test skips.
      cxx_ = std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::exception&) {
      return;
    }
    const char* old = std::setlocale(LC_ALL, nullptr);
    oldC_ = old ? old : "C";
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~GermanLocale() {
    std::locale::global(cxx_);
    std::setlocale(LC_ALL, oldC_.c_str());
  }
  bool active() const { return active_; }

 private:
  std::locale cxx_ = std::locale();
  std::string oldC_ = "C";
  bool active_ = false;
};

TEST(ProfileLocaleTest, DecimalCommaLocaleDoesNotChangeTheText) {
  PerceptualMatch m = formatModel();
  addKeyed(m);
  m.abLattice.assign(PerceptualMatch::kLatticeFloats, 0.0f);
  // Runs from 1234.5 down to -222.5 in steps of 1. Each value has a fraction and fits five digits,
  // so it is written exactly, and those from 1000 up would also show digit grouping.
  for (std::size_t n = 0; n < m.abLattice.size(); ++n) m.abLattice[n] = 1234.5f - static_cast<float>(n);
  // Written before the locale is switched, as the reference for the text written after it.
  const std::string inC = m.serialize();

  GermanLocale german;
  if (!german.active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed (tools/setup.sh installs it)";
  // The process really formats with a decimal comma and digit grouping now.
  std::ostringstream probe;
  // A stream takes the global C++ locale when it is constructed, so the probe has to be created
  // after the switch. snprintf follows the C locale instead, hence a check for each.
  probe << 1234.5;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", 0.5);
  ASSERT_EQ(probe.str(), "1.234,5");
  ASSERT_STREQ(buf, "0,5");

  EXPECT_EQ(m.serialize(), inC);
  PerceptualMatch back;
  ASSERT_TRUE(PerceptualMatch::parse(inC, back));
  EXPECT_EQ(back.serialize(), inC);
  EXPECT_TRUE(sameFloats(back.srcL, m.srcL, 9));
  EXPECT_TRUE(sameFloats(back.refL, m.refL, 9));
  // Exact equality holds although the lattice keeps only five digits, because 1234.5 needs just
  // five.
  EXPECT_EQ(back.abLattice[0], 1234.5f);

  // Locale-formatted numbers are not profile numbers.
  PerceptualMatch out = sentinel();
  // A reader that followed the current locale would take "0,5" as one half, so this must fail here
  // just as it does in the "C" locale.
  EXPECT_FALSE(PerceptualMatch::parse(withToken(kV1, 5, "0,5"), out));
  EXPECT_FALSE(PerceptualMatch::parse(withToken(kV1, 5, "1.234,5"), out));
  EXPECT_TRUE(sameModel(out, sentinel()));
}

}  // namespace
