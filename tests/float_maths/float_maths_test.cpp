// The vector powf, expf and log2f against the C library itself, on every Highway
// target this processor runs: tens of millions of arguments (every float of some
// ranges, a stride through all floats, random pairs over the pipeline's ranges) and
// the special values, with the formulation the run-time check picks. Where the C
// library computes neither as glibc's build with fused multiply-adds nor as its build
// without (for this target), the test says so and is skipped: renders then keep SLEEF.
// With glibc 2.36, whose functions the vector ones were written from, that is a fault
// on a target with fused multiply-adds (it can reproduce either build).
//
// CMake runs this program twice: as is, and with glibc told to ignore FMA and AVX2 so
// that it picks its build without fused multiply-adds.
#include <gnu/libc-version.h>
#include <math.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tests/float_maths/float_maths_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "pipeline/float_maths-inl.h"

#ifndef MV_FLOAT_MATHS_TEST_CASES
#define MV_FLOAT_MATHS_TEST_CASES
namespace mv {
namespace {

enum class Fn { kLog2, kExp, kPow };

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Values a pixel, a control or a computed base may be, with the powers' awkward
// exponents (odd and even integers, halves) among them.
const float kSpecials[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           HUGE_VALF,
                           -HUGE_VALF,
                           NAN,
                           -NAN,
                           fromBits(0x7fa00000u),  // a signalling NaN
                           0x1p-149f,
                           -0x1p-149f,
                           0x1p-126f,
                           0x1.fffffcp-127f,
                           FLT_MAX,
                           -FLT_MAX,
                           0x1.fffffep-1f,
                           0x1.000002p+0f,
                           0.5f,
                           2.0f,
                           -2.0f,
                           3.0f,
                           -3.0f,
                           2.4f,
                           1.0f / 2.4f,
                           1.0f / 3.0f,
                           0.04045f,
                           0.0031308f,
                           1e-30f,
                           1e30f,
                           127.9f,
                           -150.5f,
                           88.72f,
                           -103.5f,
                           -104.0f};

// One set of arguments: every stride-th float from lo up to (not including) hi, or
// count random x (and y) uniform in their ranges, or every pair of kSpecials.
struct Case {
  const char* name;
  Fn fn;
  enum { kFloats, kRandom, kSpecialPairs } kind;
  float lo, hi;  // x's range
  uint32_t stride;
  float y;  // kFloats: the exponent; kRandom: y's range is [y, yHi)
  float yHi;
  uint32_t count;  // kRandom
};

const Case kCases[] = {
    {"log2f, every float in [1/2, 2)", Fn::kLog2, Case::kFloats, 0.5f, 2.0f, 1, 0, 0, 0},
    {"log2f, every 127th float", Fn::kLog2, Case::kFloats, 0.0f, -NAN, 127, 0, 0, 0},
    {"expf, every float in [1/4, 4)", Fn::kExp, Case::kFloats, 0.25f, 4.0f, 1, 0, 0, 0},
    {"expf, every other float in (-104, -1]", Fn::kExp, Case::kFloats, -1.0f, -104.0f, 2, 0, 0, 0},
    {"expf, every 127th float", Fn::kExp, Case::kFloats, 0.0f, -NAN, 127, 0, 0, 0},
    {"powf x^2.4, every float in [1/4, 1)", Fn::kPow, Case::kFloats, 0.25f, 1.0f, 1, 2.4f, 0, 0},
    {"powf x^(1/2.4), every float in [1/4, 1)", Fn::kPow, Case::kFloats, 0.25f, 1.0f, 1, 1.0f / 2.4f, 0, 0},
    {"powf x^(1/3), every third float in [1/16, 1)", Fn::kPow, Case::kFloats, 0.0625f, 1.0f, 3, 1.0f / 3.0f, 0, 0},
    {"powf x^2.4, every 127th float", Fn::kPow, Case::kFloats, 0.0f, -NAN, 127, 2.4f, 0, 0},
    {"powf, random x in [0, 1) and y in [0.25, 100)", Fn::kPow, Case::kRandom, 0.0f, 1.0f, 0, 0.25f, 100.0f, 6000000},
    {"powf, random x in [0, 64) and y in [-8, 8)", Fn::kPow, Case::kRandom, 0.0f, 64.0f, 0, -8.0f, 8.0f, 6000000},
    {"powf, random base in (0, 16) and y in [-40, 40)", Fn::kPow, Case::kRandom, 1e-6f, 16.0f, 0, -40.0f, 40.0f,
     4000000},
    {"every pair of special values", Fn::kPow, Case::kSpecialPairs, 0, 0, 0, 0, 0, 0},
};
constexpr int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

bool referenceLibrary() { return std::strcmp(gnu_get_libc_version(), "2.36") == 0; }

// Hands out a case's arguments a block at a time.
class Arguments {
 public:
  explicit Arguments(const Case& c) : c_(c), rng_(1234u + static_cast<unsigned>(c.fn)) {
    if (c.kind == Case::kFloats) {
      // Bit patterns ordered by magnitude within one sign: lo and hi share it, or hi
      // is -NAN for "all of them".
      next_ = bitsOf(c.lo);
      end_ = bitsOf(c.hi) == bitsOf(-NAN) ? uint64_t{1} << 32 : bitsOf(c.hi);
    } else if (c.kind == Case::kRandom) {
      end_ = c.count;
    } else {
      end_ = sizeof(kSpecials) / sizeof(kSpecials[0]) * (sizeof(kSpecials) / sizeof(kSpecials[0]));
    }
  }
  // Fills up to n arguments; returns how many.
  size_t fill(float* x, float* y, size_t n) {
    const size_t specials = sizeof(kSpecials) / sizeof(kSpecials[0]);
    size_t k = 0;
    for (; k < n && next_ < end_; ++k) {
      switch (c_.kind) {
        case Case::kFloats:
          x[k] = fromBits(static_cast<uint32_t>(next_));
          y[k] = c_.y;
          next_ += c_.stride;
          break;
        case Case::kRandom:
          x[k] = std::uniform_real_distribution<float>(c_.lo, c_.hi)(rng_);
          y[k] = std::uniform_real_distribution<float>(c_.y, c_.yHi)(rng_);
          ++next_;
          break;
        case Case::kSpecialPairs:
          x[k] = kSpecials[next_ / specials];
          y[k] = kSpecials[next_ % specials];
          ++next_;
          break;
      }
    }
    return k;
  }

 private:
  const Case& c_;
  std::mt19937 rng_;
  uint64_t next_ = 0, end_ = 0;
};

}  // namespace
}  // namespace mv
#endif

HWY_BEFORE_NAMESPACE();
namespace mv {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
namespace fm = float_maths;

template <bool kFused, class DF>
hn::Vec<DF> Compute(DF df, Fn fn, hn::Vec<DF> x, hn::Vec<DF> y) {
  switch (fn) {
    case Fn::kLog2:
      return fm::Log2F<kFused>(df, x);
    case Fn::kExp:
      return fm::ExpF<kFused>(df, x);
    default:
      return fm::PowF<kFused>(df, x, y);
  }
}

float Reference(Fn fn, float x, float y) {
  switch (fn) {
    case Fn::kLog2:
      return log2f(x);
    case Fn::kExp:
      return expf(x);
    default:
      return powf(x, y);
  }
}

std::string hexfloat(float v) {
  char s[32];
  snprintf(s, sizeof s, "%a", static_cast<double>(v));
  return s;
}

template <bool kFused>
void Sweep(const Case& c) {
  const hn::ScalableTag<float> df;
  const size_t n = hn::Lanes(df);
  constexpr size_t kBlock = 4096;
  std::vector<float> x(kBlock), y(kBlock), got(kBlock);
  Arguments args(c);
  uint64_t checked = 0, wrong = 0;
  for (size_t count; (count = args.fill(x.data(), y.data(), kBlock)) > 0;) {
    for (size_t k = count; k % n; ++k) x[k] = y[k] = 1.0f;  // a last partial vector
    for (size_t k = 0; k < count; k += n)
      hn::StoreU(Compute<kFused>(df, c.fn, hn::LoadU(df, &x[k]), hn::LoadU(df, &y[k])), df, &got[k]);
    for (size_t k = 0; k < count; ++k) {
      const float want = Reference(c.fn, x[k], y[k]);
      if (sameFloat(got[k], want)) continue;
      if (++wrong <= 5)
        ADD_FAILURE() << c.name << ", " << hwy::TargetName(HWY_TARGET) << ": x " << hexfloat(x[k]) << ", y "
                      << hexfloat(y[k]) << " gives " << hexfloat(got[k]) << ", the C library " << hexfloat(want);
    }
    checked += count;
  }
  EXPECT_EQ(wrong, 0u) << c.name << ": " << wrong << " of " << checked << " differ";
}

void AgreesWithCLibrary(int index) {
  const hn::ScalableTag<float> df;
  const FloatMaths m = fm::CheckFloatMaths(df);
  if (m == FloatMaths::kNone) {
    const std::string why =
        std::string("on ") + hwy::TargetName(HWY_TARGET) +
        ", the C library's powf, expf or log2f differ from glibc's build without fused multiply-adds" +
        (fm::kCanFuse ? " and from its build with them" : " (this target cannot fuse them)") +
        ": a vector path on this target keeps SLEEF with the midpoint check";
    if (fm::kCanFuse && referenceLibrary()) {
      ADD_FAILURE() << why;
      return;
    }
    GTEST_SKIP() << why;
  }
  if constexpr (fm::kCanFuse) {
    if (m == FloatMaths::kFused) return Sweep<true>(kCases[index]);
  }
  Sweep<false>(kCases[index]);
}

// The check's arguments tell glibc's two builds apart: one of the formulations agrees
// with the C library, and where a target has both, the other does not.
void TellsTheBuildsApart() {
  const hn::ScalableTag<float> df;
  const bool separate = fm::AgreesWithCLibrary<false>(df);
  if constexpr (fm::kCanFuse) {
    const bool fused = fm::AgreesWithCLibrary<true>(df);
    if (!fused && !separate && !referenceLibrary()) GTEST_SKIP() << "the C library is neither of glibc's builds";
    EXPECT_NE(fused, separate) << "the check's arguments do not tell the builds apart, or neither agrees";
  } else if (!separate) {
    GTEST_SKIP() << hwy::TargetName(HWY_TARGET) << " has no fused multiply-add, and the C library uses them";
  }
}

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace mv
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mv {
namespace {

class FloatMathsTest : public hwy::TestWithParamTargetAndT<int> {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P_T(FloatMathsTest, testing::Range(0, kCaseCount));
HWY_EXPORT_AND_TEST_P_T(FloatMathsTest, AgreesWithCLibrary);

class FloatMathsCheckTest : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(FloatMathsCheckTest);
HWY_EXPORT_AND_TEST_P(FloatMathsCheckTest, TellsTheBuildsApart);

}  // namespace
}  // namespace mv
#endif
