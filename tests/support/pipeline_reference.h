// The per-pixel pipeline in double precision, written from the formulas each stage
// is meant to compute rather than from the kernel's code, for the tests that check
// the kernel stage by stage and the bundle's frames pixel by pixel. Controls come in
// as plain numbers, already held to the ranges the pipeline holds them to where the
// formula says so.
#ifndef MV_TESTS_PIPELINE_REFERENCE_H
#define MV_TESTS_PIPELINE_REFERENCE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace mvref {

struct D3 {
  double r, g, b;
  double& operator[](int i) { return i == 0 ? r : (i == 1 ? g : b); }
  double operator[](int i) const { return i == 0 ? r : (i == 1 ? g : b); }
};

// ---- vocabulary ---------------------------------------------------------------------

inline double clampD(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }
inline D3 clamp01(D3 c) { return {clampD(c.r, 0, 1), clampD(c.g, 0, 1), clampD(c.b, 0, 1)}; }
inline double mixD(double a, double b, double t) { return a + (b - a) * t; }
inline D3 mix3(D3 a, D3 b, double t) { return {mixD(a.r, b.r, t), mixD(a.g, b.g, t), mixD(a.b, b.b, t)}; }
inline double smooth(double e0, double e1, double x) {
  const double t = clampD((x - e0) / (e1 - e0), 0, 1);
  return t * t * (3 - 2 * t);
}
inline double fract(double v) { return v - std::floor(v); }
inline double luma709(D3 c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }
inline double lumaAP1(D3 c) { return 0.2722287168 * c.r + 0.6740817658 * c.g + 0.0536895174 * c.b; }

inline double srgbDecode(double v) {
  return v >= 0.04045 ? std::pow(std::max((v + 0.055) / 1.055, 0.0), 2.4) : v / 12.92;
}
inline double srgbEncode(double v) { return v >= 0.0031308 ? 1.055 * std::pow(v, 1 / 2.4) - 0.055 : v * 12.92; }
// sRGB code values to Rec.709 gamma 2.4 code values and back (v >= 0).
inline double srgbTo709(double v) { return std::pow(srgbDecode(v), 1 / 2.4); }
inline double rec709ToSrgb(double v) { return srgbEncode(std::pow(std::max(v, 0.0), 2.4)); }

using M3 = std::array<double, 9>;
inline D3 mul(const M3& m, D3 c) {
  return {m[0] * c.r + m[1] * c.g + m[2] * c.b, m[3] * c.r + m[4] * c.g + m[5] * c.b,
          m[6] * c.r + m[7] * c.g + m[8] * c.b};
}
inline M3 mul(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}
inline M3 inverse(const M3& m) {
  const double c0 = m[4] * m[8] - m[5] * m[7], c1 = m[5] * m[6] - m[3] * m[8], c2 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c0 + m[1] * c1 + m[2] * c2;
  return {c0 / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
          c1 / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          c2 / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

const M3 kAP1To709{1.70505095,    -0.621792138,  -0.0832588747, -0.130256414, 1.14080477,
                   -0.0105483187, -0.0240033567, -0.128968969,  1.15297234};
const M3 k709ToAP1{0.613097429,  0.339523137,  0.0473794527, 0.0701937228, 0.916353881,
                   0.0134523986, 0.0206155926, 0.109569773,  0.869814634};

// ---- input and white balance ----------------------------------------------------------

// Display code values (sRGB, or Rec.709 gamma 2.4 with the sign kept) to ACEScg.
inline D3 decodeDisplay(D3 src, bool gamma24) {
  D3 c;
  for (int ch = 0; ch < 3; ++ch)
    c[ch] = gamma24 ? (src[ch] < 0 ? -1 : 1) * std::pow(std::fabs(src[ch]), 2.4) : srgbDecode(src[ch]);
  return mul(k709ToAP1, c);
}

// Bradford adaptation in ACEScg from the white of a light at t kelvin to the 6500 K white.
inline M3 kelvin(double t) {
  const M3 bradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  const M3 ap1ToXYZ{0.6624541811, 0.1340042065,  0.1561876870, 0.2722287168, 0.6740817658,
                    0.0536895174, -0.0055746495, 0.0040607335, 1.0103391003};
  auto cone = [&](double k) {
    k = std::max(k, 2000.0);
    double x;
    if (k >= 12000)
      x = 0.27182403049768517;
    else if (k <= 4000)
      x = -266123900 / (k * k * k) - 234358.9 / (k * k) + 877.6956 / k + 0.17991;
    else
      x = -3025846900 / (k * k * k) + 2107037.9 / (k * k) + 222.6347 / k + 0.24039;
    double y;
    if (k <= 2222)
      y = -1.1063814 * x * x * x - 1.3481102 * x * x + 2.18555832 * x - 0.20219683;
    else if (k <= 4000)
      y = -0.9549476 * x * x * x - 1.37418593 * x * x + 2.09137015 * x - 0.16748867;
    else
      y = 3.081758 * x * x * x - 5.8733867 * x * x + 3.75112997 * x - 0.37001483;
    return mul(bradford, D3{x / y, 1, (1 - x - y) / y});
  };
  const D3 src = cone(t), ref = cone(6500);
  const M3 scale{ref.r / src.r, 0, 0, 0, ref.g / src.g, 0, 0, 0, ref.b / src.b};
  return mul(inverse(ap1ToXYZ), mul(inverse(bradford), mul(scale, mul(bradford, ap1ToXYZ))));
}

// ---- refine and tone response ----------------------------------------------------------

struct Refine {
  double exposure = 0, slope = 0, contrast = 0, saturation = 0;
  D3 shadowTint{0, 0, 0}, midTint{0, 0, 0}, highlightTint{0, 0, 0};  // added, so 0 is none
};

// Exposure and slope about 0.18 (the power on magnitudes), contrast about 0.18,
// saturation about AP1 luma, then tints weighted by luma.
inline D3 refine(D3 c, const Refine& k) {
  for (int ch = 0; ch < 3; ++ch) {
    double v = c[ch] * std::pow(2.0, k.exposure);
    v = (v > 0 ? 1 : (v < 0 ? -1 : 0)) * 0.18 * std::pow(std::fabs(v / 0.18), std::pow(2.0, k.slope));
    c[ch] = (v - 0.18) * (1 + k.contrast) + 0.18;
  }
  const double y = lumaAP1(c);
  for (int ch = 0; ch < 3; ++ch) c[ch] = y + (c[ch] - y) * (1 + k.saturation);
  const double l = lumaAP1(c);
  const double ws = 1 - smooth(0.13, 0.53, l), wh = std::min(smooth(0.46, 0.86, l), 1 - ws), wm = 1 - ws - wh;
  for (int ch = 0; ch < 3; ++ch) c[ch] += k.shadowTint[ch] * ws + k.midTint[ch] * wm + k.highlightTint[ch] * wh;
  return c;
}

// The luma the tone response maps luma y to: a rolloff above 0.18, a lift below it.
inline double toneTarget(double y, double shoulder, double toe) {
  shoulder = clampD(shoulder, 0, 1);
  toe = clampD(toe, 0, 1);
  const double pos = std::max(y, 0.0), u = clampD(pos / 0.18, 0, 1), d = std::max(pos - 0.18, 0.0);
  return std::min(pos, 0.18) + 2 * toe * pos * (1 - u) * (1 - u) + d / (1 + 2 * shoulder * d);
}

// The target over the AP1 luma, as one ratio on all three channels.
inline D3 toneResponse(D3 c, double shoulder, double toe) {
  const double y = lumaAP1(c);
  const double ratio = y > 0.000001 ? toneTarget(y, shoulder, toe) / y : 1;
  return {c.r * ratio, c.g * ratio, c.b * ratio};
}

// ---- MV view ----------------------------------------------------------------------------

// ACEScg to display sRGB without the shoulder: to Rec.709, compressed toward the
// neutral of the same luma until every channel fits 0..1, encoded.
inline D3 mvView(D3 ap1) {
  D3 c = mul(kAP1To709, ap1);
  const double y = clampD(luma709(c), 0, 1);
  double scale = 1;
  for (int ch = 0; ch < 3; ++ch) {
    const double d = c[ch] - y;
    if (d > 0) scale = std::min(scale, (1 - y) / d);
    if (d < 0) scale = std::min(scale, -y / d);
  }
  for (int ch = 0; ch < 3; ++ch) c[ch] = srgbEncode(clampD(y + (c[ch] - y) * scale, 0, 1));
  return c;
}

// ---- reference match -------------------------------------------------------------------------

// 1 inside the skin box of the CbCr plane, falling to 0 over 0.1 at its edges.
inline double skinMask(D3 c) {
  const double cb = -0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b + 0.5;
  const double cr = 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b + 0.5;
  return smooth(0.315, 0.415, cb) * (1 - smooth(0.425, 0.525, cb)) * smooth(0.460, 0.560, cr) *
         (1 - smooth(0.570, 0.670, cr));
}

// The Oklab lightness of a display value, clamped to 0..1 first.
inline double oklabL(D3 view) {
  const D3 c = clamp01(view);
  const double r = srgbDecode(c.r), g = srgbDecode(c.g), b = srgbDecode(c.b);
  const double l = std::cbrt(std::max(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b, 0.0));
  const double m = std::cbrt(std::max(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b, 0.0));
  const double s = std::cbrt(std::max(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b, 0.0));
  return 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
}

// ---- grade ------------------------------------------------------------------------------------

// Five knots at 0, 0.25, 0.5, 0.75 and 1, joined by straight segments.
inline double curve(double v, const double k[5]) {
  const double x = clampD(v, 0, 1) * 4;
  const int i = std::min(int(x), 3);
  return mixD(k[i], k[i + 1], x - i);
}

// The hexcone hue, saturation and value, written as the classic sector formula.
inline void hsv(D3 c, double& h, double& s, double& v) {
  v = std::max({c.r, c.g, c.b});
  const double lo = std::min({c.r, c.g, c.b}), d = v - lo;
  h = 0;
  if (d > 1e-6) {
    if (v == c.r)
      h = std::fmod((c.g - c.b) / d + 6.0, 6.0) / 6.0;
    else if (v == c.g)
      h = ((c.b - c.r) / d + 2.0) / 6.0;
    else
      h = ((c.r - c.g) / d + 4.0) / 6.0;
  }
  s = v > 1e-6 ? d / v : 0.0;
}

inline D3 hsvToRgb(double h, double s, double v) {
  const double h6 = h * 6.0;
  const int i = int(std::floor(h6)) % 6;
  const double f = h6 - std::floor(h6);
  const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (i) {
    case 0:
      return {v, t, p};
    case 1:
      return {q, v, p};
    case 2:
      return {p, v, t};
    case 3:
      return {p, q, v};
    case 4:
      return {t, p, v};
    default:
      return {v, p, q};
  }
}

struct Grade {
  double gain[3], lift[3], gamma[3];
  double curves[4][5];    // luma, red, green, blue
  double hue[6], sat[6];  // red, yellow, green, cyan, blue, magenta
};

// Gain, lift, gamma (held at 0.01 and above), the luma curve's offset then each
// channel's curve, then each vector's hue and saturation shift weighted by a tent of
// width 1/3 around its hue.
inline D3 grade(D3 in, const Grade& g) {
  D3 c = in;
  for (int i = 0; i < 3; ++i) {
    c[i] *= g.gain[i];
    c[i] += g.lift[i] * (1 - c[i]);
    c[i] = std::pow(std::max(c[i], 0.0), 1.0 / std::max(g.gamma[i], 0.01));
  }
  const double y = luma709(c), dl = curve(y, g.curves[0]) - y;
  for (int i = 0; i < 3; ++i) c[i] = curve(c[i] + dl, g.curves[1 + i]);
  double h, s, v;
  hsv(c, h, s, v);
  double hueShift = 0, satShift = 0;
  for (int i = 0; i < 6; ++i) {
    double d = std::fabs(h - i / 6.0);
    d = std::min(d, 1 - d);
    const double w = 1 - smooth(0, 1 / 6.0, d);
    hueShift += w * g.hue[i];
    satShift += w * g.sat[i];
  }
  h = fract(h + hueShift / 360.0);
  s = clampD(s * (1 + satShift), 0, 1);
  return hsvToRgb(h, s, v);
}

// ---- palette and stock look ----------------------------------------------------------------------

// The neutral mono palette (black and white): amount 0..1 blends toward the Rec.709
// luma grey, above 1 it stays grey.
inline D3 blackAndWhite(D3 c, double amount) {
  const double y = luma709(c);
  const D3 grey{y, y, y};
  return amount <= 1 ? mix3(c, grey, amount) : grey;
}

struct Stock {
  double contrast = 0, sat = 1;
  D3 tint{0, 0, 0};
  bool mono = false;
  double amount = 1;
};

// On 0..1 values: saturation about luma, an S-curve about 0.5, a midtone tint (none
// when mono); blended by the amount held to 0..1.
inline D3 stockLook(D3 in, const Stock& k) {
  const D3 v = clamp01(in);
  const double y = luma709(v);
  D3 out;
  for (int ch = 0; ch < 3; ++ch) {
    const double s = clampD(y + (v[ch] - y) * k.sat, 0, 1);
    const double tint = k.mono ? 0.0 : k.tint[ch] * 4 * y * (1 - y);
    out[ch] = clampD(s + k.contrast * s * (1 - s) * (2 * s - 1) + tint, 0, 1);
  }
  return mix3(in, out, clampD(k.amount, 0, 1));
}

// ---- texture and film gate -------------------------------------------------------------------------

inline uint32_t hash(uint32_t x, uint32_t y, uint32_t seed, uint32_t ch) {
  uint32_t h = x * 374761393u + y * 668265263u + seed * 2654435761u + ch * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h = h ^ (h >> 16);
  return h & 0x00FFFFFFu;
}
inline double hashF(uint32_t x, uint32_t y, uint32_t seed, uint32_t ch) { return hash(x, y, seed, ch) / 16777216.0; }

// Value noise of cells 1/invSize wide, blended with per-pixel noise.
inline double grain(double x, double y, double invSize, uint32_t seed, uint32_t ch) {
  const double cx = x * invSize, cy = y * invSize;
  const uint32_t ix = uint32_t(std::floor(cx)), iy = uint32_t(std::floor(cy));
  const double fx = cx - std::floor(cx), fy = cy - std::floor(cy);
  const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const double clump = mixD(mixD(hashF(ix, iy, seed, ch), hashF(ix + 1, iy, seed, ch), sx),
                            mixD(hashF(ix, iy + 1, seed, ch), hashF(ix + 1, iy + 1, seed, ch), sx), sy);
  const double fine = hashF(uint32_t(x), uint32_t(y), seed * 9781u + 17u, ch);
  return mixD(clump, fine, clampD(invSize, 0.15, 0.85));
}

struct Texture {
  double amount = 0, size = 1, saturation = 1;
  uint32_t seed = 0;
  double halation = 0, threshold = 0, bloom = 0;
  double aspect = 0;  // the gate's; 0 is none
  double radius = 0, tangent = 0, blur = 0, opacity = 0, glow = 0;
  bool overGate = false;
};

// Grain weighted toward the midtones, halation and bloom by luma, then the film gate
// (a rounded rectangle of the gate's aspect in a width x height frame) with its glow.
// fx counts from the frame's left edge, fy from its top.
inline D3 texture(D3 c, const Texture& t, double fx, double fy, double width, double height) {
  const double lw = clampD(luma709(c), 0, 1), weight = 4 * lw * (1 - lw);
  const double invSize = 1 / std::max(t.size, 0.01) * 0.5;
  double n[3];
  for (int ch = 0; ch < 3; ++ch) n[ch] = grain(fx, fy, invSize, t.seed, uint32_t(ch));
  const double nl = (n[0] + n[1] + n[2]) / 3;
  for (double& v : n) v = mixD(nl, v, t.saturation);
  const double hl = clampD((lw - t.threshold) / std::max(1 - t.threshold, 0.001), 0, 1);
  const double hg = hl * hl * t.halation, bg = lw * lw * t.bloom;
  D3 out{c.r + (n[0] - 0.5) * weight * t.amount + hg + bg, c.g + (n[1] - 0.5) * weight * t.amount + hg * 0.4 + bg,
         c.b + (n[2] - 0.5) * weight * t.amount + bg};
  if (t.aspect > 0.0001) {
    const double frameAspect = width / height;
    const double cx = (fx + 0.5) / width - 0.5, cy = (fy + 0.5) / height - 0.5;
    const double hx = t.aspect > frameAspect ? 0.5 : 0.5 * t.aspect / frameAspect;
    const double hy = t.aspect > frameAspect ? 0.5 * frameAspect / t.aspect : 0.5;
    const double radius = t.radius * std::min(hx, hy);
    const double ne = t.tangent <= 0.5 ? mixD(1, 2, t.tangent * 2) : mixD(2, 8, (t.tangent - 0.5) * 2);
    const double qx = std::fabs(cx) - (hx - radius), qy = std::fabs(cy) - (hy - radius);
    const double px = std::max(qx, 0.0), py = std::max(qy, 0.0);
    const double corner =
        radius > 0.000001 ? std::pow(std::pow(px, ne) + std::pow(py, ne), 1 / ne) : std::sqrt(px * px + py * py);
    const double dist = std::min(std::max(qx, qy), 0.0) + corner - radius;
    const double mask = 1 - smooth(0, mixD(0.0015, 0.08, t.blur), dist);
    const double glow = std::exp(-std::max(dist, 0.0) * mixD(140, 12, t.glow)) * (t.halation + t.bloom) * 0.6;
    const D3 base = t.overGate ? out : c;
    const D3 outside{mixD(base.r, 0, t.opacity) + glow, mixD(base.g, 0, t.opacity) + glow * 0.4,
                     mixD(base.b, 0, t.opacity)};
    out = mix3(outside, out, mask);
  }
  return out;
}

// ---- output encode ----------------------------------------------------------------------------------

// Clamped to 0..1, optionally re-expressed as Rec.709 gamma 2.4.
inline D3 outputEncode(D3 c, bool rec709) {
  for (int ch = 0; ch < 3; ++ch) {
    c[ch] = clampD(c[ch], 0, 1);
    if (rec709) c[ch] = srgbTo709(c[ch]);
  }
  return c;
}

}  // namespace mvref

#endif
