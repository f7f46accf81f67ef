#include "core/perceptual_match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <utility>

namespace mv {

namespace {

// Clamp with the pipeline's convention: a NaN becomes the lower bound.
inline float clampf(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

inline float srgbDecode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

inline float srgbEncode(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f; }

// Oklab to linear sRGB (the published inverse matrices), no clamping.
inline void labToLinear(float L, float a, float b, float out[3]) {
  const float l_ = L + 0.3963377774f * a + 0.2158037573f * b;
  const float m_ = L - 0.1055613458f * a - 0.0638541728f * b;
  const float s_ = L - 0.0894841775f * a - 1.2914855480f * b;
  const float l = l_ * l_ * l_;
  const float m = m_ * m_ * m_;
  const float s = s_ * s_ * s_;
  out[0] = 4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s;
  out[1] = -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s;
  out[2] = -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s;
}

// Whether srgbEncode(x) lies in 0..1 inclusive, without the power where the answer is
// known: the encode sends negative values to negative codes, maps 0..1 into 0..1
// (1.055 x 1 - 0.055 rounds to just below 1) and is increasing, so only values a hair
// above 1 need the exact encode. A NaN is out.
inline bool codeInGamut(float x) {
  if (x >= 0.0f && x <= 1.0f) return true;
  if (x > 1.0f && x <= 1.001f) return srgbEncode(x) <= 1.0f;
  return false;
}

constexpr int kN = PerceptualMatch::kLatticeNodes;

// Trilinear lookup of the (da, db) lattice at a display code value.
inline void latticeOffset(const float* lattice, const std::array<float, 3>& c, float& da, float& db) {
  int i0[3];
  float f[3];
  for (int ch = 0; ch < 3; ++ch) {
    const float x = clampf(c[ch], 0.0f, 1.0f) * 8.0f;
    int n = static_cast<int>(x);
    if (n > kN - 2) n = kN - 2;
    i0[ch] = n;
    f[ch] = x - static_cast<float>(n);
  }
  const int base = i0[0] + kN * i0[1] + kN * kN * i0[2];
  const int dr = 1, dg = kN, dbl = kN * kN;
  float out[2];
  for (int comp = 0; comp < 2; ++comp) {
    auto at = [&](int offset) { return lattice[2 * (base + offset) + comp]; };
    auto mix = [](float p, float q, float t) { return p + (q - p) * t; };
    const float c00 = mix(at(0), at(dr), f[0]);
    const float c10 = mix(at(dg), at(dg + dr), f[0]);
    const float c01 = mix(at(dbl), at(dbl + dr), f[0]);
    const float c11 = mix(at(dbl + dg), at(dbl + dg + dr), f[0]);
    const float c0 = mix(c00, c10, f[1]);
    const float c1 = mix(c01, c11, f[1]);
    out[comp] = mix(c0, c1, f[2]);
  }
  da = out[0];
  db = out[1];
}

// Running non-decreasing fill used by the Depth and Recover adjustments.
inline void setMonotoneKnot(float* knots, int i, float v) { knots[i] = (i == 0) ? v : std::max(v, knots[i - 1]); }

bool isCSpace(int ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// Token reader over the profile text. Numbers are read in the "C" locale and must fill
// their whole token: "0.5abc" or "1.5.3" is not a number.
class ProfileReader {
 public:
  explicit ProfileReader(const std::string& text) : in_(text) { in_.imbue(std::locale::classic()); }

  bool word(std::string& w) { return static_cast<bool>(in_ >> w); }

  bool number(float& v) { return token(v); }
  bool finiteNumber(float& v) { return number(v) && std::isfinite(v); }
  bool integer(int& v) { return token(v); }

 private:
  // v is left alone unless the whole token reads as a T.
  template <class T>
  bool token(T& v) {
    T x{};
    in_ >> x;
    if (in_.fail() || !atTokenEnd()) return false;
    v = x;
    return true;
  }

  bool atTokenEnd() {
    if (in_.eof()) return true;
    const int ch = in_.peek();
    return ch == std::char_traits<char>::eof() || isCSpace(ch);
  }

  std::istringstream in_;
};

}  // namespace

float unitSmoothstep(float x) {
  const float t = clampf(x, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

ZoneWeights zoneWeights(float q) {
  ZoneWeights w;
  w.highlight = unitSmoothstep((q - 0.55f) / 0.4f);
  w.shadow = 1.0f - unitSmoothstep((q - 0.15f) / 0.4f);
  w.mid = 1.0f - w.shadow - w.highlight;
  return w;
}

std::array<float, 3> lab(const float* rgb) {
  const float r = srgbDecode(rgb[0]);
  const float g = srgbDecode(rgb[1]);
  const float b = srgbDecode(rgb[2]);
  const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
  const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
  const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
  return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
          1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
          0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

std::array<float, 3> labToDisplay(const float* lab) {
  float lin[3];
  labToLinear(lab[0], lab[1], lab[2], lin);
  return {srgbEncode(lin[0]), srgbEncode(lin[1]), srgbEncode(lin[2])};
}

bool PerceptualMatch::usable() const { return srcL[8] - srcL[0] > 0.04f; }

float PerceptualMatch::curve(float L) const {
  // The first segment that holds L and is not degenerate.
  for (int k = 1; k < 9; ++k) {
    const float x0 = srcL[k - 1], x1 = srcL[k];
    if (x0 <= L && L <= x1 && x1 - x0 > 0.00001f) return dstL[k - 1] + (L - x0) * (dstL[k] - dstL[k - 1]) / (x1 - x0);
  }
  return L;
}

std::array<float, 3> PerceptualMatch::apply(const std::array<float, 3>& c) const {
  const std::array<float, 3> in = lab(c.data());
  const float L = in[0], a = in[1], b = in[2];

  const float black = srcL[0], white = srcL[8];
  const float range = white - black;
  if (!(range > 0.04f) || !(L > black && L < white)) return c;

  // Position in the tone range and the fade in and out at its two ends.
  const float q = (L - black) / range;
  const float t = unitSmoothstep(q / 0.12f) * unitSmoothstep((1.0f - q) / 0.12f);

  const float L1 = L + t * (curve(L) - L);

  // Chroma transfer.
  float a1, b1;
  if (hasLattice()) {
    float da, db;
    latticeOffset(abLattice.data(), c, da, db);
    const float f2 = unitSmoothstep(q / 0.03f) * unitSmoothstep((1.0f - q) / 0.03f);
    a1 = a + f2 * da;
    b1 = b + f2 * db;
  } else {
    const ZoneWeights w = zoneWeights(q);
    const float ta = w.shadow * (shadowChroma * a + shadowAB[0]) + w.mid * (midChroma * a + midAB[0]) +
                     w.highlight * (highlightChroma * a + highlightAB[0]);
    const float tb = w.shadow * (shadowChroma * b + shadowAB[1]) + w.mid * (midChroma * b + midAB[1]) +
                     w.highlight * (highlightChroma * b + highlightAB[1]);
    a1 = a + t * (ta - a);
    b1 = b + t * (tb - b);
  }

  // Darkened colours lose some chroma, so a deeper curve does not leave them garish.
  if (dmute > 0.0f) {
    const float d = L - L1;
    if (d > 0.0f) {
      const float k = std::fmin(d * dmute * 4.0f, 0.85f);
      a1 *= 1.0f - k;
      b1 *= 1.0f - k;
    }
  }

  // Colour depth pushes toward the reference's dominant chroma direction.
  if (cdepth > 0.0f && (refAB[0] != 0.0f || refAB[1] != 0.0f)) {
    a1 += t * cdepth * 1.6f * refAB[0];
    b1 += t * cdepth * 1.6f * refAB[1];
  }

  // Largest scale of (lightness about 0.5, chroma about neutral) that stays in gamut.
  const float e = L1 - 0.5f;
  auto inGamut = [&](float s) {
    float lin[3];
    labToLinear(e * s + 0.5f, a1 * s, b1 * s, lin);
    return codeInGamut(lin[0]) && codeInGamut(lin[1]) && codeInGamut(lin[2]);
  };
  float h;
  if (inGamut(1.5f)) {
    h = 1.5f;
  } else {
    float lo = 0.0f, hi = 1.5f;
    for (int step = 0; step < 24; ++step) {
      const float mid = (lo + hi) / 2.0f;
      if (inGamut(mid))
        lo = mid;
      else
        hi = mid;
    }
    h = lo;
  }

  // Soft knee: colours with room to spare pass unchanged, colours near or beyond the
  // gamut edge are eased onto it.
  const float F = 0.9f * h;
  float s;
  if (F >= 1.0f)
    s = 1.0f;
  else if (h - F > 0.000001f)
    s = F + (h - F) * std::tanh((1.0f - F) / (h - F));
  else
    s = h;

  const float outLab[3] = {e * s + 0.5f, a1 * s, b1 * s};
  const std::array<float, 3> out = labToDisplay(outLab);
  return {clampf(out[0], 0.0f, 1.0f), clampf(out[1], 0.0f, 1.0f), clampf(out[2], 0.0f, 1.0f)};
}

PerceptualMatch PerceptualMatch::palette(const float* rgb) {
  PerceptualMatch m;
  for (int i = 0; i < 9; ++i) {
    m.srcL[i] = static_cast<float>(i) * 0.125f;
    m.dstL[i] = m.srcL[i];
  }
  float* zones[3] = {m.shadowAB, m.midAB, m.highlightAB};
  for (int z = 0; z < 3; ++z) {
    float colour[3];
    for (int ch = 0; ch < 3; ++ch) {
      const float v = rgb[3 * z + ch];
      colour[ch] = clampf(std::isfinite(v) ? v : 0.5f, 0.0f, 1.0f);
    }
    const std::array<float, 3> c = lab(colour);
    zones[z][0] = clampf(c[1], -0.05f, 0.05f);
    zones[z][1] = clampf(c[2], -0.05f, 0.05f);
  }
  return m;
}

PerceptualMatch PerceptualMatch::withLuminance(float x) const {
  PerceptualMatch m = *this;
  if (!std::isfinite(x)) return m;
  const float w = std::max(x, 0.0f);
  if (w < 1.0f) {
    for (int i = 0; i < 9; ++i) m.dstL[i] = srcL[i] + (dstL[i] - srcL[i]) * w;
  }
  return m;
}

PerceptualMatch PerceptualMatch::withDepth(float x) const {
  PerceptualMatch m = *this;
  const float d = std::isfinite(x) ? clampf(x, 0.0f, 1.0f) : 0.0f;
  const bool hasRef = std::any_of(std::begin(refL), std::end(refL), [](float v) { return v != 0.0f; });
  if (d == 0.0f || !hasRef) return m;
  m.dmute = d;
  for (int i = 0; i < 9; ++i) {
    const float v = clampf(dstL[i] + d * (clampf(refL[i], 0.0f, 1.0f) - dstL[i]), 0.0f, 1.0f);
    setMonotoneKnot(m.dstL, i, v);
  }
  return m;
}

bool PerceptualMatch::sameBits(const PerceptualMatch& o) const {
  // memcmp: a NaN matches the same NaN, and 0 does not match -0, as in the text.
  auto same = [](const float* a, const float* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(float)) == 0;
  };
  const float mine[5] = {shadowChroma, midChroma, highlightChroma, cdepth, dmute};
  const float theirs[5] = {o.shadowChroma, o.midChroma, o.highlightChroma, o.cdepth, o.dmute};
  return same(srcL, o.srcL, 9) && same(dstL, o.dstL, 9) && same(refL, o.refL, 9) && same(shadowAB, o.shadowAB, 2) &&
         same(midAB, o.midAB, 2) && same(highlightAB, o.highlightAB, 2) && same(refAB, o.refAB, 2) &&
         same(mine, theirs, 5) && abLattice.size() == o.abLattice.size() &&
         same(abLattice.data(), o.abLattice.data(), abLattice.size());
}

PerceptualMatch PerceptualMatch::withRecover(float x) const {
  PerceptualMatch m = *this;
  if (!std::isfinite(x)) return m;
  const float r = clampf(x, 0.0f, 1.0f);
  if (r == 0.0f) return m;
  const float D = dstL[4] - srcL[4];
  for (int i = 0; i < 9; ++i) {
    const float v = clampf(r * (srcL[i] + D) + (1.0f - r) * dstL[i], 0.0f, 1.0f);
    setMonotoneKnot(m.dstL, i, v);
  }
  return m;
}

std::string PerceptualMatch::serialize() const {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os.precision(9);
  const bool lattice = hasLattice();
  os << (lattice ? "mvpm2" : "mvpm1");
  auto put = [&os](const float* v, int n) {
    for (int i = 0; i < n; ++i) os << ' ' << v[i];
  };
  put(srcL, 9);
  put(dstL, 9);
  put(shadowAB, 2);
  put(midAB, 2);
  put(highlightAB, 2);
  put(&shadowChroma, 1);
  put(&midChroma, 1);
  put(&highlightChroma, 1);
  if (lattice) {
    os << ' ' << kLatticeNodes;
    os.precision(5);
    put(abLattice.data(), static_cast<int>(kLatticeFloats));
    os.precision(9);
  }
  // A NaN compares unequal to zero, so it counts as present.
  if (std::any_of(std::begin(refL), std::end(refL), [](float v) { return v != 0.0f; })) {
    os << " refL";
    put(refL, 9);
  }
  if (refAB[0] != 0.0f || refAB[1] != 0.0f) {
    os << " refAB";
    put(refAB, 2);
  }
  if (cdepth > 0.0f) {
    os << " cdepth";
    put(&cdepth, 1);
  }
  if (dmute > 0.0f) {
    os << " dmute";
    put(&dmute, 1);
  }
  return os.str();
}

bool PerceptualMatch::parse(const std::string& text, PerceptualMatch& out) noexcept {
  try {
    ProfileReader in(text);
    std::string word;
    if (!in.word(word)) return false;
    bool lattice;
    if (word == "mvpm1")
      lattice = false;
    else if (word == "mvpm2")
      lattice = true;
    else
      return false;

    PerceptualMatch m;
    float* fixed[27];
    int n = 0;
    for (float& v : m.srcL) fixed[n++] = &v;
    for (float& v : m.dstL) fixed[n++] = &v;
    for (float& v : m.shadowAB) fixed[n++] = &v;
    for (float& v : m.midAB) fixed[n++] = &v;
    for (float& v : m.highlightAB) fixed[n++] = &v;
    fixed[n++] = &m.shadowChroma;
    fixed[n++] = &m.midChroma;
    fixed[n++] = &m.highlightChroma;
    for (float* v : fixed) {
      if (!in.number(*v)) return false;
    }

    if (lattice) {
      int size = 0;
      if (!in.integer(size) || size != kLatticeNodes) return false;
      m.abLattice.resize(kLatticeFloats);
      for (float& v : m.abLattice) {
        if (!in.finiteNumber(v)) return false;
      }
    }

    // Keyed blocks, in any order; a repeated key overwrites. The first token that
    // is not a key ends the profile.
    auto block = [&in](float* v, int count) {
      for (int i = 0; i < count; ++i) {
        if (!in.finiteNumber(v[i])) return false;
      }
      return true;
    };
    while (in.word(word)) {
      bool ok;
      if (word == "refL")
        ok = block(m.refL, 9);
      else if (word == "refAB")
        ok = block(m.refAB, 2);
      else if (word == "cdepth")
        ok = block(&m.cdepth, 1);
      else if (word == "dmute")
        ok = block(&m.dmute, 1);
      else
        break;
      if (!ok) return false;
    }

    out = std::move(m);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace mv
