// The C library's powf, expf and log2f over the lanes of a float vector, bit for bit
// (see float_maths.h): each half of the lanes is widened to double, run through
// glibc's table-driven algorithm with the same operations in the same order, and
// rounded once to float. kFused picks glibc's build with fused multiply-adds (only on
// targets whose processors have them), otherwise every product and sum is rounded on
// its own. A translation unit including this file must be compiled with
// -ffp-contract=off, or the compiler could fuse the separate formulation's operations.
//
// Included once per Highway target (after hwy/highway.h, between foreach_target's
// passes), like Highway's own -inl.h headers.
#if defined(MV_PIPELINE_FLOAT_MATHS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MV_PIPELINE_FLOAT_MATHS_INL_H_
#undef MV_PIPELINE_FLOAT_MATHS_INL_H_
#else
#define MV_PIPELINE_FLOAT_MATHS_INL_H_
#endif

#include <math.h>
#include <string.h>

#include <cstdint>

#include "hwy/highway.h"
#include "pipeline/float_maths.h"

HWY_BEFORE_NAMESPACE();
namespace mv {
namespace HWY_NAMESPACE {
namespace float_maths {

namespace hn = hwy::HWY_NAMESPACE;
namespace gf = ::mv::glibc_float;

// glibc's fused build can be reproduced only with the processor's fused multiply-add.
constexpr bool kCanFuse = HWY_NATIVE_FMA != 0;

template <bool kFused, class V>
HWY_INLINE V MulAdd(V a, V b, V c) {
  static_assert(!kFused || kCanFuse, "a fused multiply-add needs FMA");
  if constexpr (kFused) {
    return hn::MulAdd(a, b, c);
  } else {
    return a * b + c;
  }
}

// The double-precision tags for half of a float tag's lanes.
template <class DF>
struct Wide {
  using DH = hn::Half<DF>;
  using DD = hn::Rebind<double, DH>;
  using DI = hn::RebindToSigned<DD>;
  using DU = hn::RebindToUnsigned<DD>;
  using VD = hn::Vec<DD>;
};

// The upper or lower half of v's lanes.
template <class DF>
HWY_INLINE hn::Vec<hn::Half<DF>> HalfOf(DF /* df */, hn::Vec<DF> v, bool upper) {
  const hn::Half<DF> dh;
  return upper ? hn::UpperHalf(dh, v) : hn::LowerHalf(dh, v);
}

// Table lookups by lane. With AVX-512 a table of 16 doubles fits in two registers and
// one permute reads it, several times quicker than a gather.
template <class DD>
HWY_INLINE hn::Vec<DD> Lookup16(DD dd, const double* table, hn::Vec<hn::RebindToSigned<DD>> index) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if constexpr (hn::MaxLanes(DD()) == 8) {
    return hn::Vec<DD>{_mm512_permutex2var_pd(hn::LoadU(dd, table).raw, index.raw, hn::LoadU(dd, table + 8).raw)};
  }
#elif HWY_TARGET == HWY_AVX2
  if constexpr (hn::MaxLanes(DD()) == 4) {
    HWY_ALIGN int64_t i[4];
    hn::Store(index, hn::RebindToSigned<DD>(), i);
    return hn::Vec<DD>{_mm256_setr_pd(table[i[0]], table[i[1]], table[i[2]], table[i[3]])};
  }
#endif
  return hn::GatherIndex(dd, table, index);
}

template <class DU>
HWY_INLINE hn::Vec<DU> Lookup32(DU du, const uint64_t* table, hn::Vec<hn::RebindToSigned<DU>> index) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if constexpr (hn::MaxLanes(DU()) == 8) {
    const __m512i lo = _mm512_permutex2var_epi64(hn::LoadU(du, table).raw, index.raw, hn::LoadU(du, table + 8).raw);
    const __m512i hi =
        _mm512_permutex2var_epi64(hn::LoadU(du, table + 16).raw, index.raw, hn::LoadU(du, table + 24).raw);
    return hn::Vec<DU>{_mm512_mask_blend_epi64(_mm512_test_epi64_mask(index.raw, _mm512_set1_epi64(16)), lo, hi)};
  }
#elif HWY_TARGET == HWY_AVX2
  if constexpr (hn::MaxLanes(DU()) == 4) {
    HWY_ALIGN int64_t i[4];
    hn::Store(index, hn::RebindToSigned<DU>(), i);
    return hn::Vec<DU>{_mm256_setr_epi64x(static_cast<int64_t>(table[i[0]]), static_cast<int64_t>(table[i[1]]),
                                          static_cast<int64_t>(table[i[2]]), static_cast<int64_t>(table[i[3]]))};
  }
#endif
  return hn::GatherIndex(du, table, index);
}

// x = 2^k z, for the bit patterns ix of positive normal floats: z (exact), k, and
// the table entry i of z's subinterval.
template <class DF>
struct LogParts {
  hn::Vec<DF> z;
  hn::Vec<hn::RebindToSigned<DF>> k, i;
};

template <class DF>
HWY_INLINE LogParts<DF> SplitLog(DF df, hn::Vec<hn::RebindToUnsigned<DF>> ix) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto tmp = ix - hn::Set(du, gf::kLogOff);
  const auto i = hn::ShiftRight<23 - gf::kLogTableBits>(tmp) & hn::Set(du, (1u << gf::kLogTableBits) - 1);
  const auto top = tmp & hn::Set(du, 0xff800000u);
  return {hn::BitCast(df, ix - top), hn::ShiftRight<23>(hn::BitCast(di, top)), hn::BitCast(di, i)};
}

// The table's 1/c and log2(c) + k for one half of the lanes.
template <class DF>
HWY_INLINE void LogEntries(DF df, const LogParts<DF>& p, bool upper, typename Wide<DF>::VD& z,
                           typename Wide<DF>::VD& invc, typename Wide<DF>::VD& y0) {
  using W = Wide<DF>;
  const typename W::DD dd;
  const typename W::DI di64;
  const hn::Half<hn::RebindToSigned<DF>> dhi;
  const auto index = hn::PromoteTo(di64, upper ? hn::UpperHalf(dhi, p.i) : hn::LowerHalf(dhi, p.i));
  z = hn::PromoteTo(dd, HalfOf(df, p.z, upper));
  invc = Lookup16(dd, gf::kInvC, index);
  y0 = Lookup16(dd, gf::kLogC, index) + hn::PromoteTo(dd, upper ? hn::UpperHalf(dhi, p.k) : hn::LowerHalf(dhi, p.k));
}

// s (1 + C0 r^3 + C1 r^2 + C2 r) with s = 2^(k/32) from ki's low bits, for exp2f,
// expf and powf alike; poly is the polynomial, kd's bit pattern holds k.
template <bool kFused, class DD>
HWY_INLINE hn::Vec<DD> ScaledPoly(DD dd, hn::Vec<DD> kdBits, hn::Vec<DD> r, const double* poly) {
  const hn::RebindToUnsigned<DD> du;
  const auto ki = hn::BitCast(du, kdBits);
  const hn::RebindToSigned<DD> di;
  const auto index = hn::BitCast(di, ki & hn::Set(du, (1u << gf::kExpTableBits) - 1));
  const auto t = Lookup32(du, gf::kExp2Table, index) + hn::ShiftLeft<52 - gf::kExpTableBits>(ki);
  const auto s = hn::BitCast(dd, t);
  const auto z = MulAdd<kFused>(hn::Set(dd, poly[0]), r, hn::Set(dd, poly[1]));
  const auto r2 = r * r;
  auto y = MulAdd<kFused>(hn::Set(dd, poly[2]), r, hn::Set(dd, 1.0));
  y = MulAdd<kFused>(z, r2, y);
  return y * s;
}

// ---- log2f ----------------------------------------------------------------------------
template <bool kFused, class DF>
HWY_INLINE hn::Vec<DF> Log2F(DF df, hn::Vec<DF> x) {
  using W = Wide<DF>;
  const hn::RebindToUnsigned<DF> du;
  const auto ix = hn::BitCast(du, x);
  // Subnormals scaled into the normal range, their k lowered to match.
  const auto subnormal = hn::Lt(ix, hn::Set(du, 0x00800000u));
  const auto scaled = hn::BitCast(du, x * hn::Set(df, 0x1p23f)) - hn::Set(du, 23u << 23);
  const LogParts<DF> p = SplitLog(df, hn::IfThenElse(subnormal, scaled, ix));
  const typename W::DD dd;
  const auto half = [&](bool upper) HWY_ATTR __attribute__((always_inline)) {
    typename W::VD z, invc, y0;
    LogEntries(df, p, upper, z, invc, y0);
    const double* A = gf::kLog2Poly;
    const auto r = MulAdd<kFused>(z, invc, hn::Set(dd, -1.0));
    const auto r2 = r * r;
    auto y = MulAdd<kFused>(hn::Set(dd, A[1]), r, hn::Set(dd, A[2]));
    y = MulAdd<kFused>(hn::Set(dd, A[0]), r2, y);
    const auto q = MulAdd<kFused>(hn::Set(dd, A[3]), r, y0);
    return hn::DemoteTo(hn::Half<DF>(), MulAdd<kFused>(y, r2, q));
  };
  auto result = hn::Combine(df, half(true), half(false));
  // 1 gives +0; +-0 gives -inf, +inf itself, a negative or NaN argument the invalid
  // operation's NaN.
  const auto inf = hn::Set(df, HUGE_VALF);
  result = hn::IfThenElse(hn::RebindMask(df, hn::Eq(ix, hn::Set(du, 0x3f800000u))), hn::Zero(df), result);
  result = hn::IfThenElse(hn::Eq(x, inf), inf, result);
  result = hn::IfThenElse(hn::Or(hn::Lt(x, hn::Zero(df)), hn::IsNaN(x)), (x - x) / (x - x), result);
  return hn::IfThenElse(hn::Eq(x, hn::Zero(df)), hn::Neg(inf), result);
}

// ---- expf ---------------------------------------------------------------------------------
template <bool kFused, class DF>
HWY_INLINE hn::Vec<DF> ExpF(DF df, hn::Vec<DF> x) {
  using W = Wide<DF>;
  const typename W::DD dd;
  const hn::Half<DF> dh;
  const auto half = [&](bool upper) HWY_ATTR __attribute__((always_inline)) {
    const auto xd = hn::PromoteTo(dd, HalfOf(df, x, upper));
    const auto invLn2N = hn::Set(dd, gf::kExpInvLn2N), shift = hn::Set(dd, gf::kExpShift);
    typename W::VD kdBits, r;
    if constexpr (kFused) {
      kdBits = hn::MulAdd(invLn2N, xd, shift);
      r = hn::MulAdd(invLn2N, xd, hn::Neg(kdBits - shift));
    } else {
      const auto z = invLn2N * xd;
      kdBits = z + shift;
      r = z - (kdBits - shift);
    }
    return hn::DemoteTo(dh, ScaledPoly<kFused>(dd, kdBits, r, gf::kExpPoly));
  };
  auto result = hn::Combine(df, half(true), half(false));
  result = hn::IfThenElse(hn::Lt(x, hn::Set(df, gf::kExpLeastSubnormal)), hn::Set(df, 0x1p-149f), result);
  result = hn::IfThenElseZero(hn::Ge(x, hn::Set(df, gf::kExpUnderflow)), result);
  result = hn::IfThenElse(hn::Gt(x, hn::Set(df, gf::kExpOverflow)), hn::Set(df, HUGE_VALF), result);
  return hn::IfThenElse(hn::IsNaN(x), x + x, result);
}

// ---- powf ---------------------------------------------------------------------------------
// x^y on the lanes where x is +0, positive or +inf and y finite and not 0. The others
// (a negative or NaN x, a 0, infinite or NaN y) are flagged in special and hold no
// meaningful value.
template <bool kFused, class DF>
HWY_INLINE hn::Vec<DF> PowFPositive(DF df, hn::Vec<DF> x, hn::Vec<DF> y, hn::Mask<DF>& special) {
  using W = Wide<DF>;
  const hn::RebindToUnsigned<DF> du;
  const auto ix = hn::BitCast(du, x), iy = hn::BitCast(du, y);
  const auto one = hn::Set(du, 1u);
  // zeroinfnan(iy): 2 iy - 1 >= 2 * 0x7f800000 - 1 (unsigned)
  const auto yBad = hn::Not(hn::Lt(hn::ShiftLeft<1>(iy) - one, hn::Set(du, 2u * 0x7f800000u - 1u)));
  special = hn::RebindMask(df, hn::Or(yBad, hn::Gt(ix, hn::Set(du, 0x7f800000u))));
  const auto subnormal = hn::Lt(ix, hn::Set(du, 0x00800000u));
  const auto scaled = hn::BitCast(du, x * hn::Set(df, 0x1p23f)) - hn::Set(du, 23u << 23);
  const LogParts<DF> p = SplitLog(df, hn::IfThenElse(subnormal, scaled, ix));
  const typename W::DD dd;
  const hn::Half<DF> dh;
  const auto half = [&](bool upper) HWY_ATTR __attribute__((always_inline)) {
    typename W::VD z, invc, y0;
    LogEntries(df, p, upper, z, invc, y0);
    const double* A = gf::kPowLog2Poly;
    const auto r = MulAdd<kFused>(z, invc, hn::Set(dd, -1.0));
    const auto r2 = r * r;
    auto yp = MulAdd<kFused>(hn::Set(dd, A[0]), r, hn::Set(dd, A[1]));
    const auto q0 = MulAdd<kFused>(hn::Set(dd, A[2]), r, hn::Set(dd, A[3]));
    const auto r4 = r2 * r2;
    auto q = MulAdd<kFused>(hn::Set(dd, A[4]), r, y0);
    q = MulAdd<kFused>(q0, r2, q);
    const auto logx = MulAdd<kFused>(yp, r4, q);
    const auto ylogx = hn::PromoteTo(dd, HalfOf(df, y, upper)) * logx;
    const auto shift = hn::Set(dd, gf::kExp2Shift);
    const auto kdBits = ylogx + shift;
    const auto rr = ylogx - (kdBits - shift);
    auto v = ScaledPoly<kFused>(dd, kdBits, rr, gf::kExp2Poly);
    v = hn::IfThenElse(hn::Lt(ylogx, hn::Set(dd, -149.0)), hn::Set(dd, 0x1p-149), v);
    v = hn::IfThenElseZero(hn::Gt(ylogx, hn::Set(dd, -150.0)), v);
    v = hn::IfThenElse(hn::Gt(ylogx, hn::Set(dd, gf::kPowOverflow)), hn::Set(dd, HUGE_VAL), v);
    return hn::DemoteTo(dh, v);
  };
  const auto result = hn::Combine(df, half(true), half(false));
  // +0 and +inf: x^2, or 1 / x^2 for a negative y.
  const auto x2 = x * x;
  const auto edge = hn::IfThenElse(hn::Lt(y, hn::Zero(df)), hn::Set(df, 1.0f) / x2, x2);
  return hn::IfThenElse(hn::Or(hn::Eq(x, hn::Zero(df)), hn::Eq(x, hn::Set(df, HUGE_VALF))), edge, result);
}

// x^y for every lane: lanes outside PowFPositive's domain that are in used take the C
// library's powf itself (the others are left undefined).
template <bool kFused, class DF>
HWY_INLINE hn::Vec<DF> PowF(DF df, hn::Vec<DF> x, hn::Vec<DF> y, hn::Mask<DF> used) {
  hn::Mask<DF> special;
  const hn::Vec<DF> result = PowFPositive<kFused>(df, x, y, special);
  special = hn::And(special, used);
  if (HWY_LIKELY(hn::AllFalse(df, special))) return result;
  HWY_ALIGN float xs[hn::MaxLanes(df)], ys[hn::MaxLanes(df)], rs[hn::MaxLanes(df)];
  HWY_ALIGN float flag[hn::MaxLanes(df)];
  hn::Store(x, df, xs);
  hn::Store(y, df, ys);
  hn::Store(result, df, rs);
  hn::Store(hn::VecFromMask(df, special), df, flag);
  for (size_t k = 0; k < hn::Lanes(df); ++k) {
    uint32_t bits;
    memcpy(&bits, &flag[k], sizeof bits);
    if (bits != 0) rs[k] = powf(xs[k], ys[k]);
  }
  return hn::Load(df, rs);
}

template <bool kFused, class DF>
HWY_INLINE hn::Vec<DF> PowF(DF df, hn::Vec<DF> x, hn::Vec<DF> y) {
  return PowF<kFused>(df, x, y, hn::FirstN(df, hn::Lanes(df)));
}

// ---- the run-time check ---------------------------------------------------------------
// Whether a formulation gives the C library's values on every argument of
// floatMathsChecks().
template <bool kFused, class DF>
HWY_NOINLINE bool AgreesWithCLibrary(DF df) {
  const FloatMathsChecks& c = floatMathsChecks();
  const size_t n = hn::Lanes(df);
  HWY_ALIGN float a[hn::MaxLanes(df)], b[hn::MaxLanes(df)], r0[hn::MaxLanes(df)], r1[hn::MaxLanes(df)];
  for (size_t i = 0; i < c.unary.size(); i += n) {
    for (size_t k = 0; k < n; ++k) a[k] = c.unary[i + k < c.unary.size() ? i + k : 0];
    const hn::Vec<DF> x = hn::Load(df, a);
    hn::Store(Log2F<kFused>(df, x), df, r0);
    hn::Store(ExpF<kFused>(df, x), df, r1);
    for (size_t k = 0; k < n; ++k)
      if (!sameFloat(r0[k], log2f(a[k])) || !sameFloat(r1[k], expf(a[k]))) return false;
  }
  for (size_t i = 0; i < c.pow.size(); i += n) {
    for (size_t k = 0; k < n; ++k) {
      const std::pair<float, float>& p = c.pow[i + k < c.pow.size() ? i + k : 0];
      a[k] = p.first;
      b[k] = p.second;
    }
    hn::Store(PowF<kFused>(df, hn::Load(df, a), hn::Load(df, b)), df, r0);
    for (size_t k = 0; k < n; ++k)
      if (!sameFloat(r0[k], powf(a[k], b[k]))) return false;
  }
  return true;
}

// Which of glibc's builds the C library in use computes as, as far as this target can
// tell: the fused one first where this target can fuse.
template <class DF>
HWY_NOINLINE FloatMaths CheckFloatMaths(DF df) {
  if constexpr (kCanFuse) {
    if (AgreesWithCLibrary<true>(df)) return FloatMaths::kFused;
  }
  return AgreesWithCLibrary<false>(df) ? FloatMaths::kSeparate : FloatMaths::kNone;
}

}  // namespace float_maths
}  // namespace HWY_NAMESPACE
}  // namespace mv
HWY_AFTER_NAMESPACE();

#endif  // include guard
