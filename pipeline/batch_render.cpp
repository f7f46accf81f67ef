// The pixel pipeline over batches of pixels, one batch per SIMD register, compiled
// for AVX2 and for AVX-512 with Highway and chosen at run time. Every stage is the
// shared kernel's formula with the same operations in the same order, so values that
// do not pass through a power, exponential or logarithm are bit for bit the kernel's.
// Those functions are the C library's own algorithms over the lanes (float_maths-inl.h)
// when a check at start-up finds the C library computing as they do, and otherwise
// SLEEF's in double precision with lanes at a rounding midpoint left to the C library.
//
// Controls are uniform over a frame, so stages that are off are skipped and every
// value computed from controls alone is computed once per batch in scalar code with
// the kernel's own functions. Branches on pixel values become selects; an expensive
// branch is computed only when some lane of the batch takes it.
//
// With the powers and exponentials equal to the C library's (see below), a batch's
// values are the scalar kernel's bit for bit. Two kinds of lanes are still rendered by
// the kernel itself: those the reference view covers (the kernel samples the still),
// and those whose lightness lies right at an edge of the match's window. That window
// is the pipeline's one jump, where a pixel a hair inside or outside differs by the
// whole match; should a C library ever round differently from what is assumed here,
// the decision there stays the kernel's.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pipeline/batch_render.cpp"
#include "pipeline/batch_stages.h"  // the instruction sets, before foreach_target
#include "hwy/foreach_target.h"     // IWYU pragma: keep
#include "hwy/highway.h"
#include "pipeline/float_maths-inl.h"

#include <immintrin.h>

#include <cmath>

#include "pipeline/batch_render.h"
#include "core/mv_kernel.h"

// SLEEF's vector functions, declared here because its header offers each instruction
// set's declarations only to translation units compiled for that instruction set.
// Each declaration names the instruction set its vector arguments are passed in:
// clang refuses a call passing AVX vectors to a function declared without it.
#ifndef MV_SLEEF_DECLARED
#define MV_SLEEF_DECLARED
#define MV_SLEEF_AVX2 __attribute__((target("avx2")))
#define MV_SLEEF_AVX512 __attribute__((target("avx512f")))
extern "C" {
MV_SLEEF_AVX2 __m256d Sleef_log2d4_u35avx2(__m256d);
MV_SLEEF_AVX2 __m256d Sleef_exp2d4_u10avx2(__m256d);
MV_SLEEF_AVX2 __m256d Sleef_expd4_u10avx2(__m256d);
MV_SLEEF_AVX512 __m512d Sleef_log2d8_u35avx512f(__m512d);
MV_SLEEF_AVX512 __m512d Sleef_exp2d8_u10avx512f(__m512d);
MV_SLEEF_AVX512 __m512d Sleef_expd8_u10avx512f(__m512d);
}
#endif

// Vector paths for AVX2 and AVX-512. With four lanes, SSE4 gains nothing over the
// scalar kernel once the powers are as exact as the C library's, so a processor
// without AVX2 runs the kernel itself.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
HWY_BEFORE_NAMESPACE();
namespace mv {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;
using DI = hn::RebindToSigned<D>;
using VI = hn::Vec<DI>;
using DU = hn::RebindToUnsigned<D>;
using VU = hn::Vec<DU>;

struct V3 {
  V x, y, z;
};

HWY_INLINE V S(float v) { return hn::Set(D(), v); }

// ---- powers, exponentials and logarithms ----------------------------------------------
// Which of glibc's builds of powf, expf and log2f this target reproduces, as the check
// at start-up found (ChooseMaths, run before cpuPaths() hands out any renderer); with
// kNone, the SLEEF functions below.
FloatMaths gMaths = FloatMaths::kNone;

FloatMaths ChooseMaths() {
  gMaths = float_maths::CheckFloatMaths(D());
  return gMaths;
}

template <bool kFused>
HWY_NOINLINE V ExactPow(V x, V e, M used) {
  return float_maths::PowF<kFused>(D(), x, e, used);
}
template <bool kFused>
HWY_NOINLINE V ExactExp(V x) {
  return float_maths::ExpF<kFused>(D(), x);
}
template <bool kFused>
HWY_NOINLINE V ExactLog2(V x) {
  return float_maths::Log2F<kFused>(D(), x);
}

// ---- SLEEF for this instruction set -------------------------------------------------
// Otherwise, powers and exponentials are taken in double precision with SLEEF and
// rounded once to float. A float function of the C library computes in double as well
// and rounds once, so the two agree whenever the double result is not right at a rounding
// midpoint; over 30 million random arguments every disagreement (0.06 %) lay within
// 0.002 ULP of one. Lanes within 0.01 to 0.02 ULP of a midpoint (about 3 %) are
// handed to the C library itself, so every value is the scalar kernel's, bit for bit. (The
// logarithm's 3.5 double ULPs are some 1e-8 of a float ULP, far inside that band.)
using DD = hn::Rebind<double, hn::Half<D>>;
using VD = hn::Vec<DD>;
#if HWY_TARGET == HWY_AVX2
HWY_INLINE VD Log2D(VD x) { return VD{Sleef_log2d4_u35avx2(x.raw)}; }
HWY_INLINE VD Exp2D(VD x) { return VD{Sleef_exp2d4_u10avx2(x.raw)}; }
HWY_INLINE VD ExpD(VD x) { return VD{Sleef_expd4_u10avx2(x.raw)}; }
#else
HWY_INLINE VD Log2D(VD x) { return VD{Sleef_log2d8_u35avx512f(x.raw)}; }
HWY_INLINE VD Exp2D(VD x) { return VD{Sleef_exp2d8_u10avx512f(x.raw)}; }
HWY_INLINE VD ExpD(VD x) { return VD{Sleef_expd8_u10avx512f(x.raw)}; }
#endif

constexpr int kMaxLanes = HWY_MAX_BYTES / sizeof(float);
// A double within this fraction of itself of a float rounding midpoint (0.01 to 0.02
// of a float ULP) is left to the C library.
constexpr double kMidpointBand = 0.01 / 8388608.0;

HWY_INLINE M AllLanes() { return hn::FirstN(D(), hn::Lanes(D())); }

// The C library's float function f on each lane.
template <class F>
HWY_INLINE V LaneByLane(V x, F f) {
  HWY_ALIGN float lanes[kMaxLanes];
  hn::Store(x, D(), lanes);
  for (size_t k = 0; k < hn::Lanes(D()); ++k) lanes[k] = f(lanes[k]);
  return hn::Load(D(), lanes);
}

// f(a, b) in double precision for each half of the batch, rounded to float; lanes
// whose double result would round differently if moved by kMidpointBand (those at a
// rounding midpoint, and NaN) take libm(a, b), the C library's float function, where
// the caller uses them (used).
template <class F, class G>
HWY_INLINE V Rounded(V a, V b, F f, G libm, M used) {
  const D d;
  const hn::Half<D> dh;
  const DD dd;
  const VD above = hn::Set(dd, 1.0 + kMidpointBand), below = hn::Set(dd, 1.0 - kMidpointBand);
  const auto half = [&](VD r, hn::Vec<hn::Half<D>>& rounded) {
    rounded = hn::DemoteTo(dh, r);
    return hn::VecFromMask(dh, hn::Or(hn::DemoteTo(dh, r * above) != rounded, hn::DemoteTo(dh, r * below) != rounded));
  };
  hn::Vec<hn::Half<D>> lo, hi;
  const auto nearLo = half(f(hn::PromoteTo(dd, hn::LowerHalf(dh, a)), hn::PromoteTo(dd, hn::LowerHalf(dh, b))), lo);
  const auto nearHi = half(f(hn::PromoteTo(dd, hn::UpperHalf(dh, a)), hn::PromoteTo(dd, hn::UpperHalf(dh, b))), hi);
  const V result = hn::Combine(d, hi, lo);
  const M nearUsed = hn::And(hn::MaskFromVec(hn::Combine(d, nearHi, nearLo)), used);
  if (hn::AllFalse(d, nearUsed)) return result;
  const V near = hn::VecFromMask(d, nearUsed);
  HWY_ALIGN float av[kMaxLanes], bv[kMaxLanes], rv[kMaxLanes], nv[kMaxLanes];
  hn::Store(a, d, av);
  hn::Store(b, d, bv);
  hn::Store(result, d, rv);
  hn::Store(near, d, nv);
  for (size_t k = 0; k < hn::Lanes(d); ++k)
    if (nv[k] != 0.0f) rv[k] = libm(av[k], bv[k]);
  return hn::Load(d, rv);
}

// x^e: the C library's powf, or with SLEEF 2^(e log2 x) for the arguments the
// pipeline takes powers of: x >= 0 or NaN. x^0 and x^NaN go to the C library, which
// knows that 1^NaN and NaN^0 are 1. Only the lanes in used need to be right.
HWY_INLINE V Pow(V x, V e, M used) {
  if (gMaths == FloatMaths::kFused) return ExactPow<true>(x, e, used);
  if (gMaths == FloatMaths::kSeparate) return ExactPow<false>(x, e, used);
  return Rounded(
      x, e, [](VD xd, VD ed) { return Exp2D(ed * Log2D(xd)); }, [](float a, float b) { return mv_pow(a, b); }, used);
}
HWY_INLINE V Pow(V x, float e, M used) {
  if (e == 0.0f || e != e) return LaneByLane(x, [e](float v) { return mv_pow(v, e); });
  return Pow(x, S(e), used);
}
HWY_INLINE V Pow(V x, float e) { return Pow(x, e, AllLanes()); }
// base^e for a positive constant base (the log curves' decode); with SLEEF, its
// logarithm taken once in double precision.
HWY_INLINE V PowOfBase(float base, V e, M used) {
  if (gMaths != FloatMaths::kNone) return Pow(S(base), e, used);
  const VD log2Base = hn::Set(DD(), std::log2(static_cast<double>(base)));
  return Rounded(
      e, e, [log2Base](VD ed, VD) { return Exp2D(ed * log2Base); }, [base](float x, float) { return mv_pow(base, x); },
      used);
}
HWY_INLINE V Exp(V x, M used) {
  if (gMaths == FloatMaths::kFused) return ExactExp<true>(x);
  if (gMaths == FloatMaths::kSeparate) return ExactExp<false>(x);
  return Rounded(
      x, x, [](VD xd, VD) { return ExpD(xd); }, [](float a, float) { return mv_exp(a); }, used);
}
// The C library's log2f is not always the rounding of the exact value (it can be a
// quarter ULP off), so without its algorithm the camera view LUTs' log encode takes it
// lane by lane.
HWY_INLINE V Log2(V x) {
  if (gMaths == FloatMaths::kFused) return ExactLog2<true>(x);
  if (gMaths == FloatMaths::kSeparate) return ExactLog2<false>(x);
  return LaneByLane(x, [](float v) { return mv_log2(v); });
}

// ---- the kernel's vocabulary -----------------------------------------------------------
// x86's min and max return their second operand when either is NaN, which is the
// kernel's fmin/fmax rule whenever that second operand is not NaN: every call below
// passes a constant, a clamped value or a control checked on the scalar side there.
HWY_INLINE V Fmin(V a, V b) { return hn::Min(a, b); }
HWY_INLINE V Fmax(V a, V b) { return hn::Max(a, b); }
HWY_INLINE V Fmin(V a, float b) { return hn::Min(a, S(b)); }
HWY_INLINE V Fmax(V a, float b) { return hn::Max(a, S(b)); }
// The full rule, for two values either of which may be NaN.
HWY_INLINE V FminAny(V a, V b) { return hn::IfThenElse(hn::Or(a < b, hn::IsNaN(b)), a, b); }
HWY_INLINE V Clamp(V v, float lo, float hi) { return Fmin(Fmax(v, lo), hi); }
HWY_INLINE V Clamp01(V v) { return Clamp(v, 0.0f, 1.0f); }
HWY_INLINE V Mix(V a, V b, V t) { return a + (b - a) * t; }
HWY_INLINE V Mix(V a, V b, float t) { return a + (b - a) * S(t); }
HWY_INLINE V3 Mix3(const V3& a, const V3& b, V t) { return {Mix(a.x, b.x, t), Mix(a.y, b.y, t), Mix(a.z, b.z, t)}; }
HWY_INLINE V3 Mix3(const V3& a, const V3& b, float t) { return Mix3(a, b, S(t)); }
HWY_INLINE V Sign(V v) {
  const V zero = hn::Zero(D());
  return hn::IfThenElse(v > zero, S(1.0f), hn::IfThenElse(v < zero, S(-1.0f), zero));
}
HWY_INLINE V Fract(V v) { return v - hn::Floor(v); }
HWY_INLINE V Smoothstep(float e0, float e1, V x) {
  const V t = Clamp01((x - S(e0)) / S(e1 - e0));
  return t * t * (S(3.0f) - S(2.0f) * t);
}
HWY_INLINE V Luma709(const V3& c) { return S(MV_LUMA709_R) * c.x + S(MV_LUMA709_G) * c.y + S(MV_LUMA709_B) * c.z; }
HWY_INLINE V LumaAP1(const V3& c) { return S(MV_LUMAAP1_R) * c.x + S(MV_LUMAAP1_G) * c.y + S(MV_LUMAAP1_B) * c.z; }
HWY_INLINE V3 Mat(const float* m, const V3& c) {
  return {S(m[0]) * c.x + S(m[1]) * c.y + S(m[2]) * c.z, S(m[3]) * c.x + S(m[4]) * c.y + S(m[5]) * c.z,
          S(m[6]) * c.x + S(m[7]) * c.y + S(m[8]) * c.z};
}
HWY_INLINE bool Any(M m) { return !hn::AllFalse(D(), m); }
HWY_INLINE V PowUnlessOne(V x, float e) { return e == 1.0f ? x : Pow(x, e); }

HWY_INLINE V SrgbDecode(V v) {
  const M curved = v >= S(MV_SRGB_DECODE_KNEE);
  const V linear = v / S(MV_SRGB_SLOPE);
  if (!Any(curved)) return linear;
  return hn::IfThenElse(curved, Pow(Fmax((v + S(MV_SRGB_OFFSET)) / S(MV_SRGB_SCALE), 0.0f), MV_DISPLAY_GAMMA, curved),
                        linear);
}
HWY_INLINE V SrgbEncode(V v) {
  const M curved = v >= S(MV_SRGB_ENCODE_KNEE);
  const V linear = v * S(MV_SRGB_SLOPE);
  if (!Any(curved)) return linear;
  return hn::IfThenElse(curved, S(MV_SRGB_SCALE) * Pow(v, 1.0f / MV_DISPLAY_GAMMA, curved) - S(MV_SRGB_OFFSET), linear);
}
HWY_INLINE V SrgbTo709(V v) {
  const M closed = v >= S(MV_SRGB_DECODE_KNEE);
  const V above = (v + S(MV_SRGB_OFFSET)) / S(MV_SRGB_SCALE);
  if (hn::AllTrue(D(), closed)) return above;
  return hn::IfThenElse(closed, above, Pow(v / S(MV_SRGB_SLOPE), 1.0f / MV_DISPLAY_GAMMA, hn::Not(closed)));
}
HWY_INLINE V Rec709ToSrgb(V v) {
  const M closed = v >= S(MV_REC709_SRGB_JOIN);
  const V above = S(MV_SRGB_SCALE) * v - S(MV_SRGB_OFFSET);
  if (hn::AllTrue(D(), closed)) return above;
  return hn::IfThenElse(closed, above, Pow(v, MV_DISPLAY_GAMMA, hn::Not(closed)) * S(MV_SRGB_SLOPE));
}

// ---- input decode -------------------------------------------------------------------------
HWY_INLINE V DecodeChannel(const float* P, V v) {
  const float mode = P[MV_P_INPUT_MODE];
  if (mode < 0.5f) return SrgbDecode(v);
  if (mode < 1.5f) return Sign(v) * Pow(hn::Abs(v), MV_DISPLAY_GAMMA);
  const float* L = P + MV_P_LOG;
  const M curved = v >= S(L[5]);
  const V linear = (v - S(L[5])) / S(L[6]) + S(L[7]);
  if (!Any(curved)) return linear;
  const V t = (v - S(L[3])) / S(L[2]);
  const V power = L[0] > 0.0f ? PowOfBase(L[0], t, curved) : Pow(S(L[0]), t, curved);
  return hn::IfThenElse(curved, (power - S(L[4])) / S(L[1]), linear);
}

HWY_INLINE V3 Decode(const float* P, const V3& s) {
  return Mat(P + MV_P_IN_MAT, {DecodeChannel(P, s.x), DecodeChannel(P, s.y), DecodeChannel(P, s.z)});
}

HWY_INLINE V LogEncode(const float* L, float log2Base, V v) {
  const M linear = v < S(L[7]);
  const V lin = (v - S(L[7])) * S(L[6]) + S(L[5]);
  if (hn::AllTrue(D(), linear)) return lin;
  return hn::IfThenElse(linear, lin, S(L[2]) * Log2(S(L[1]) * v + S(L[4])) / S(log2Base) + S(L[3]));
}

// ---- MV view -----------------------------------------------------------------------------------
HWY_INLINE V3 Display(const float* P, V3 c, bool tone) {
  c = Mat(P + MV_P_AP1_TO_709, c);
  if (tone) {
    const V y = Luma709(c);
    const V start = S(MV_VIEW_SHOULDER_START);
    const M bright = y > start;
    if (Any(bright)) {
      const V mapped = start + (y - start) / (S(1.0f) + (y - start) / S(MV_VIEW_SHOULDER_ROOM));
      const V k = mapped / y;
      c = {hn::IfThenElse(bright, c.x * k, c.x), hn::IfThenElse(bright, c.y * k, c.y),
           hn::IfThenElse(bright, c.z * k, c.z)};
    }
  }
  const V y = Clamp01(Luma709(c));
  const V dx = c.x - y, dy = c.y - y, dz = c.z - y;
  const V zero = hn::Zero(D());
  const V up = S(1.0f) - y, down = hn::Neg(y);
  V scale = S(1.0f);
  scale = hn::IfThenElse(dx > zero, Fmin(scale, up / dx), scale);
  scale = hn::IfThenElse(dy > zero, Fmin(scale, up / dy), scale);
  scale = hn::IfThenElse(dz > zero, Fmin(scale, up / dz), scale);
  scale = hn::IfThenElse(dx < zero, Fmin(scale, down / dx), scale);
  scale = hn::IfThenElse(dy < zero, Fmin(scale, down / dy), scale);
  scale = hn::IfThenElse(dz < zero, Fmin(scale, down / dz), scale);
  return {SrgbEncode(Clamp01(y + dx * scale)), SrgbEncode(Clamp01(y + dy * scale)),
          SrgbEncode(Clamp01(y + dz * scale))};
}

// ---- lattice lookups ------------------------------------------------------------------------
// Trilinear, gathering the eight corners of each lane's cell; the sums run in the
// kernel's order.
HWY_INLINE V3 LutN(const float* lut, int n, const V3& c) {
  const DI di;
  const float fn = static_cast<float>(n - 1);
  const V px = Clamp01(c.x) * S(fn), py = Clamp01(c.y) * S(fn), pz = Clamp01(c.z) * S(fn);
  const VI top = hn::Set(di, n - 2);
  const VI lx = hn::Min(hn::ConvertTo(di, hn::Floor(px)), top);
  const VI ly = hn::Min(hn::ConvertTo(di, hn::Floor(py)), top);
  const VI lz = hn::Min(hn::ConvertTo(di, hn::Floor(pz)), top);
  const V tx = px - hn::ConvertTo(D(), lx), ty = py - hn::ConvertTo(D(), ly), tz = pz - hn::ConvertTo(D(), lz);
  const V one = S(1.0f);
  const V wx[2] = {one - tx, tx}, wy[2] = {one - ty, ty}, wz[2] = {one - tz, tz};
  const VI vn = hn::Set(di, n), three = hn::Set(di, 3), unit = hn::Set(di, 1);
  V rx = hn::Zero(D()), ry = rx, rz = rx;
  for (int z = 0; z < 2; ++z) {
    const VI iz = z ? lz + unit : lz;
    for (int y = 0; y < 2; ++y) {
      const VI row = (iz * vn + (y ? ly + unit : ly)) * vn;
      const V wzy = wz[z] * wy[y];
      for (int x = 0; x < 2; ++x) {
        const V w = wzy * wx[x];
        const VI o = (row + (x ? lx + unit : lx)) * three;
        rx = rx + w * hn::GatherIndex(D(), lut, o);
        ry = ry + w * hn::GatherIndex(D(), lut + 1, o);
        rz = rz + w * hn::GatherIndex(D(), lut + 2, o);
      }
    }
  }
  return {rx, ry, rz};
}

HWY_INLINE V Lut1D(const float* table, int n, int channel, V v) {
  const DI di;
  const V p = Clamp01(v) * S(static_cast<float>(n - 1));
  const VI i = hn::Min(hn::ConvertTo(di, hn::Floor(p)), hn::Set(di, n - 2));
  const V t = p - hn::ConvertTo(D(), i);
  const VI o = i * hn::Set(di, 3);
  return Mix(hn::GatherIndex(D(), table + channel, o), hn::GatherIndex(D(), table + 3 + channel, o), t);
}

// ---- view transform and output encode ---------------------------------------------------------
HWY_INLINE V3 FinalDisplay(const float* P, const V3& c) {
  const float mode = P[MV_P_VIEW_MODE];
  if (mode < 0.5f) return Display(P, c, P[MV_P_VIEW_TONE] > 0.5f);
  const V3 cam = Mat(P + MV_P_LUT_MAT, c);
  const float* L = P + MV_P_LUT_LOG;
  const float log2Base = mv_log2(L[0]);
  const V3 code = {LogEncode(L, log2Base, cam.x), LogEncode(L, log2Base, cam.y), LogEncode(L, log2Base, cam.z)};
  V3 v;
  if (mode < 1.5f) {
    v = LutN(P + MV_VIEW_CUBE, MV_CUBE_N, code);
  } else {
    const int n = static_cast<int>(P[MV_P_VIEW_1D_N]);
    const float* T = P + MV_VIEW_1D;
    v = {Lut1D(T, n, 0, code.x), Lut1D(T, n, 1, code.y), Lut1D(T, n, 2, code.z)};
  }
  return {Rec709ToSrgb(Clamp01(v.x)), Rec709ToSrgb(Clamp01(v.y)), Rec709ToSrgb(Clamp01(v.z))};
}

HWY_INLINE V3 OutputEncode(const float* P, V3 c) {
  c = {Clamp01(c.x), Clamp01(c.y), Clamp01(c.z)};
  if (P[MV_P_OUT_709] > 0.5f) c = {SrgbTo709(c.x), SrgbTo709(c.y), SrgbTo709(c.z)};
  return c;
}

// ---- grading stages -------------------------------------------------------------------------------
HWY_INLINE V3 Refine(const float* P, const V3& c) {
  const V gain = S(mv_exp2(P[MV_P_EXPOSURE]));
  V r = c.x * gain, g = c.y * gain, b = c.z * gain;
  const float e = mv_exp2(P[MV_P_SLOPE]);
  const V pivot = S(MV_PIVOT);
  r = Sign(r) * pivot * PowUnlessOne(hn::Abs(r / pivot), e);
  g = Sign(g) * pivot * PowUnlessOne(hn::Abs(g / pivot), e);
  b = Sign(b) * pivot * PowUnlessOne(hn::Abs(b / pivot), e);
  const V ct = S(1.0f + P[MV_P_CONTRAST]);
  r = (r - pivot) * ct + pivot;
  g = (g - pivot) * ct + pivot;
  b = (b - pivot) * ct + pivot;
  const V luma = LumaAP1({r, g, b});
  const V sat = S(1.0f + P[MV_P_SATURATION]);
  r = luma + (r - luma) * sat;
  g = luma + (g - luma) * sat;
  b = luma + (b - luma) * sat;
  const V l = LumaAP1({r, g, b});
  const V ws = S(1.0f) - Smoothstep(MV_TINT_SHADOW_LO, MV_TINT_SHADOW_HI, l);
  const V wh = Fmin(Smoothstep(MV_TINT_HIGHLIGHT_LO, MV_TINT_HIGHLIGHT_HI, l), S(1.0f) - ws);
  const V wm = S(1.0f) - ws - wh;
  const float* T = P + MV_P_TINTS;
  return {r + S(T[0]) * ws + S(T[3]) * wm + S(T[6]) * wh, g + S(T[1]) * ws + S(T[4]) * wm + S(T[7]) * wh,
          b + S(T[2]) * ws + S(T[5]) * wm + S(T[8]) * wh};
}

HWY_INLINE V3 ToneResponse(const float* P, const V3& c) {
  const float shoulder = mv_clamp(P[MV_P_SHOULDER], 0.0f, 1.0f);
  const float toe = mv_clamp(P[MV_P_TOE], 0.0f, 1.0f);
  const V y = LumaAP1(c);
  const V positive = Fmax(y, 0.0f);
  const V u = Clamp01(positive / S(MV_PIVOT));
  const V lift = S(MV_TONE_TOE_GAIN * toe) * positive * (S(1.0f) - u) * (S(1.0f) - u);
  const V d = Fmax(positive - S(MV_PIVOT), 0.0f);
  const V compressed = d / (S(1.0f) + S(MV_TONE_SHOULDER_GAIN * shoulder) * d);
  const V target = Fmin(positive, MV_PIVOT) + lift + compressed;
  const V ratio = hn::IfThenElse(y > S(MV_TINY), target / Fmax(y, MV_TINY), S(1.0f));
  return {c.x * ratio, c.y * ratio, c.z * ratio};
}

HWY_INLINE V SkinMask(const V3& v) {
  const V offset = S(MV_CHROMA_OFFSET);
  const V cb = S(-MV_CB_R) * v.x - S(MV_CB_G) * v.y + S(MV_CB_B) * v.z + offset;
  const V cr = S(MV_CR_R) * v.x - S(MV_CR_G) * v.y - S(MV_CR_B) * v.z + offset;
  return Smoothstep(MV_SKIN_CB_RISE0, MV_SKIN_CB_RISE1, cb) *
         (S(1.0f) - Smoothstep(MV_SKIN_CB_FALL0, MV_SKIN_CB_FALL1, cb)) *
         Smoothstep(MV_SKIN_CR_RISE0, MV_SKIN_CR_RISE1, cr) *
         (S(1.0f) - Smoothstep(MV_SKIN_CR_FALL0, MV_SKIN_CR_FALL1, cr));
}

// How close (in Oklab lightness) a lane may come to an edge of the match's window and
// still be decided here.
constexpr float kMatchEdgeMargin = 1e-4f;

HWY_INLINE V3 ApplyMatch(const float* P, const V3& view, M& rescan) {
  const float strength = P[MV_P_MATCH_STRENGTH];
  if (strength <= 0.0f) return view;
  const V r = SrgbDecode(Clamp01(view.x)), g = SrgbDecode(Clamp01(view.y)), b = SrgbDecode(Clamp01(view.z));
  const float third = 1.0f / 3.0f;
  const V l = Pow(Fmax(S(MV_OKLAB_L_R) * r + S(MV_OKLAB_L_G) * g + S(MV_OKLAB_L_B) * b, 0.0f), third);
  const V m = Pow(Fmax(S(MV_OKLAB_M_R) * r + S(MV_OKLAB_M_G) * g + S(MV_OKLAB_M_B) * b, 0.0f), third);
  const V s = Pow(Fmax(S(MV_OKLAB_S_R) * r + S(MV_OKLAB_S_G) * g + S(MV_OKLAB_S_B) * b, 0.0f), third);
  const V L = S(MV_OKLAB_LIGHT_L) * l + S(MV_OKLAB_LIGHT_M) * m - S(MV_OKLAB_LIGHT_S) * s;
  const V black = S(P[MV_P_MATCH_BLACK]), white = S(P[MV_P_MATCH_WHITE]);
  const V margin = S(kMatchEdgeMargin);
  rescan = hn::Or(rescan, hn::Or(hn::Abs(L - black) < margin, hn::Abs(L - white) < margin));
  const M outside = hn::Or(L <= black, L >= white);
  if (hn::AllTrue(D(), outside)) return view;
  const V3 mapped = LutN(P + MV_MATCH_CUBE, MV_CUBE_N, view);
  const V t = S(mv_clamp(strength, 0.0f, 1.0f)) * (S(1.0f) - SkinMask(view) * S(P[MV_P_SKIN]) * S(MV_SKIN_HOLD));
  const V3 mixed = Mix3(view, mapped, t);
  return {hn::IfThenElse(outside, view.x, mixed.x), hn::IfThenElse(outside, view.y, mixed.y),
          hn::IfThenElse(outside, view.z, mixed.z)};
}

HWY_INLINE V3 CreativeLUT(const float* P, const V3& c) {
  const float fn = P[MV_P_CLUT_N];
  if (!(fn >= 2.0f)) return c;
  const int n = static_cast<int>(mv_fmin(fn, static_cast<float>(MV_CLUT_MAX_N)));
  const bool rec709 = P[MV_P_CLUT_709] > 0.5f;
  V3 v = {Fmax(c.x, 0.0f), Fmax(c.y, 0.0f), Fmax(c.z, 0.0f)};
  if (rec709) v = {SrgbTo709(v.x), SrgbTo709(v.y), SrgbTo709(v.z)};
  V3 o = LutN(P + MV_CLUT, n, v);
  if (rec709) o = {Rec709ToSrgb(Fmax(o.x, 0.0f)), Rec709ToSrgb(Fmax(o.y, 0.0f)), Rec709ToSrgb(Fmax(o.z, 0.0f))};
  return Mix3(c, o, mv_clamp(P[MV_P_CLUT_AMOUNT], 0.0f, 1.0f));
}

HWY_INLINE V Curve(V v, const float* k) {
  const V x = Clamp01(v) * S(MV_CURVE_SEGMENTS);
  const V one = S(1.0f);
  V r = Mix(S(k[3]), S(k[4]), x - S(3.0f));
  r = hn::IfThenElse(x < S(3.0f), Mix(S(k[2]), S(k[3]), x - S(2.0f)), r);
  r = hn::IfThenElse(x < S(2.0f), Mix(S(k[1]), S(k[2]), x - one), r);
  return hn::IfThenElse(x < one, Mix(S(k[0]), S(k[1]), x), r);
}

HWY_INLINE V HueWeight(V h, float centre) {
  V d = hn::Abs(h - S(centre));
  d = FminAny(d, S(1.0f) - d);
  return S(1.0f) - Smoothstep(0.0f, 1.0f / MV_HUE_SECTORS, d);
}

HWY_INLINE V3 Grade(const float* P, const V3& c) {
  V r = c.x * S(P[MV_P_GAIN]), g = c.y * S(P[MV_P_GAIN + 1]), b = c.z * S(P[MV_P_GAIN + 2]);
  const V one = S(1.0f);
  r = r + S(P[MV_P_LIFT]) * (one - r);
  g = g + S(P[MV_P_LIFT + 1]) * (one - g);
  b = b + S(P[MV_P_LIFT + 2]) * (one - b);
  r = PowUnlessOne(Fmax(r, 0.0f), 1.0f / mv_fmax(P[MV_P_GAMMA], MV_GAMMA_FLOOR));
  g = PowUnlessOne(Fmax(g, 0.0f), 1.0f / mv_fmax(P[MV_P_GAMMA + 1], MV_GAMMA_FLOOR));
  b = PowUnlessOne(Fmax(b, 0.0f), 1.0f / mv_fmax(P[MV_P_GAMMA + 2], MV_GAMMA_FLOOR));
  const float* K = P + MV_P_CURVES;
  const V y = Luma709({r, g, b});
  const V dl = Curve(y, K) - y;
  r = Curve(r + dl, K + 5);
  g = Curve(g + dl, K + 10);
  b = Curve(b + dl, K + 15);

  // The curves hold every channel to their knots' range, so none is NaN here.
  const V hi = hn::Max(hn::Max(r, g), b);
  const V lo = hn::Min(hn::Min(r, g), b);
  const V delta = hi - lo;
  const V six = S(MV_HUE_SECTORS);
  const V q = (g - b) / delta;
  const V hueR = (q - six * hn::Floor(q / six)) / six;
  const V hueG = ((b - r) / delta + S(MV_HUE_GREEN)) / six;
  const V hueB = ((r - g) / delta + S(MV_HUE_BLUE)) / six;
  V h = hn::IfThenElse(hi == r, hueR, hn::IfThenElse(hi == g, hueG, hueB));
  const V tiny = S(MV_TINY);
  h = hn::IfThenElseZero(delta > tiny, Fract(h + one));
  V sat = hn::IfThenElseZero(hi > tiny, delta / hi);

  V hueShift = hn::Zero(D()), satShift = hueShift;
  for (int i = 0; i < 6; ++i) {
    const V w = HueWeight(h, static_cast<float>(i) / MV_HUE_SECTORS);
    hueShift = hueShift + w * S(P[MV_P_HUE + i]);
    satShift = satShift + w * S(P[MV_P_HSAT + i]);
  }
  h = Fract(h + hueShift / S(MV_HUE_DEGREES) + one);
  sat = Clamp01(sat * (one + satShift));

  const V three = S(3.0f);
  const V pr = hn::Abs(Fract(h) * six - three);
  const V pg = hn::Abs(Fract(h + S(2.0f / 3.0f)) * six - three);
  const V pb = hn::Abs(Fract(h + S(1.0f / 3.0f)) * six - three);
  return {hi * Mix(one, Clamp01(pr - one), sat), hi * Mix(one, Clamp01(pg - one), sat),
          hi * Mix(one, Clamp01(pb - one), sat)};
}

HWY_INLINE V3 Palette(const float* P, const V3& c) {
  const float amount = mv_clamp(P[MV_P_PALETTE_AMOUNT], 0.0f, MV_PALETTE_MAX);
  const bool neutral = P[MV_P_PALETTE_NEUTRAL] > 0.5f;
  V3 base0 = c;
  if (P[MV_P_PALETTE_MONO] > 0.5f) {
    const V y = Luma709(c);
    base0 = {y, y, y};
  }
  const V3 mapped = neutral ? base0 : LutN(P + MV_PALETTE_CUBE, MV_CUBE_N, base0);
  if (amount <= 1.0f) return Mix3(c, mapped, amount);
  const V3 mapped2 = neutral ? mapped : LutN(P + MV_PALETTE_CUBE, MV_CUBE_N, mapped);
  return Mix3(mapped, mapped2, amount - 1.0f);
}

HWY_INLINE V StockChannel(const float* P, V v, V y, int channel) {
  const V one = S(1.0f);
  const V s = Clamp01(y + (v - y) * S(P[MV_P_STOCK_SAT]));
  const V toned = s + S(P[MV_P_STOCK_CONTRAST]) * s * (one - s) * (S(2.0f) * s - one);
  const V tint =
      P[MV_P_STOCK_MONO] > 0.5f ? hn::Zero(D()) : S(P[MV_P_STOCK_TINT + channel] * MV_MIDTONE_PEAK) * y * (one - y);
  return Clamp01(toned + tint);
}

HWY_INLINE V3 StockLook(const float* P, const V3& c) {
  const V3 v = {Clamp01(c.x), Clamp01(c.y), Clamp01(c.z)};
  const V y = Luma709(v);
  const V3 stock = {StockChannel(P, v.x, y, 0), StockChannel(P, v.y, y, 1), StockChannel(P, v.z, y, 2)};
  return Mix3(c, stock, mv_clamp(P[MV_P_STOCK_AMOUNT], 0.0f, 1.0f));
}

// ---- texture and film gate -----------------------------------------------------------------------
// The kernel's hash with the row's and the channel's terms folded into one constant
// (the sum wraps modulo 2^32 either way).
HWY_INLINE V Hash(VU x, mv_uint rowSeedChannel) {
  const DU du;
  VU h = x * hn::Set(du, MV_HASH_X) + hn::Set(du, rowSeedChannel);
  h = (h ^ hn::ShiftRight<MV_HASH_SHIFT1>(h)) * hn::Set(du, MV_HASH_MIX);
  h = h ^ hn::ShiftRight<MV_HASH_SHIFT2>(h);
  const DI di;
  return hn::ConvertTo(D(), hn::BitCast(di, h & hn::Set(du, MV_HASH_MASK))) / S(MV_HASH_RANGE);
}
HWY_INLINE mv_uint HashTerms(mv_uint y, mv_uint seed, mv_uint channel) {
  return y * MV_HASH_Y + seed * MV_HASH_SEED + channel * MV_HASH_CHANNEL;
}

// x is the lanes' frame column (whole numbers), y the row's.
HWY_INLINE V Grain(V x, float y, float invSize, mv_uint seed, mv_uint channel) {
  const DU du;
  const DI di;
  const V cx = x * S(invSize);
  const float cy = y * invSize;
  const V flx = hn::Floor(cx);
  const float fly = mv_floor(cy);
  const VU ix = hn::BitCast(du, hn::ConvertTo(di, flx));
  const mv_uint iy = static_cast<mv_uint>(fly);
  const V fx = cx - flx;
  const float fy = cy - fly;
  const VU next = ix + hn::Set(du, 1u);
  const V a = Hash(ix, HashTerms(iy, seed, channel));
  const V b = Hash(next, HashTerms(iy, seed, channel));
  const V c = Hash(ix, HashTerms(iy + 1u, seed, channel));
  const V d = Hash(next, HashTerms(iy + 1u, seed, channel));
  const V sx = fx * fx * (S(3.0f) - S(2.0f) * fx);
  const float sy = fy * fy * (3.0f - 2.0f * fy);
  const V clump = Mix(Mix(a, b, sx), Mix(c, d, sx), sy);
  const V fine = Hash(hn::BitCast(du, hn::ConvertTo(di, x)),
                      HashTerms(static_cast<mv_uint>(y), seed * MV_GRAIN_FINE_MUL + MV_GRAIN_FINE_ADD, channel));
  return Mix(clump, fine, mv_clamp(invSize, MV_GRAIN_FINE_MIN, MV_GRAIN_FINE_MAX));
}

HWY_INLINE V3 Texture(const float* P, const V3& col, V fx, float fy) {
  const mv_uint seed = static_cast<mv_uint>(P[MV_P_TEX_SEED]);
  const float amount = P[MV_P_TEX_AMOUNT];
  const float halation = P[MV_P_TEX_HALATION];
  const float bloom = P[MV_P_TEX_BLOOM];
  const V r = col.x, g = col.y, b = col.z;
  const V one = S(1.0f), half = S(0.5f);
  const V lw = Clamp01(Luma709(col));
  const V weight = S(MV_MIDTONE_PEAK) * lw * (one - lw);
  const float invSize = (1.0f / mv_fmax(P[MV_P_TEX_SIZE], MV_GRAIN_SIZE_FLOOR)) * MV_GRAIN_CELLS;
  V nr = Grain(fx, fy, invSize, seed, 0u);
  V ng = Grain(fx, fy, invSize, seed, 1u);
  V nb = Grain(fx, fy, invSize, seed, 2u);
  const V nl = (nr + ng + nb) / S(3.0f);
  const V sat = S(P[MV_P_TEX_SATURATION]);
  nr = Mix(nl, nr, sat);
  ng = Mix(nl, ng, sat);
  nb = Mix(nl, nb, sat);
  const float thr = P[MV_P_TEX_THRESHOLD];
  const V hl = Clamp01((lw - S(thr)) / S(mv_fmax(1.0f - thr, MV_HALATION_RANGE_FLOOR)));
  const V halationGlow = hl * hl * S(halation);
  const V bloomGlow = lw * lw * S(bloom);
  const V ga = weight * S(amount);
  V outR = r + (nr - half) * ga + halationGlow + bloomGlow;
  V outG = g + (ng - half) * ga + halationGlow * S(MV_HALATION_GREEN) + bloomGlow;
  V outB = b + (nb - half) * ga + bloomGlow;

  const float aspect = P[MV_P_TEX_ASPECT];
  if (aspect > MV_GATE_ASPECT_MIN) {
    const float width = P[MV_P_FRAME_W], height = P[MV_P_FRAME_H];
    const float frameAspect = width / height;
    const V cx = (fx + half) / S(width) - half;
    const float cy = (fy + 0.5f) / height - 0.5f;
    float hx, hy;
    if (aspect > frameAspect) {
      hx = 0.5f;
      hy = 0.5f * frameAspect / aspect;
    } else {
      hx = 0.5f * aspect / frameAspect;
      hy = 0.5f;
    }
    const float radius = P[MV_P_TEX_RADIUS] * mv_fmin(hx, hy);
    const float tangent = P[MV_P_TEX_TANGENT];
    const float n = tangent <= 0.5f ? mv_mix(MV_GATE_ROUND_MIN, MV_GATE_ROUND_MID, tangent * 2.0f)
                                    : mv_mix(MV_GATE_ROUND_MID, MV_GATE_ROUND_MAX, (tangent - 0.5f) * 2.0f);
    const V qx = hn::Abs(cx) - S(hx - radius);
    const float qy = mv_fabs(cy) - (hy - radius);
    const V zero = hn::Zero(D());
    const V px = Fmax(qx, 0.0f);
    const float py = mv_fmax(qy, 0.0f);
    V cornerLen = zero;
    const M corner = py > 0.0f ? hn::FirstN(D(), hn::Lanes(D())) : px > zero;
    if (Any(corner)) {
      const V len = radius > MV_TINY ? Pow(Pow(px, n, corner) + S(mv_pow(py, n)), 1.0f / n, corner)
                                     : hn::Sqrt(px * px + S(py * py));
      cornerLen = hn::IfThenElseZero(corner, len);
    }
    const V dist = Fmin(Fmax(qx, S(qy)), 0.0f) + cornerLen - S(radius);
    const float edgeWidth = mv_mix(MV_GATE_EDGE_SHARP, MV_GATE_EDGE_SOFT, P[MV_P_TEX_BLUR]);
    const V gateMask = one - Smoothstep(0.0f, edgeWidth, dist);
    const float decay = mv_mix(MV_GATE_DECAY_TIGHT, MV_GATE_DECAY_WIDE, P[MV_P_TEX_GLOW]);
    const M outside = dist > zero;
    V fall = one;
    if (Any(outside)) fall = hn::IfThenElse(outside, Exp(hn::Neg(dist) * S(decay), outside), one);
    const V glow = fall * S(halation * MV_GATE_GLOW + bloom * MV_GATE_GLOW);
    const bool over = P[MV_P_TEX_OVER_GATE] > 0.5f;
    const V opacity = S(P[MV_P_TEX_OPACITY]);
    const V oR = Mix(over ? outR : r, zero, opacity) + glow;
    const V oG = Mix(over ? outG : g, zero, opacity) + glow * S(MV_HALATION_GREEN);
    const V oB = Mix(over ? outB : b, zero, opacity);
    outR = Mix(oR, outR, gateMask);
    outG = Mix(oG, outG, gateMask);
    outB = Mix(oB, outB, gateMask);
  }
  return {Clamp01(outR), Clamp01(outG), Clamp01(outB)};
}

// ---- one batch ------------------------------------------------------------------------------------
HWY_INLINE V3 PixelScene(const float* P, V3 c, V fx, float fy, M& rescan) {
  if (P[MV_P_KELVIN_ON] > 0.5f) c = Mat(P + MV_P_KELVIN_MAT, c);
  if (P[MV_P_REFINE_ON] > 0.5f) c = Refine(P, c);
  if (P[MV_P_SHOULDER] != 0.0f || P[MV_P_TOE] != 0.0f) c = ToneResponse(P, c);
  c = FinalDisplay(P, c);
  if (P[MV_P_MATCH_ON] > 0.5f) c = ApplyMatch(P, c, rescan);
  if (P[MV_P_CLUT_ON] > 0.5f) c = CreativeLUT(P, c);
  if (P[MV_P_GRADE_ON] > 0.5f) c = Grade(P, c);
  if (P[MV_P_PALETTE_ON] > 0.5f) c = Palette(P, c);
  if (P[MV_P_STOCK_ON] > 0.5f) c = StockLook(P, c);
  if (P[MV_P_TEX_ON] > 0.5f) c = Texture(P, c, fx, fy);
  return OutputEncode(P, c);
}

void RenderRow(const float* P, const float* src, float* dst, int count, int x0, float fy) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  const bool reference = P[MV_P_REF_MODE] > 0.5f;
  HWY_ALIGN float keep[4 * kMaxLanes];
  int i = 0;
  for (; i + n <= count; i += n) {
    V r, g, b, a;
    hn::LoadInterleaved4(d, src + 4 * i, r, g, b, a);
    const V fx = Fmax(hn::Iota(d, static_cast<float>(x0 + i)), 0.0f);
    M rescan = hn::FirstN(d, 0);
    if (reference) {
      // The reference view's regions, located lane by lane by the kernel itself.
      HWY_ALIGN float covered[kMaxLanes];
      for (int k = 0; k < n; ++k) {
        const float x = static_cast<float>(x0 + i + k);
        covered[k] = mv_referenceLocate(P, x < 0.0f ? 0.0f : x, fy).z > 0.5f ? 1.0f : 0.0f;
      }
      rescan = hn::Load(d, covered) > hn::Zero(d);
    }
    const V3 c = PixelScene(P, Decode(P, {r, g, b}), fx, fy, rescan);
    if (!Any(rescan)) {
      hn::StoreInterleaved4(c.x, c.y, c.z, a, d, dst + 4 * i);
      continue;
    }
    hn::StoreInterleaved4(r, g, b, a, d, keep);  // the source, should dst be src
    hn::StoreInterleaved4(c.x, c.y, c.z, a, d, dst + 4 * i);
    HWY_ALIGN float redo[kMaxLanes];
    hn::Store(hn::VecFromMask(d, rescan), d, redo);
    for (int k = 0; k < n; ++k)
      if (redo[k] != 0.0f) renderRowScalar(P, keep + 4 * k, dst + 4 * (i + k), 1, x0 + i + k, fy);
  }
  if (i < count) renderRowScalar(P, src + 4 * i, dst + 4 * i, count - i, x0 + i, fy);
}

void DisplayRow(const float* P, const float* src, float* dst, int count) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  int i = 0;
  for (; i + n <= count; i += n) {
    V r, g, b, a;
    hn::LoadInterleaved4(d, src + 4 * i, r, g, b, a);
    const V3 c = FinalDisplay(P, Decode(P, {r, g, b}));
    hn::StoreInterleaved4(c.x, c.y, c.z, a, d, dst + 4 * i);
  }
  if (i < count) displayRowScalar(P, src + 4 * i, dst + 4 * i, count - i);
}

HWY_INLINE V3 OneStage(BatchStage stage, const float* P, const V3& c, V fx, float fy, M& rescan) {
  switch (stage) {
    case BatchStage::kDecode:
      return Decode(P, c);
    case BatchStage::kWhiteBalance:
      return Mat(P + MV_P_KELVIN_MAT, c);
    case BatchStage::kRefine:
      return Refine(P, c);
    case BatchStage::kToneResponse:
      return ToneResponse(P, c);
    case BatchStage::kFinalDisplay:
      return FinalDisplay(P, c);
    case BatchStage::kMatch:
      return ApplyMatch(P, c, rescan);
    case BatchStage::kCreativeLUT:
      return CreativeLUT(P, c);
    case BatchStage::kGrade:
      return Grade(P, c);
    case BatchStage::kPalette:
      return Palette(P, c);
    case BatchStage::kStockLook:
      return StockLook(P, c);
    case BatchStage::kTexture:
      return Texture(P, c, fx, fy);
    case BatchStage::kOutputEncode:
      return OutputEncode(P, c);
  }
  return c;
}

// A BatchStageRunner: whole batches, the last one filled up with zeros.
void RunStage(BatchStage stage, const float* P, const float* src, float* dst, float* handed, int count, int x0,
              float fy) {
  const D d;
  const int n = static_cast<int>(hn::Lanes(d));
  HWY_ALIGN float in[3 * kMaxLanes], out[3 * kMaxLanes], flags[kMaxLanes];
  for (int i = 0; i < count; i += n) {
    const int m = count - i < n ? count - i : n;
    for (int k = 0; k < 3 * n; ++k) in[k] = k < 3 * m ? src[3 * i + k] : 0.0f;
    V r, g, b;
    hn::LoadInterleaved3(d, in, r, g, b);
    M rescan = hn::FirstN(d, 0);
    const V3 c = OneStage(stage, P, {r, g, b}, hn::Iota(d, static_cast<float>(x0 + i)), fy, rescan);
    hn::StoreInterleaved3(c.x, c.y, c.z, d, out);
    hn::Store(hn::VecFromMask(d, rescan), d, flags);
    for (int k = 0; k < 3 * m; ++k) dst[3 * i + k] = out[k];
    for (int k = 0; k < m; ++k) handed[i + k] = flags[k] != 0.0f ? 1.0f : 0.0f;
  }
}

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace mv
HWY_AFTER_NAMESPACE();
#endif  // a target with SLEEF functions

#if HWY_ONCE
#include <cstdlib>
#include <cstring>

namespace mv {

void renderRowScalar(const float* P, const float* src, float* dst, int count, int x0, float fy) {
  for (int i = 0; i < count; ++i, src += 4, dst += 4) {
    const int x = x0 + i;
    const float alpha = src[3];
    const MVV3 r = mv_pixel(P, mv_v3(src[0], src[1], src[2]), static_cast<float>(x < 0 ? 0 : x), fy);
    dst[0] = r.x;
    dst[1] = r.y;
    dst[2] = r.z;
    dst[3] = alpha;
  }
}

void displayRowScalar(const float* P, const float* src, float* dst, int count) {
  for (int i = 0; i < count; ++i, src += 4, dst += 4) {
    const MVV3 c = mv_finalDisplay(P, mv_decode(P, mv_v3(src[0], src[1], src[2])));
    const float alpha = src[3];
    dst[0] = c.x;
    dst[1] = c.y;
    dst[2] = c.z;
    dst[3] = alpha;
  }
}

namespace {

struct CompiledPath {
  int64_t target;
  CpuPath path;
  FloatMaths (*chooseMaths)();
  BatchStageRunner stages;
};

// The vector paths this build carries, fastest first.
const CompiledPath kCompiled[] = {
#if HWY_TARGETS & HWY_AVX3
    {HWY_AVX3, {"avx512", &N_AVX3::RenderRow, &N_AVX3::DisplayRow, nullptr}, &N_AVX3::ChooseMaths, &N_AVX3::RunStage},
#endif
#if HWY_TARGETS & HWY_AVX2
    {HWY_AVX2, {"avx2", &N_AVX2::RenderRow, &N_AVX2::DisplayRow, nullptr}, &N_AVX2::ChooseMaths, &N_AVX2::RunStage},
#endif
};

// Highway checks the processor and the operating system (which must save the wider
// registers) for each target; each runnable target then checks which formulation of
// the C library's functions it reproduces.
std::vector<CpuPath> runnablePaths() {
  const int64_t supported = hwy::SupportedTargets();
  std::vector<CpuPath> paths;
  // MV_CPU_MATHS=sleef keeps every target on SLEEF (tests of that path use it).
  const char* maths = std::getenv("MV_CPU_MATHS");
  const bool sleef = maths && std::strcmp(maths, "sleef") == 0;
  for (const CompiledPath& c : kCompiled)
    if (supported & c.target) {
      paths.push_back(c.path);
      paths.back().maths = floatMathsName(sleef ? FloatMaths::kNone : c.chooseMaths());
    }
  paths.push_back({"scalar", &renderRowScalar, &displayRowScalar, "C library"});
  return paths;
}

}  // namespace

BatchStageRunner batchStageRunner(int64_t target) {
  cpuPaths();  // the stages then take their powers as renders do, with the maths chosen at start-up
  for (const CompiledPath& c : kCompiled)
    if (c.target == target) return c.stages;
  return nullptr;
}

const std::vector<CpuPath>& cpuPaths() {
  static const std::vector<CpuPath> paths = runnablePaths();
  return paths;
}

const CpuPath& chosenCpuPath() {
  const std::vector<CpuPath>& paths = cpuPaths();
  if (const char* wanted = std::getenv("MV_CPU_PATH"))
    for (const CpuPath& p : paths)
      if (std::strcmp(p.name, wanted) == 0) return p;
  return paths.front();
}

}  // namespace mv
#endif  // HWY_ONCE
