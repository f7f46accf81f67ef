/*
 * The per-pixel pipeline of Morvane Workspace: one source text for every backend.
 *
 * The CPU build includes this file directly; the build also embeds the very same
 * text as the string kMVKernelSource for the run-time GPU compile. So it is written
 * in the common subset of C, C++, CUDA, OpenCL C and Metal Shading Language:
 * scalar single-precision arithmetic only, single-precision literals only (f
 * suffix), plain structures and free functions, no backend vector types.
 *
 * Every value the pipeline reads comes from one flat array of floats, the
 * parameter block P. Flags are 0.0 or 1.0 and are set when above 0.5.
 */
#ifndef MV_KERNEL_H
#define MV_KERNEL_H

/* ---- per-backend definitions ---------------------------------------------------- */
#if defined(__METAL_VERSION__)
#include <metal_stdlib>
#define MV_FN inline
#define MV_G device
typedef uint mv_uint;
#define mv_pow metal::pow
#define mv_exp2 metal::exp2
#define mv_log2 metal::log2
#define mv_exp metal::exp
#define mv_floor metal::floor
#define mv_fabs metal::fabs
#define mv_sqrt metal::sqrt
#define mv_fmin metal::fmin
#define mv_fmax metal::fmax
#elif defined(__OPENCL_VERSION__)
#define MV_FN
#define MV_G global
typedef uint mv_uint;
#define mv_pow pow
#define mv_exp2 exp2
#define mv_log2 log2
#define mv_exp exp
#define mv_floor floor
#define mv_fabs fabs
#define mv_sqrt sqrt
#define mv_fmin fmin
#define mv_fmax fmax
#elif defined(__CUDACC__)
#define MV_FN static __device__ __forceinline__
#define MV_G
typedef unsigned int mv_uint;
#define mv_pow powf
#define mv_exp2 exp2f
#define mv_log2 log2f
#define mv_exp expf
#define mv_floor floorf
#define mv_fabs fabsf
#define mv_sqrt sqrtf
#define mv_fmin fminf
#define mv_fmax fmaxf
#else
#include <math.h>
#define MV_FN static inline
#define MV_G
typedef unsigned int mv_uint;
#define mv_pow powf
#define mv_exp2 exp2f
#define mv_log2 log2f
#define mv_exp expf
#define mv_floor floorf
#define mv_fabs fabsf
#define mv_sqrt sqrtf
/* fminf and fmaxf with their IEEE rule (a NaN operand yields the other operand),
   written out so the compiler inlines them: without fast-math it calls the library
   for every clamp otherwise. */
static inline float mv_fmin(float a, float b) { return (a < b || b != b) ? a : b; }
static inline float mv_fmax(float a, float b) { return (a > b || b != b) ? a : b; }
#endif

/* ---- parameter block layout (indices into the float array) ------------------------ */
#define MV_P_COUNT 192
#define MV_CUBE_N 33
#define MV_CUBE_FLOATS 107811
#define MV_VIEW_1D_MAX 4096
#define MV_CLUT_MAX_N 65
#define MV_MATCH_CUBE 192
#define MV_PALETTE_CUBE 108003
#define MV_VIEW_CUBE 215814
#define MV_VIEW_1D 323625
#define MV_CLUT 335913
#define MV_DATA_FLOATS 1159788
#define MV_REF_DATA 1159788

#define MV_P_INPUT_MODE 0
#define MV_P_LOG 1
#define MV_P_IN_MAT 9
#define MV_P_TONE 18
#define MV_P_MATCH_ON 19
#define MV_P_MATCH_BLACK 20
#define MV_P_MATCH_WHITE 21
#define MV_P_MATCH_STRENGTH 22
#define MV_P_SKIN 23
#define MV_P_KELVIN_ON 24
#define MV_P_KELVIN_MAT 25
#define MV_P_REFINE_ON 34
#define MV_P_EXPOSURE 35
#define MV_P_CONTRAST 36
#define MV_P_SATURATION 37
#define MV_P_SLOPE 38
#define MV_P_TINTS 39
#define MV_P_SHOULDER 48
#define MV_P_TOE 49
#define MV_P_GRADE_ON 50
#define MV_P_LIFT 51
#define MV_P_GAMMA 54
#define MV_P_GAIN 57
#define MV_P_CURVES 60
#define MV_P_HUE 80
#define MV_P_HSAT 86
#define MV_P_PALETTE_ON 92
#define MV_P_PALETTE_MONO 93
#define MV_P_PALETTE_NEUTRAL 94
#define MV_P_PALETTE_AMOUNT 95
#define MV_P_STOCK_ON 96
#define MV_P_STOCK_CONTRAST 97
#define MV_P_STOCK_SAT 98
#define MV_P_STOCK_TINT 99
#define MV_P_STOCK_MONO 102
#define MV_P_STOCK_AMOUNT 103
#define MV_P_TEX_ON 104
#define MV_P_TEX_AMOUNT 105
#define MV_P_TEX_SIZE 106
#define MV_P_TEX_HALATION 107
#define MV_P_TEX_THRESHOLD 108
#define MV_P_TEX_BLOOM 109
#define MV_P_TEX_SATURATION 110
#define MV_P_TEX_ASPECT 111
#define MV_P_TEX_GLOW 112
#define MV_P_TEX_OPACITY 113
#define MV_P_TEX_RADIUS 114
#define MV_P_TEX_TANGENT 115
#define MV_P_TEX_BLUR 116
#define MV_P_TEX_OVER_GATE 117
#define MV_P_TEX_SEED 118
#define MV_P_FRAME_W 119
#define MV_P_FRAME_H 120
#define MV_P_OUT_709 121
#define MV_P_AP1_TO_709 128
#define MV_P_709_TO_AP1 137
#define MV_P_VIEW_MODE 146
#define MV_P_VIEW_TONE 147
#define MV_P_LUT_MAT 148
#define MV_P_LUT_LOG 157
#define MV_P_VIEW_1D_N 165
#define MV_P_CLUT_ON 166
#define MV_P_CLUT_N 167
#define MV_P_CLUT_709 168
#define MV_P_CLUT_AMOUNT 169
#define MV_P_TOTAL_FLOATS 170
#define MV_P_REF_MODE 171
#define MV_P_REF_W 172
#define MV_P_REF_H 173
#define MV_P_REF_WIPE 174

/* ---- the pipeline's constants -------------------------------------------------------
   Named once here for the kernel below and for the vector render, which repeats its
   formulas over SIMD batches and must use the very same values. Numbers that are the
   shape of a formula (0, 1, a half, the smoothstep's 3 - 2t, the 0.5 threshold of a
   flag or a mode) stay written out. Negative coefficients are named by magnitude and
   keep their sign in the formula, so the expressions read as before. */

/* Rec.709 and ACEScg (AP1) luma weights. */
#define MV_LUMA709_R 0.2126f
#define MV_LUMA709_G 0.7152f
#define MV_LUMA709_B 0.0722f
#define MV_LUMAAP1_R 0.2722287168f
#define MV_LUMAAP1_G 0.6740817658f
#define MV_LUMAAP1_B 0.0536895174f

/* The sRGB curve: v >= MV_SRGB_DECODE_KNEE decodes as ((v + offset) / scale)^gamma,
   below it v / slope; the encode's curve starts at MV_SRGB_ENCODE_KNEE. Rec.709 code
   values are the same gamma 2.4 without the offset. */
#define MV_SRGB_DECODE_KNEE 0.04045f
#define MV_SRGB_ENCODE_KNEE 0.0031308f
#define MV_SRGB_OFFSET 0.055f
#define MV_SRGB_SCALE 1.055f
#define MV_SRGB_SLOPE 12.92f
#define MV_DISPLAY_GAMMA 2.4f
/* The Rec.709 code value whose 2.4 power is MV_SRGB_ENCODE_KNEE. */
#define MV_REC709_SRGB_JOIN 0.0904738f

/* The MV view's highlight shoulder: luma above START rolls off toward START + ROOM. */
#define MV_VIEW_SHOULDER_START 0.6f
#define MV_VIEW_SHOULDER_ROOM 0.4f

/* Middle grey, the pivot of refine and of the tone response. */
#define MV_PIVOT 0.18f
/* Below this a luma, a chroma spread or a gate radius counts as zero. */
#define MV_TINY 0.000001f
/* Refine's tints: the shadow weight falls and the highlight weight rises over these
   luma ranges. */
#define MV_TINT_SHADOW_LO 0.13f
#define MV_TINT_SHADOW_HI 0.53f
#define MV_TINT_HIGHLIGHT_LO 0.46f
#define MV_TINT_HIGHLIGHT_HI 0.86f
/* The tone response's shadow lift and highlight compression per unit of control. */
#define MV_TONE_TOE_GAIN 2.0f
#define MV_TONE_SHOULDER_GAIN 2.0f

/* Rec.601 CbCr of display code values, and the skin box in that plane: each side rises
   (or falls) between its two values. */
#define MV_CB_R 0.168736f
#define MV_CB_G 0.331264f
#define MV_CB_B 0.5f
#define MV_CR_R 0.5f
#define MV_CR_G 0.418688f
#define MV_CR_B 0.081312f
#define MV_CHROMA_OFFSET 0.5f
#define MV_SKIN_CB_RISE0 0.315f
#define MV_SKIN_CB_RISE1 0.415f
#define MV_SKIN_CB_FALL0 0.425f
#define MV_SKIN_CB_FALL1 0.525f
#define MV_SKIN_CR_RISE0 0.460f
#define MV_SKIN_CR_RISE1 0.560f
#define MV_SKIN_CR_FALL0 0.570f
#define MV_SKIN_CR_FALL1 0.670f
/* How much of the match full skin protection holds back. */
#define MV_SKIN_HOLD 0.7f

/* Oklab: linear sRGB to LMS, and the lightness row of LMS' to Lab. */
#define MV_OKLAB_L_R 0.4122214708f
#define MV_OKLAB_L_G 0.5363325363f
#define MV_OKLAB_L_B 0.0514459929f
#define MV_OKLAB_M_R 0.2119034982f
#define MV_OKLAB_M_G 0.6806995451f
#define MV_OKLAB_M_B 0.1073969566f
#define MV_OKLAB_S_R 0.0883024619f
#define MV_OKLAB_S_G 0.2817188376f
#define MV_OKLAB_S_B 0.6299787005f
#define MV_OKLAB_LIGHT_L 0.2104542553f
#define MV_OKLAB_LIGHT_M 0.7936177850f
#define MV_OKLAB_LIGHT_S 0.0040720468f

/* Grade: the gamma control's floor, the curves' segments between five knots, and the
   hexcone's six sectors (green and blue hues start at sectors 2 and 4) in degrees. */
#define MV_GAMMA_FLOOR 0.01f
#define MV_CURVE_SEGMENTS 4.0f
#define MV_HUE_SECTORS 6.0f
#define MV_HUE_GREEN 2.0f
#define MV_HUE_BLUE 4.0f
#define MV_HUE_DEGREES 360.0f
/* The palette look's largest amount: two passes of its cube. */
#define MV_PALETTE_MAX 2.0f
/* 4 y (1 - y): a weight that is 1 at y = 0.5 and 0 at black and white, for the stock
   look's tint and the grain. */
#define MV_MIDTONE_PEAK 4.0f

/* The grain hash's multipliers, shifts and the 24 bits it keeps. */
#define MV_HASH_X 374761393u
#define MV_HASH_Y 668265263u
#define MV_HASH_SEED 2654435761u
#define MV_HASH_CHANNEL 2246822519u
#define MV_HASH_MIX 1274126177u
#define MV_HASH_SHIFT1 13
#define MV_HASH_SHIFT2 16
#define MV_HASH_MASK 0x00FFFFFFu
#define MV_HASH_RANGE 16777216.0f
/* Grain: the fine noise's seed (seed * MUL + ADD), its share held between MIN and MAX,
   the size control's floor and the cells per unit of size. */
#define MV_GRAIN_FINE_MUL 9781u
#define MV_GRAIN_FINE_ADD 17u
#define MV_GRAIN_FINE_MIN 0.15f
#define MV_GRAIN_FINE_MAX 0.85f
#define MV_GRAIN_SIZE_FLOOR 0.01f
#define MV_GRAIN_CELLS 0.5f
/* Halation's threshold range floor, and the share of red glow halation adds to green. */
#define MV_HALATION_RANGE_FLOOR 0.001f
#define MV_HALATION_GREEN 0.4f
/* The film gate: aspects below MV_GATE_ASPECT_MIN mean no gate; the tangent control
   takes the corner exponent from ROUND_MIN through ROUND_MID to ROUND_MAX; the blur
   control the edge width, the glow control the decay; glow per unit of halation and
   bloom. */
#define MV_GATE_ASPECT_MIN 0.0001f
#define MV_GATE_ROUND_MIN 1.0f
#define MV_GATE_ROUND_MID 2.0f
#define MV_GATE_ROUND_MAX 8.0f
#define MV_GATE_EDGE_SHARP 0.0015f
#define MV_GATE_EDGE_SOFT 0.08f
#define MV_GATE_DECAY_TIGHT 140.0f
#define MV_GATE_DECAY_WIDE 12.0f
#define MV_GATE_GLOW 0.6f

/* The reference view: divider and border lines one pixel per 960 of frame width (at
   least one), the inset's width and margin as shares of the frame width, the border's
   grey. */
#define MV_REF_LINE_PER 960.0f
#define MV_REF_INSET_WIDTH 0.34f
#define MV_REF_INSET_MARGIN 0.02f
#define MV_REF_BORDER_GREY 0.85f

/* ---- shared vocabulary ------------------------------------------------------------- */
typedef struct MVV3 {
  float x, y, z;
} MVV3;

MV_FN MVV3 mv_v3(float x, float y, float z) {
  MVV3 r;
  r.x = x;
  r.y = y;
  r.z = z;
  return r;
}

/* fmax returns the other operand when one is NaN, so a NaN input yields lo. */
MV_FN float mv_clamp(float v, float lo, float hi) { return mv_fmin(mv_fmax(v, lo), hi); }
MV_FN float mv_mix(float a, float b, float t) { return a + (b - a) * t; }
MV_FN MVV3 mv_mix3(MVV3 a, MVV3 b, float t) {
  return mv_v3(mv_mix(a.x, b.x, t), mv_mix(a.y, b.y, t), mv_mix(a.z, b.z, t));
}
MV_FN float mv_sign(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }
MV_FN float mv_fract(float v) { return v - mv_floor(v); }
MV_FN float mv_smoothstep(float e0, float e1, float x) {
  float t = mv_clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}
MV_FN float mv_luma709(MVV3 c) { return MV_LUMA709_R * c.x + MV_LUMA709_G * c.y + MV_LUMA709_B * c.z; }
MV_FN float mv_lumaAP1(MVV3 c) { return MV_LUMAAP1_R * c.x + MV_LUMAAP1_G * c.y + MV_LUMAAP1_B * c.z; }
MV_FN MVV3 mv_mat(MV_G const float* m, MVV3 c) {
  return mv_v3(m[0] * c.x + m[1] * c.y + m[2] * c.z, m[3] * c.x + m[4] * c.y + m[5] * c.z,
               m[6] * c.x + m[7] * c.y + m[8] * c.z);
}
/* pow with the exponent 1 answered without the library call: an untouched slope or
   gamma control leaves its stage's powers at exactly 1. */
MV_FN float mv_powUnlessOne(float x, float e) { return e == 1.0f ? x : mv_pow(x, e); }
MV_FN float mv_srgbDecode(float v) {
  if (v >= MV_SRGB_DECODE_KNEE) return mv_pow(mv_fmax((v + MV_SRGB_OFFSET) / MV_SRGB_SCALE, 0.0f), MV_DISPLAY_GAMMA);
  return v / MV_SRGB_SLOPE;
}
/* Negative values stay on the linear segment. */
MV_FN float mv_srgbEncode(float v) {
  if (v >= MV_SRGB_ENCODE_KNEE) return MV_SRGB_SCALE * mv_pow(v, 1.0f / MV_DISPLAY_GAMMA) - MV_SRGB_OFFSET;
  return v * MV_SRGB_SLOPE;
}

/* sRGB code value to Rec.709 gamma 2.4 code value: the sRGB decode followed by the
   1/2.4 power. Above the decode's linear segment the two powers cancel, so the pair
   is the exact closed form (v + 0.055) / 1.055 there, one rounding instead of two
   library powers. */
MV_FN float mv_srgbTo709(float v) {
  if (v >= MV_SRGB_DECODE_KNEE) return (v + MV_SRGB_OFFSET) / MV_SRGB_SCALE;
  return mv_pow(v / MV_SRGB_SLOPE, 1.0f / MV_DISPLAY_GAMMA);
}
/* The inverse for v >= 0: the 2.4 power followed by the sRGB encode. The encode's
   curved segment starts where v^2.4 reaches 0.0031308, at v = 0.0904738, and there
   the powers cancel to 1.055 v - 0.055; the two segments meet within 1e-8 at the
   join. */
MV_FN float mv_709ToSrgb(float v) {
  if (v >= MV_REC709_SRGB_JOIN) return MV_SRGB_SCALE * v - MV_SRGB_OFFSET;
  return mv_pow(v, MV_DISPLAY_GAMMA) * MV_SRGB_SLOPE;
}

/* ---- input decode ----------------------------------------------------------------- */
/* Log curve floats: base, a, c, d, b, breakpoint, slope, cut. */
MV_FN float mv_decodeChannel(MV_G const float* P, float v) {
  float mode = P[MV_P_INPUT_MODE];
  if (mode < 0.5f) return mv_srgbDecode(v);
  if (mode < 1.5f) return mv_sign(v) * mv_pow(mv_fabs(v), MV_DISPLAY_GAMMA);
  MV_G const float* L = P + MV_P_LOG;
  if (v >= L[5]) return (mv_pow(L[0], (v - L[3]) / L[2]) - L[4]) / L[1];
  return (v - L[5]) / L[6] + L[7];
}

MV_FN MVV3 mv_decode(MV_G const float* P, MVV3 s) {
  MVV3 lin = mv_v3(mv_decodeChannel(P, s.x), mv_decodeChannel(P, s.y), mv_decodeChannel(P, s.z));
  return mv_mat(P + MV_P_IN_MAT, lin);
}

MV_FN float mv_logEncode(MV_G const float* L, float v) {
  if (v < L[7]) return (v - L[7]) * L[6] + L[5];
  return L[2] * mv_log2(L[1] * v + L[4]) / mv_log2(L[0]) + L[3];
}

/* ---- MV view: ACEScg to display sRGB code values -------------------------------------- */
MV_FN MVV3 mv_display(MV_G const float* P, MVV3 colour, int tone) {
  MVV3 c = mv_mat(P + MV_P_AP1_TO_709, colour);
  if (tone) {
    float y = mv_luma709(c);
    if (y > MV_VIEW_SHOULDER_START) {
      float mapped = MV_VIEW_SHOULDER_START +
                     (y - MV_VIEW_SHOULDER_START) / (1.0f + (y - MV_VIEW_SHOULDER_START) / MV_VIEW_SHOULDER_ROOM);
      float k = mapped / y;
      c = mv_v3(c.x * k, c.y * k, c.z * k);
    }
  }
  /* Compress toward the neutral of the same luma until every channel fits 0..1. */
  float y = mv_clamp(mv_luma709(c), 0.0f, 1.0f);
  float dx = c.x - y, dy = c.y - y, dz = c.z - y;
  float scale = 1.0f;
  if (dx > 0.0f) scale = mv_fmin(scale, (1.0f - y) / dx);
  if (dy > 0.0f) scale = mv_fmin(scale, (1.0f - y) / dy);
  if (dz > 0.0f) scale = mv_fmin(scale, (1.0f - y) / dz);
  if (dx < 0.0f) scale = mv_fmin(scale, -y / dx);
  if (dy < 0.0f) scale = mv_fmin(scale, -y / dy);
  if (dz < 0.0f) scale = mv_fmin(scale, -y / dz);
  c = mv_v3(mv_clamp(y + dx * scale, 0.0f, 1.0f), mv_clamp(y + dy * scale, 0.0f, 1.0f),
            mv_clamp(y + dz * scale, 0.0f, 1.0f));
  return mv_v3(mv_srgbEncode(c.x), mv_srgbEncode(c.y), mv_srgbEncode(c.z));
}

/* ---- lattice lookups ------------------------------------------------------------------ */
/* Trilinear lookup in an n-point lattice of RGB triples, red fastest, blue slowest. */
MV_FN MVV3 mv_lutN(MV_G const float* lut, int n, MVV3 c) {
  float fn = (float)(n - 1);
  float px = mv_clamp(c.x, 0.0f, 1.0f) * fn;
  float py = mv_clamp(c.y, 0.0f, 1.0f) * fn;
  float pz = mv_clamp(c.z, 0.0f, 1.0f) * fn;
  int lx = (int)mv_floor(px);
  int ly = (int)mv_floor(py);
  int lz = (int)mv_floor(pz);
  if (lx > n - 2) lx = n - 2;
  if (ly > n - 2) ly = n - 2;
  if (lz > n - 2) lz = n - 2;
  float tx = px - (float)lx, ty = py - (float)ly, tz = pz - (float)lz;
  float rx = 0.0f, ry = 0.0f, rz = 0.0f;
  for (int z = 0; z < 2; ++z) {
    float wz = z ? tz : 1.0f - tz;
    for (int y = 0; y < 2; ++y) {
      float wy = y ? ty : 1.0f - ty;
      for (int x = 0; x < 2; ++x) {
        float w = wz * wy * (x ? tx : 1.0f - tx);
        int o = (((lz + z) * n + (ly + y)) * n + (lx + x)) * 3;
        rx += w * lut[o];
        ry += w * lut[o + 1];
        rz += w * lut[o + 2];
      }
    }
  }
  return mv_v3(rx, ry, rz);
}

MV_FN MVV3 mv_lut(MV_G const float* lut, MVV3 c) { return mv_lutN(lut, MV_CUBE_N, c); }

MV_FN float mv_lut1d(MV_G const float* table, int n, int channel, float v) {
  float p = mv_clamp(v, 0.0f, 1.0f) * (float)(n - 1);
  int i = (int)mv_floor(p);
  if (i > n - 2) i = n - 2;
  float t = p - (float)i;
  return mv_mix(table[i * 3 + channel], table[(i + 1) * 3 + channel], t);
}

/* ---- view transform and output encode ---------------------------------------------------- */
MV_FN MVV3 mv_finalDisplay(MV_G const float* P, MVV3 c) {
  float mode = P[MV_P_VIEW_MODE];
  if (mode < 0.5f) return mv_display(P, c, P[MV_P_VIEW_TONE] > 0.5f ? 1 : 0);
  /* Back to the camera's own gamut and log encoding, so that with no grade in
     between the result equals the vendor LUT applied to the source directly. */
  MVV3 cam = mv_mat(P + MV_P_LUT_MAT, c);
  MV_G const float* L = P + MV_P_LUT_LOG;
  MVV3 code = mv_v3(mv_logEncode(L, cam.x), mv_logEncode(L, cam.y), mv_logEncode(L, cam.z));
  MVV3 v;
  if (mode < 1.5f) {
    v = mv_lut(P + MV_VIEW_CUBE, code);
  } else {
    int n = (int)P[MV_P_VIEW_1D_N];
    MV_G const float* T = P + MV_VIEW_1D;
    v = mv_v3(mv_lut1d(T, n, 0, code.x), mv_lut1d(T, n, 1, code.y), mv_lut1d(T, n, 2, code.z));
  }
  /* The LUT writes Rec.709 gamma 2.4 code values; the stages that follow work on sRGB. */
  return mv_v3(mv_709ToSrgb(mv_clamp(v.x, 0.0f, 1.0f)), mv_709ToSrgb(mv_clamp(v.y, 0.0f, 1.0f)),
               mv_709ToSrgb(mv_clamp(v.z, 0.0f, 1.0f)));
}

/* Clamped to 0..1 (NaN becomes 0), then optionally re-expressed as Rec.709 gamma 2.4. */
MV_FN MVV3 mv_outputEncode(MV_G const float* P, MVV3 c) {
  c = mv_v3(mv_clamp(c.x, 0.0f, 1.0f), mv_clamp(c.y, 0.0f, 1.0f), mv_clamp(c.z, 0.0f, 1.0f));
  if (P[MV_P_OUT_709] > 0.5f) c = mv_v3(mv_srgbTo709(c.x), mv_srgbTo709(c.y), mv_srgbTo709(c.z));
  return c;
}

/* ---- grading stages ------------------------------------------------------------------------ */
/* Refine, scene-linear about the 0.18 pivot: exposure, slope, contrast, saturation,
   then shadow, mid and highlight tints weighted by luma. */
MV_FN MVV3 mv_refine(MV_G const float* P, MVV3 c) {
  float gain = mv_exp2(P[MV_P_EXPOSURE]);
  float r = c.x * gain, g = c.y * gain, b = c.z * gain;
  /* The power works on magnitudes so negative values keep their sign. */
  float e = mv_exp2(P[MV_P_SLOPE]);
  r = mv_sign(r) * MV_PIVOT * mv_powUnlessOne(mv_fabs(r / MV_PIVOT), e);
  g = mv_sign(g) * MV_PIVOT * mv_powUnlessOne(mv_fabs(g / MV_PIVOT), e);
  b = mv_sign(b) * MV_PIVOT * mv_powUnlessOne(mv_fabs(b / MV_PIVOT), e);
  float ct = 1.0f + P[MV_P_CONTRAST];
  r = (r - MV_PIVOT) * ct + MV_PIVOT;
  g = (g - MV_PIVOT) * ct + MV_PIVOT;
  b = (b - MV_PIVOT) * ct + MV_PIVOT;
  float luma = mv_lumaAP1(mv_v3(r, g, b));
  float sat = 1.0f + P[MV_P_SATURATION];
  r = luma + (r - luma) * sat;
  g = luma + (g - luma) * sat;
  b = luma + (b - luma) * sat;
  float l = mv_lumaAP1(mv_v3(r, g, b));
  float ws = 1.0f - mv_smoothstep(MV_TINT_SHADOW_LO, MV_TINT_SHADOW_HI, l);
  float wh = mv_fmin(mv_smoothstep(MV_TINT_HIGHLIGHT_LO, MV_TINT_HIGHLIGHT_HI, l), 1.0f - ws);
  float wm = 1.0f - ws - wh;
  MV_G const float* T = P + MV_P_TINTS;
  return mv_v3(r + T[0] * ws + T[3] * wm + T[6] * wh, g + T[1] * ws + T[4] * wm + T[7] * wh,
               b + T[2] * ws + T[5] * wm + T[8] * wh);
}

/* Highlight rolloff above 0.18 and a shadow lift below it, applied as one luminance
   ratio on all three channels so hue does not change. */
MV_FN MVV3 mv_toneResponse(MV_G const float* P, MVV3 c) {
  float shoulder = mv_clamp(P[MV_P_SHOULDER], 0.0f, 1.0f);
  float toe = mv_clamp(P[MV_P_TOE], 0.0f, 1.0f);
  float y = mv_lumaAP1(c);
  float positive = mv_fmax(y, 0.0f);
  float u = mv_clamp(positive / MV_PIVOT, 0.0f, 1.0f);
  float lift = MV_TONE_TOE_GAIN * toe * positive * (1.0f - u) * (1.0f - u);
  float d = mv_fmax(positive - MV_PIVOT, 0.0f);
  float compressed = d / (1.0f + MV_TONE_SHOULDER_GAIN * shoulder * d);
  float target = mv_fmin(positive, MV_PIVOT) + lift + compressed;
  float ratio = y > MV_TINY ? target / mv_fmax(y, MV_TINY) : 1.0f;
  return mv_v3(c.x * ratio, c.y * ratio, c.z * ratio);
}

/* 1 inside the skin-tone box of the CbCr plane, falling to 0 over 0.1 at each edge. */
MV_FN float mv_skinMask(MVV3 view) {
  float r = view.x, g = view.y, b = view.z;
  float cb = -MV_CB_R * r - MV_CB_G * g + MV_CB_B * b + MV_CHROMA_OFFSET;
  float cr = MV_CR_R * r - MV_CR_G * g - MV_CR_B * b + MV_CHROMA_OFFSET;
  return mv_smoothstep(MV_SKIN_CB_RISE0, MV_SKIN_CB_RISE1, cb) *
         (1.0f - mv_smoothstep(MV_SKIN_CB_FALL0, MV_SKIN_CB_FALL1, cb)) *
         mv_smoothstep(MV_SKIN_CR_RISE0, MV_SKIN_CR_RISE1, cr) *
         (1.0f - mv_smoothstep(MV_SKIN_CR_FALL0, MV_SKIN_CR_FALL1, cr));
}

/* The fitted reference match, on the displayed image; skipped outside the Oklab
   lightness range the fit covers, and held back on skin. */
MV_FN MVV3 mv_applyMatch(MV_G const float* P, MVV3 view) {
  float r = mv_srgbDecode(mv_clamp(view.x, 0.0f, 1.0f));
  float g = mv_srgbDecode(mv_clamp(view.y, 0.0f, 1.0f));
  float b = mv_srgbDecode(mv_clamp(view.z, 0.0f, 1.0f));
  const float third = 1.0f / 3.0f;
  float l = mv_pow(mv_fmax(MV_OKLAB_L_R * r + MV_OKLAB_L_G * g + MV_OKLAB_L_B * b, 0.0f), third);
  float m = mv_pow(mv_fmax(MV_OKLAB_M_R * r + MV_OKLAB_M_G * g + MV_OKLAB_M_B * b, 0.0f), third);
  float s = mv_pow(mv_fmax(MV_OKLAB_S_R * r + MV_OKLAB_S_G * g + MV_OKLAB_S_B * b, 0.0f), third);
  float L = MV_OKLAB_LIGHT_L * l + MV_OKLAB_LIGHT_M * m - MV_OKLAB_LIGHT_S * s;
  float strength = P[MV_P_MATCH_STRENGTH];
  if (L <= P[MV_P_MATCH_BLACK] || L >= P[MV_P_MATCH_WHITE] || strength <= 0.0f) return view;
  MVV3 mapped = mv_lut(P + MV_MATCH_CUBE, view);
  float t = mv_clamp(strength, 0.0f, 1.0f) * (1.0f - mv_skinMask(view) * P[MV_P_SKIN] * MV_SKIN_HOLD);
  return mv_mix3(view, mapped, t);
}

/* The imported creative LUT, optionally in Rec.709 gamma 2.4 code values. */
MV_FN MVV3 mv_creativeLUT(MV_G const float* P, MVV3 c) {
  /* A lattice needs 2 to 65 points; anything else (including NaN) would index
     outside the LUT area, so a smaller size leaves the colour alone and a larger
     one is held at the area's size. */
  float fn = P[MV_P_CLUT_N];
  if (!(fn >= 2.0f)) return c;
  int n = (int)mv_fmin(fn, (float)MV_CLUT_MAX_N);
  int rec709 = P[MV_P_CLUT_709] > 0.5f;
  MVV3 v = mv_v3(mv_fmax(c.x, 0.0f), mv_fmax(c.y, 0.0f), mv_fmax(c.z, 0.0f));
  if (rec709) v = mv_v3(mv_srgbTo709(v.x), mv_srgbTo709(v.y), mv_srgbTo709(v.z));
  MVV3 o = mv_lutN(P + MV_CLUT, n, v);
  if (rec709)
    o = mv_v3(mv_709ToSrgb(mv_fmax(o.x, 0.0f)), mv_709ToSrgb(mv_fmax(o.y, 0.0f)), mv_709ToSrgb(mv_fmax(o.z, 0.0f)));
  return mv_mix3(c, o, mv_clamp(P[MV_P_CLUT_AMOUNT], 0.0f, 1.0f));
}

/* Five knots at inputs 0, 0.25, 0.5, 0.75 and 1, joined by straight segments. */
MV_FN float mv_curve(float v, MV_G const float* k) {
  float x = mv_clamp(v, 0.0f, 1.0f) * MV_CURVE_SEGMENTS;
  if (x < 1.0f) return mv_mix(k[0], k[1], x);
  if (x < 2.0f) return mv_mix(k[1], k[2], x - 1.0f);
  if (x < 3.0f) return mv_mix(k[2], k[3], x - 2.0f);
  return mv_mix(k[3], k[4], x - 3.0f);
}

/* A tent of full width 1/3 around a vector's hue centre, wrapping around red. */
MV_FN float mv_hueWeight(float h, float centre) {
  float d = mv_fabs(h - centre);
  d = mv_fmin(d, 1.0f - d);
  return 1.0f - mv_smoothstep(0.0f, 1.0f / MV_HUE_SECTORS, d);
}

/* Primaries (gain, lift, gamma), luma and channel curves, then six-vector hue and
   saturation in the hexcone model, which keeps each colour's value. */
MV_FN MVV3 mv_grade(MV_G const float* P, MVV3 c) {
  float r = c.x * P[MV_P_GAIN], g = c.y * P[MV_P_GAIN + 1], b = c.z * P[MV_P_GAIN + 2];
  r = r + P[MV_P_LIFT] * (1.0f - r);
  g = g + P[MV_P_LIFT + 1] * (1.0f - g);
  b = b + P[MV_P_LIFT + 2] * (1.0f - b);
  r = mv_powUnlessOne(mv_fmax(r, 0.0f), 1.0f / mv_fmax(P[MV_P_GAMMA], MV_GAMMA_FLOOR));
  g = mv_powUnlessOne(mv_fmax(g, 0.0f), 1.0f / mv_fmax(P[MV_P_GAMMA + 1], MV_GAMMA_FLOOR));
  b = mv_powUnlessOne(mv_fmax(b, 0.0f), 1.0f / mv_fmax(P[MV_P_GAMMA + 2], MV_GAMMA_FLOOR));
  MV_G const float* K = P + MV_P_CURVES;
  float y = mv_luma709(mv_v3(r, g, b));
  float dl = mv_curve(y, K) - y;
  r = mv_curve(r + dl, K + 5);
  g = mv_curve(g + dl, K + 10);
  b = mv_curve(b + dl, K + 15);

  float hi = mv_fmax(mv_fmax(r, g), b);
  float lo = mv_fmin(mv_fmin(r, g), b);
  float delta = hi - lo;
  float h = 0.0f;
  if (delta > MV_TINY) {
    if (hi == r) {
      float q = (g - b) / delta;
      h = (q - MV_HUE_SECTORS * mv_floor(q / MV_HUE_SECTORS)) / MV_HUE_SECTORS;
    } else if (hi == g) {
      h = ((b - r) / delta + MV_HUE_GREEN) / MV_HUE_SECTORS;
    } else {
      h = ((r - g) / delta + MV_HUE_BLUE) / MV_HUE_SECTORS;
    }
    h = mv_fract(h + 1.0f);
  }
  float sat = hi > MV_TINY ? delta / hi : 0.0f;

  float hueShift = 0.0f, satShift = 0.0f;
  for (int i = 0; i < 6; ++i) {
    float w = mv_hueWeight(h, (float)i / MV_HUE_SECTORS);
    hueShift += w * P[MV_P_HUE + i];
    satShift += w * P[MV_P_HSAT + i];
  }
  h = mv_fract(h + hueShift / MV_HUE_DEGREES + 1.0f);
  sat = mv_clamp(sat * (1.0f + satShift), 0.0f, 1.0f);

  float pr = mv_fabs(mv_fract(h) * MV_HUE_SECTORS - 3.0f);
  float pg = mv_fabs(mv_fract(h + 2.0f / 3.0f) * MV_HUE_SECTORS - 3.0f);
  float pb = mv_fabs(mv_fract(h + 1.0f / 3.0f) * MV_HUE_SECTORS - 3.0f);
  return mv_v3(hi * mv_mix(1.0f, mv_clamp(pr - 1.0f, 0.0f, 1.0f), sat),
               hi * mv_mix(1.0f, mv_clamp(pg - 1.0f, 0.0f, 1.0f), sat),
               hi * mv_mix(1.0f, mv_clamp(pb - 1.0f, 0.0f, 1.0f), sat));
}

/* The palette look: amount 0..1 blends toward one pass of the cube, 1..2 toward a
   second pass; a neutral palette skips the cube, a mono one feeds it grey. */
MV_FN MVV3 mv_palette(MV_G const float* P, MVV3 c) {
  /* Held to its 0..2 range so a stray value cannot extrapolate past two passes. */
  float amount = mv_clamp(P[MV_P_PALETTE_AMOUNT], 0.0f, MV_PALETTE_MAX);
  int neutral = P[MV_P_PALETTE_NEUTRAL] > 0.5f;
  MVV3 base0 = c;
  if (P[MV_P_PALETTE_MONO] > 0.5f) {
    float y = mv_luma709(c);
    base0 = mv_v3(y, y, y);
  }
  MVV3 mapped = neutral ? base0 : mv_lut(P + MV_PALETTE_CUBE, base0);
  if (amount <= 1.0f) return mv_mix3(c, mapped, amount);
  MVV3 mapped2 = neutral ? mapped : mv_lut(P + MV_PALETTE_CUBE, mapped);
  return mv_mix3(mapped, mapped2, amount - 1.0f);
}

/* One channel of the print look: saturation about luma, an S-curve about 0.5 that
   keeps 0, 0.5 and 1, and a midtone tint that vanishes at black and white. */
MV_FN float mv_stockChannel(MV_G const float* P, float v, float y, int channel) {
  float s = mv_clamp(y + (v - y) * P[MV_P_STOCK_SAT], 0.0f, 1.0f);
  float toned = s + P[MV_P_STOCK_CONTRAST] * s * (1.0f - s) * (2.0f * s - 1.0f);
  float tint = P[MV_P_STOCK_MONO] > 0.5f ? 0.0f : P[MV_P_STOCK_TINT + channel] * MV_MIDTONE_PEAK * y * (1.0f - y);
  return mv_clamp(toned + tint, 0.0f, 1.0f);
}

MV_FN MVV3 mv_stockLook(MV_G const float* P, MVV3 c) {
  MVV3 v = mv_v3(mv_clamp(c.x, 0.0f, 1.0f), mv_clamp(c.y, 0.0f, 1.0f), mv_clamp(c.z, 0.0f, 1.0f));
  float y = mv_luma709(v);
  MVV3 stock = mv_v3(mv_stockChannel(P, v.x, y, 0), mv_stockChannel(P, v.y, y, 1), mv_stockChannel(P, v.z, y, 2));
  return mv_mix3(c, stock, mv_clamp(P[MV_P_STOCK_AMOUNT], 0.0f, 1.0f));
}

/* ---- texture and film gate ------------------------------------------------------------------ */
/* A hash of four 32-bit unsigned integers to a float in 0..1 (below 1); wraps modulo 2^32. */
MV_FN float mv_hash21(mv_uint x, mv_uint y, mv_uint seed, mv_uint channel) {
  mv_uint h = x * MV_HASH_X + y * MV_HASH_Y + seed * MV_HASH_SEED + channel * MV_HASH_CHANNEL;
  h = (h ^ (h >> MV_HASH_SHIFT1)) * MV_HASH_MIX;
  h = h ^ (h >> MV_HASH_SHIFT2);
  return (float)(h & MV_HASH_MASK) / MV_HASH_RANGE;
}

/* Value noise for clumps blended with per-pixel noise: small grain is mostly fine noise. */
MV_FN float mv_grain(float x, float y, float invSize, mv_uint seed, mv_uint channel) {
  float cx = x * invSize, cy = y * invSize;
  float flx = mv_floor(cx), fly = mv_floor(cy);
  mv_uint ix = (mv_uint)flx, iy = (mv_uint)fly;
  float fx = cx - flx, fy = cy - fly;
  float a = mv_hash21(ix, iy, seed, channel);
  float b = mv_hash21(ix + 1u, iy, seed, channel);
  float c = mv_hash21(ix, iy + 1u, seed, channel);
  float d = mv_hash21(ix + 1u, iy + 1u, seed, channel);
  float sx = fx * fx * (3.0f - 2.0f * fx);
  float sy = fy * fy * (3.0f - 2.0f * fy);
  float clump = mv_mix(mv_mix(a, b, sx), mv_mix(c, d, sx), sy);
  float fine = mv_hash21((mv_uint)x, (mv_uint)y, seed * MV_GRAIN_FINE_MUL + MV_GRAIN_FINE_ADD, channel);
  return mv_mix(clump, fine, mv_clamp(invSize, MV_GRAIN_FINE_MIN, MV_GRAIN_FINE_MAX));
}

MV_FN MVV3 mv_texture(MV_G const float* P, MVV3 col, float fx, float fy) {
  mv_uint seed = (mv_uint)P[MV_P_TEX_SEED];
  float amount = P[MV_P_TEX_AMOUNT];
  float halation = P[MV_P_TEX_HALATION];
  float bloom = P[MV_P_TEX_BLOOM];
  float r = col.x, g = col.y, b = col.z;
  float lw = mv_clamp(MV_LUMA709_R * r + MV_LUMA709_G * g + MV_LUMA709_B * b, 0.0f, 1.0f);
  float weight = MV_MIDTONE_PEAK * lw * (1.0f - lw);
  float invSize = (1.0f / mv_fmax(P[MV_P_TEX_SIZE], MV_GRAIN_SIZE_FLOOR)) * MV_GRAIN_CELLS;
  float nr = mv_grain(fx, fy, invSize, seed, 0u);
  float ng = mv_grain(fx, fy, invSize, seed, 1u);
  float nb = mv_grain(fx, fy, invSize, seed, 2u);
  float nl = (nr + ng + nb) / 3.0f;
  float sat = P[MV_P_TEX_SATURATION];
  nr = mv_mix(nl, nr, sat);
  ng = mv_mix(nl, ng, sat);
  nb = mv_mix(nl, nb, sat);
  float thr = P[MV_P_TEX_THRESHOLD];
  float hl = mv_clamp((lw - thr) / mv_fmax(1.0f - thr, MV_HALATION_RANGE_FLOOR), 0.0f, 1.0f);
  float halationGlow = hl * hl * halation;
  float bloomGlow = lw * lw * bloom;
  float ga = weight * amount;
  float outR = r + (nr - 0.5f) * ga + halationGlow + bloomGlow;
  float outG = g + (ng - 0.5f) * ga + halationGlow * MV_HALATION_GREEN + bloomGlow;
  float outB = b + (nb - 0.5f) * ga + bloomGlow;

  float aspect = P[MV_P_TEX_ASPECT];
  if (aspect > MV_GATE_ASPECT_MIN) {
    float width = P[MV_P_FRAME_W], height = P[MV_P_FRAME_H];
    float frameAspect = width / height;
    float cx = (fx + 0.5f) / width - 0.5f;
    float cy = (fy + 0.5f) / height - 0.5f;
    float hx, hy;
    if (aspect > frameAspect) {
      hx = 0.5f;
      hy = 0.5f * frameAspect / aspect;
    } else {
      hx = 0.5f * aspect / frameAspect;
      hy = 0.5f;
    }
    float radius = P[MV_P_TEX_RADIUS] * mv_fmin(hx, hy);
    float tangent = P[MV_P_TEX_TANGENT];
    float n = tangent <= 0.5f ? mv_mix(MV_GATE_ROUND_MIN, MV_GATE_ROUND_MID, tangent * 2.0f)
                              : mv_mix(MV_GATE_ROUND_MID, MV_GATE_ROUND_MAX, (tangent - 0.5f) * 2.0f);
    float qx = mv_fabs(cx) - (hx - radius);
    float qy = mv_fabs(cy) - (hy - radius);
    float px = mv_fmax(qx, 0.0f), py = mv_fmax(qy, 0.0f);
    /* Level with the gate's straight edges (px and py both 0) the corner length is
       0, and inside the gate the glow factor exp(-0) is 1: most of the frame skips
       those powers and the exponential. */
    float cornerLen = 0.0f;
    if (px > 0.0f || py > 0.0f)
      cornerLen = radius > MV_TINY ? mv_pow(mv_pow(px, n) + mv_pow(py, n), 1.0f / n) : mv_sqrt(px * px + py * py);
    float dist = mv_fmin(mv_fmax(qx, qy), 0.0f) + cornerLen - radius;
    float edgeWidth = mv_mix(MV_GATE_EDGE_SHARP, MV_GATE_EDGE_SOFT, P[MV_P_TEX_BLUR]);
    float gateMask = 1.0f - mv_smoothstep(0.0f, edgeWidth, dist);
    float decay = mv_mix(MV_GATE_DECAY_TIGHT, MV_GATE_DECAY_WIDE, P[MV_P_TEX_GLOW]);
    float glow = (dist > 0.0f ? mv_exp(-dist * decay) : 1.0f) * (halation * MV_GATE_GLOW + bloom * MV_GATE_GLOW);
    int over = P[MV_P_TEX_OVER_GATE] > 0.5f;
    float opacity = P[MV_P_TEX_OPACITY];
    float oR = mv_mix(over ? outR : r, 0.0f, opacity) + glow;
    float oG = mv_mix(over ? outG : g, 0.0f, opacity) + glow * MV_HALATION_GREEN;
    float oB = mv_mix(over ? outB : b, 0.0f, opacity);
    outR = mv_mix(oR, outR, gateMask);
    outG = mv_mix(oG, outG, gateMask);
    outB = mv_mix(oB, outB, gateMask);
  }
  return mv_v3(mv_clamp(outR, 0.0f, 1.0f), mv_clamp(outG, 0.0f, 1.0f), mv_clamp(outB, 0.0f, 1.0f));
}

/* ---- reference view ----------------------------------------------------------------------- */
/* (u, v) in preview pixels, z the region: 0 graded image, 1 reference, 2 divider or border. */
MV_FN MVV3 mv_referenceLocate(MV_G const float* P, float fx, float fy) {
  float W = P[MV_P_FRAME_W], H = P[MV_P_FRAME_H];
  float rw = P[MV_P_REF_W], rh = P[MV_P_REF_H];
  float mode = P[MV_P_REF_MODE];
  float line = mv_fmax(1.0f, W / MV_REF_LINE_PER);
  if (mode < 0.5f || rw < 1.0f || rh < 1.0f) return mv_v3(0.0f, 0.0f, 0.0f);
  if (mode < 1.5f) {
    float split = mv_clamp(P[MV_P_REF_WIPE], 0.0f, 1.0f) * W;
    if (mv_fabs(fx - split) < line) return mv_v3(0.0f, 0.0f, 2.0f);
    if (fx < split) return mv_v3(0.0f, 0.0f, 0.0f);
    float k = mv_fmax(W / rw, H / rh);
    return mv_v3((fx - (W - rw * k) * 0.5f) / k, (fy - (H - rh * k) * 0.5f) / k, 1.0f);
  }
  if (mode < 2.5f) {
    float iw = W * MV_REF_INSET_WIDTH;
    float k = iw / rw;
    float ih = rh * k;
    float margin = W * MV_REF_INSET_MARGIN;
    float x0 = W - margin - iw, y0 = margin;
    if (fx < x0 - line || fx > x0 + iw + line || fy < y0 - line || fy > y0 + ih + line) return mv_v3(0.0f, 0.0f, 0.0f);
    if (fx < x0 || fx > x0 + iw || fy < y0 || fy > y0 + ih) return mv_v3(0.0f, 0.0f, 2.0f);
    return mv_v3((fx - x0) / k, (fy - y0) / k, 1.0f);
  }
  float k = mv_fmin(W / rw, H / rh);
  return mv_v3((fx - (W - rw * k) * 0.5f) / k, (fy - (H - rh * k) * 0.5f) / k, 1.0f);
}

MV_FN MVV3 mv_referenceSample(MV_G const float* P, MVV3 loc) {
  if (loc.z > 1.5f) return mv_v3(MV_REF_BORDER_GREY, MV_REF_BORDER_GREY, MV_REF_BORDER_GREY);
  int rw = (int)P[MV_P_REF_W], rh = (int)P[MV_P_REF_H];
  float u = loc.x, v = loc.y;
  if (u < 0.0f || v < 0.0f || u > (float)rw || v > (float)rh) return mv_v3(0.0f, 0.0f, 0.0f);
  float px = mv_clamp(u - 0.5f, 0.0f, (float)(rw - 1));
  float py = mv_clamp(v - 0.5f, 0.0f, (float)(rh - 1));
  int x0 = (int)mv_floor(px), y0 = (int)mv_floor(py);
  int x1 = x0 + 1 < rw ? x0 + 1 : x0;
  int y1 = y0 + 1 < rh ? y0 + 1 : y0;
  float tx = px - (float)x0, ty = py - (float)y0;
  MV_G const float* R = P + MV_REF_DATA;
  int o00 = (y0 * rw + x0) * 3, o10 = (y0 * rw + x1) * 3, o01 = (y1 * rw + x0) * 3, o11 = (y1 * rw + x1) * 3;
  return mv_v3(mv_mix(mv_mix(R[o00], R[o10], tx), mv_mix(R[o01], R[o11], tx), ty),
               mv_mix(mv_mix(R[o00 + 1], R[o10 + 1], tx), mv_mix(R[o01 + 1], R[o11 + 1], tx), ty),
               mv_mix(mv_mix(R[o00 + 2], R[o10 + 2], tx), mv_mix(R[o01 + 2], R[o11 + 2], tx), ty));
}

/* ---- one pixel --------------------------------------------------------------------------------- */
/* Every stage after the input decode, from scene-linear ACEScg c to output code
   values. fx counts from the frame's left edge, fy from its top row. */
MV_FN MVV3 mv_pixelScene(MV_G const float* P, MVV3 c, float fx, float fy) {
  if (P[MV_P_KELVIN_ON] > 0.5f) c = mv_mat(P + MV_P_KELVIN_MAT, c);
  if (P[MV_P_REFINE_ON] > 0.5f) c = mv_refine(P, c);
  if (P[MV_P_SHOULDER] != 0.0f || P[MV_P_TOE] != 0.0f) c = mv_toneResponse(P, c);
  c = mv_finalDisplay(P, c);
  if (P[MV_P_MATCH_ON] > 0.5f) c = mv_applyMatch(P, c);
  if (P[MV_P_CLUT_ON] > 0.5f) c = mv_creativeLUT(P, c);
  if (P[MV_P_GRADE_ON] > 0.5f) c = mv_grade(P, c);
  if (P[MV_P_PALETTE_ON] > 0.5f) c = mv_palette(P, c);
  if (P[MV_P_STOCK_ON] > 0.5f) c = mv_stockLook(P, c);
  if (P[MV_P_TEX_ON] > 0.5f) c = mv_texture(P, c, fx, fy);
  return mv_outputEncode(P, c);
}

/* fx counts from the frame's left edge, fy from its top row. */
MV_FN MVV3 mv_pixel(MV_G const float* P, MVV3 src, float fx, float fy) {
  if (P[MV_P_REF_MODE] > 0.5f) {
    MVV3 loc = mv_referenceLocate(P, fx, fy);
    if (loc.z > 0.5f) return mv_outputEncode(P, mv_referenceSample(P, loc));
  }
  return mv_pixelScene(P, mv_decode(P, src), fx, fy);
}

/* One RGBA pixel of a packed buffer (row 0 at the bottom); origin is the buffer's
   lower-left pixel in frame pixel coordinates. The height argument is not used. */
MV_FN void mv_processPixel(MV_G const float* P, int x, int y, int width, int height, int originX, int originY,
                           MV_G const float* src, MV_G float* dst) {
  (void)height;
  int o = (y * width + x) * 4;
  float fx = (float)(originX + x);
  float fy = P[MV_P_FRAME_H] - 1.0f - (float)(originY + y);
  if (fx < 0.0f) fx = 0.0f;
  if (fy < 0.0f) fy = 0.0f;
  MVV3 r = mv_pixel(P, mv_v3(src[o], src[o + 1], src[o + 2]), fx, fy);
  dst[o] = r.x;
  dst[o + 1] = r.y;
  dst[o + 2] = r.z;
  dst[o + 3] = src[o + 3];
}

#endif /* MV_KERNEL_H */
