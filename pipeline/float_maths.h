// The constants of the C library's float powf, expf and log2f as glibc (2.28 and
// later) computes them: in double precision from small tables, rounded once to float.
// The vector versions (float_maths-inl.h) use the same tables and the same operations
// in the same order, so their lanes are the C library's values bit for bit.
//
// glibc builds these functions twice on x86-64 and picks one when the program starts:
// with fused multiply-adds (the compiler contracts every a * b + c of the source) on a
// processor with FMA and AVX2, with separate roundings otherwise. Which of the two the
// C library in use computes is found out at run time by comparing (see
// CheckFloatMaths), never assumed.
#ifndef MV_PIPELINE_FLOAT_MATHS_H
#define MV_PIPELINE_FLOAT_MATHS_H

#include <cstdint>
#include <utility>
#include <vector>

namespace mv {

enum class FloatMaths {
  kFused,     // glibc's build with fused multiply-adds
  kSeparate,  // glibc's build with every product and sum rounded
  kNone,      // the C library computes neither way
};

inline const char* floatMathsName(FloatMaths m) {
  switch (m) {
    case FloatMaths::kFused:
      return "C library's tables, fused";
    case FloatMaths::kSeparate:
      return "C library's tables, separate";
    default:
      return "SLEEF with midpoint check";
  }
}

namespace glibc_float {

// log2: x = 2^k z with z in [kLogOff, 2 kLogOff) as bit patterns; z's 16 subintervals
// each have c near their centre, with 1/c and log2(c).
constexpr uint32_t kLogOff = 0x3f330000;
constexpr int kLogTableBits = 4;
constexpr double kInvC[16] = {
    0x1.661ec79f8f3bep+0, 0x1.571ed4aaf883dp+0, 0x1.49539f0f010b0p+0, 0x1.3c995b0b80385p+0,
    0x1.30d190c8864a5p+0, 0x1.25e227b0b8ea0p+0, 0x1.1bb4a4a1a343fp+0, 0x1.12358f08ae5bap+0,
    0x1.0953f419900a7p+0, 0x1.0000000000000p+0, 0x1.e608cfd9a47acp-1, 0x1.ca4b31f026aa0p-1,
    0x1.b2036576afce6p-1, 0x1.9c2d163a1aa2dp-1, 0x1.886e6037841edp-1, 0x1.767dcf5534862p-1,
};
constexpr double kLogC[16] = {
    -0x1.efec65b963019p-2, -0x1.b0b6832d4fca4p-2, -0x1.7418b0a1fb77bp-2, -0x1.39de91a6dcf7bp-2, -0x1.01d9bf3f2b631p-2,
    -0x1.97c1d1b3b7af0p-3, -0x1.2f9e393af3c9fp-3, -0x1.960cbbf788d5cp-4, -0x1.a6f9db6475fcep-5, 0x0.0p+0,
    0x1.338ca9f24f53dp-4,  0x1.476a9543891bap-3,  0x1.e840b4ac4e4d2p-3,  0x1.40645f0c6651cp-2,  0x1.88e9c2c1b9ff8p-2,
    0x1.ce0a44eb17bccp-2,
};
// log1p(r) / ln 2 for log2f (order 4) and for powf's logarithm (order 5).
constexpr double kLog2Poly[4] = {-0x1.712b6f70a7e4dp-2, 0x1.ecabf496832e0p-2, -0x1.715479ffae3dep-1,
                                 0x1.715475f35c8b8p+0};
constexpr double kPowLog2Poly[5] = {0x1.27616c9496e0bp-2, -0x1.71969a075c67ap-2, 0x1.ec70a6ca7baddp-2,
                                    -0x1.7154748bef6c8p-1, 0x1.71547652ab82bp+0};

// exp2: 2^(i/32) for i = 0..31, each less i << 47 in its bit pattern, so adding
// k << 47 to the entry of k % 32 gives 2^(k/32).
constexpr int kExpTableBits = 5;
constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
// powf's 2^x: x = k/32 + r, k found by adding and subtracting kExp2Shift.
constexpr double kExp2Shift = 0x1.8p+52 / 32;
constexpr double kExp2Poly[3] = {0x1.c6af84b912394p-5, 0x1.ebfce50fac4f3p-3, 0x1.62e42ff0c52d6p-1};
// expf: x 32/ln 2 = k + r, and 2^(r/32) from a polynomial.
constexpr double kExpInvLn2N = 0x1.71547652b82fep+0 * 32;
constexpr double kExpShift = 0x1.8p+52;
constexpr double kExpPoly[3] = {0x1.c6af84b912394p-20, 0x1.ebfce50fac4f3p-13, 0x1.62e42ff0c52d6p-6};

// powf's limits on y log2 x: above kPowOverflow the result is infinite, at or below
// -150 it is 0, below -149 it is the least subnormal.
constexpr double kPowOverflow = 0x1.fffffffd1d571p+6;
// expf's limits on x, with the same three results.
constexpr float kExpOverflow = 0x1.62e42ep6f;
constexpr float kExpUnderflow = -0x1.9fe368p6f;
constexpr float kExpLeastSubnormal = -0x1.9d1d9ep6f;

}  // namespace glibc_float

// The arguments CheckFloatMaths compares with the C library (about 3,000 of each
// function): some in every binade, the special values, the pipeline's own ranges, and
// the few arguments on which glibc's two builds differ (found by trying every float).
struct FloatMathsChecks {
  std::vector<float> unary;                  // for log2f and expf
  std::vector<std::pair<float, float>> pow;  // x, y for powf
};
const FloatMathsChecks& floatMathsChecks();

// The same bits, or NaN in both.
bool sameFloat(float a, float b);

}  // namespace mv

#endif
