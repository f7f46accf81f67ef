#include "pipeline/builder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>

#include "pipeline/camera.h"
#include "core/large_buffer.h"
#include "core/mv_kernel.h"

namespace mv {
namespace {

const float kAP1To709[9] = {1.70505095f,    -0.621792138f,  -0.0832588747f, -0.130256414f, 1.14080477f,
                            -0.0105483187f, -0.0240033567f, -0.128968969f,  1.15297234f};
const float k709ToAP1[9] = {0.613097429f,  0.339523137f,  0.0473794527f, 0.0701937228f, 0.916353881f,
                            0.0134523986f, 0.0206155926f, 0.109569773f,  0.869814634f};

void putF(std::vector<float>& b, int slot, const float* v, int n) { std::copy(v, v + n, b.begin() + slot); }
void putMat(std::vector<float>& b, int slot, const Mat3& m) {
  for (int i = 0; i < 9; ++i) b[slot + i] = static_cast<float>(m[i]);
}
void putLog(std::vector<float>& b, int slot, const LogCurve& curve) {
  const std::array<float, 8> f = logCurveFloats(curve);
  putF(b, slot, f.data(), 8);
}
float flag(bool v) { return v ? 1.0f : 0.0f; }
// Exact comparison in which a NaN counts as different.
bool differs(float v, float neutral) { return !(v == neutral); }

// The nine palette colours as text, locale-independent: each with 9 significant
// digits (shortest general form) and a trailing space.
std::string paletteKey(const Settings& s) {
  std::string key;
  const float* groups[3] = {s.paletteShadows, s.paletteMids, s.paletteHighlights};
  char buf[32];
  for (const float* g : groups)
    for (int c = 0; c < 3; ++c) {
      const auto r = std::to_chars(buf, buf + sizeof buf, g[c], std::chars_format::general, 9);
      key.append(buf, r.ptr);
      key += ' ';
    }
  return key;
}

bool isGrey(const float* c) { return std::fabs(c[0] - c[1]) < 0.000001f && std::fabs(c[1] - c[2]) < 0.000001f; }

struct StockLookValues {
  float contrast, saturation, tint[3];
  bool mono;
};

// The print looks' values, in the order of Settings::stockLook 1..kStockLookCount.
constexpr StockLookValues kStockLookValues[kStockLookCount] = {
    {0.25f, 1.04f, {0.016f, 0.002f, -0.014f}, false},  // Warm Print
    {0.25f, 0.92f, {-0.014f, 0.008f, 0.012f}, false},  // Cool Print
    {0.25f, 0.0f, {0.016f, 0.002f, -0.014f}, true},    // Mono
    {0.65f, 1.04f, {0.016f, 0.002f, -0.014f}, false},  // 2383-inspired
    {0.4f, 0.92f, {-0.014f, 0.008f, 0.012f}, false},   // 3513-inspired
};

bool sameKey(const PerceptualMatch& a, const PerceptualMatch& b) { return a.sameBits(b); }
bool sameKey(const std::string& a, const std::string& b) { return a == b; }

// The process's sampled cubes of one kind, most recently used first, at most
// kSharedCubesPerKind of them. A cube here is never written (an owner that writes
// copies it first), so every owner of the same look reads one copy.
template <class Key>
class CubeShelf {
 public:
  using Floats = std::shared_ptr<std::vector<float>>;

  Floats find(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return findLocked(key);
  }

  // Keeps a freshly sampled cube, unless another build sampled the same look first:
  // then that one is kept and returned, so the process still holds one copy.
  Floats keep(Key key, Floats cube) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Floats earlier = findLocked(key)) return earlier;
    entries_.insert(entries_.begin(), {std::move(key), cube});
    if (entries_.size() > static_cast<std::size_t>(kSharedCubesPerKind)) entries_.pop_back();
    return cube;
  }

  void clear() {
    std::vector<std::pair<Key, Floats>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(entries_);
  }

 private:
  Floats findLocked(const Key& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (sameKey(it->first, key)) {
        std::rotate(entries_.begin(), it, it + 1);
        return entries_.front().second;
      }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<std::pair<Key, Floats>> entries_;
};

CubeShelf<PerceptualMatch>& matchShelf() {
  static CubeShelf<PerceptualMatch> shelf;
  return shelf;
}
CubeShelf<std::string>& paletteShelf() {
  static CubeShelf<std::string> shelf;
  return shelf;
}

// The process's cube for key, sampled (outside the shelf's lock, so builds of other
// looks do not wait) when the shelf has none.
template <class Key>
SharedCube sharedCube(CubeShelf<Key>& shelf, const Key& key, const PerceptualMatch& model) {
  if (auto found = shelf.find(key)) return SharedCube(std::move(found));
  auto cube = std::make_shared<std::vector<float>>();
  sampleCube(model, *cube);
  return SharedCube(shelf.keep(key, std::move(cube)));
}

}  // namespace

std::vector<float>& SharedCube::own() {
  if (!floats_)
    floats_ = std::make_shared<std::vector<float>>();
  else if (floats_.use_count() != 1)
    floats_ = std::make_shared<std::vector<float>>(*floats_);
  return *floats_;
}

void releaseSharedCubes() {
  matchShelf().clear();
  paletteShelf().clear();
}

void sampleCube(const PerceptualMatch& model, std::vector<float>& cube) {
  cube.resize(MV_CUBE_FLOATS);
  float* out = cube.data();
  for (int k = 0; k < MV_CUBE_N; ++k)
    for (int j = 0; j < MV_CUBE_N; ++j)
      for (int i = 0; i < MV_CUBE_N; ++i) {
        const std::array<float, 3> r = model.apply({i * 0.03125f, j * 0.03125f, k * 0.03125f});
        *out++ = r[0];
        *out++ = r[1];
        *out++ = r[2];
      }
}

void buildParams(const Settings& s, int width, int height, CubeCache& cache, std::vector<float>& block) {
  if (block.capacity() < MV_DATA_FLOATS) {
    // A new block (4.6 MB): taken untouched, so its first fill can use huge pages.
    std::vector<float>().swap(block);
    block.reserve(MV_DATA_FLOATS);
    adviseHugePages(block.data(), MV_DATA_FLOATS * sizeof(float));
  }
  block.assign(MV_DATA_FLOATS, 0.0f);
  std::vector<float>& b = block;

  // Input decode.
  b[MV_P_INPUT_MODE] = s.input > 1 ? 2.0f : (s.input == 1 ? 1.0f : 0.0f);
  putLog(b, MV_P_LOG, logCurveFor(s.input));
  putMat(b, MV_P_IN_MAT, inputMatrix(s.input, s.cineGamut));

  // The MV shoulder is for scene-referred (Log) inputs, unless the view is "clip".
  const bool tone = !(s.input < 2 || s.view == 2);
  b[MV_P_TONE] = flag(tone);
  b[MV_P_VIEW_TONE] = flag(tone);

  // The camera maker's view LUT, when chosen and available; otherwise the MV view.
  if (s.input > 1 && s.view == 0) {
    if (const ViewLUT* lut = viewLUTFor(s.input)) {
      putMat(b, MV_P_LUT_MAT, viewLUTMatrix(s.input, s.cineGamut));
      putLog(b, MV_P_LUT_LOG, viewLUTLogCurveFor(s.input));
      if (lut->threeD) {
        b[MV_P_VIEW_MODE] = 1.0f;
        putF(b, MV_VIEW_CUBE, lut->data.data(), MV_CUBE_FLOATS);
      } else {
        b[MV_P_VIEW_MODE] = 2.0f;
        b[MV_P_VIEW_1D_N] = static_cast<float>(lut->size);
        putF(b, MV_VIEW_1D, lut->data.data(), 3 * lut->size);
      }
    }
  }

  putF(b, MV_P_AP1_TO_709, kAP1To709, 9);
  putF(b, MV_P_709_TO_AP1, k709ToAP1, 9);

  // Reference match, sampled into a cube that is reused while the adjusted model is
  // unchanged bit for bit.
  if (s.hasMatch && s.matchStrength > 0 && s.match.srcL[8] - s.match.srcL[0] > 0.04f) {
    b[MV_P_MATCH_ON] = 1.0f;
    b[MV_P_MATCH_BLACK] = s.match.srcL[0];
    b[MV_P_MATCH_WHITE] = s.match.srcL[8];
    b[MV_P_MATCH_STRENGTH] = std::min(s.matchStrength, 1.0f);
    b[MV_P_SKIN] = flag(s.protectSkin);
    PerceptualMatch m = s.match.withLuminance(s.matchLuminance).withDepth(s.matchDepth);
    const bool hasDirection = !(m.refAB[0] == 0.0f && m.refAB[1] == 0.0f);
    m.cdepth = std::isfinite(s.matchColorDepth) && hasDirection ? std::clamp(s.matchColorDepth, 0.0f, 1.0f) : 0.0f;
    m = m.withRecover(s.matchRecover);
    if (!m.sameBits(cache.matchModel) || cache.matchCube.size() != size_t(MV_CUBE_FLOATS)) {
      cache.matchCube = sharedCube(matchShelf(), m, m);
      cache.matchKey = m.serialize();
      cache.matchModel = std::move(m);
    }
    putF(b, MV_MATCH_CUBE, cache.matchCube.data(), MV_CUBE_FLOATS);
  }

  // White balance.
  if (std::isfinite(s.temperature) && s.temperature != 6500.0f) {
    b[MV_P_KELVIN_ON] = 1.0f;
    putMat(b, MV_P_KELVIN_MAT, kelvinMatrix(s.temperature));
  }

  // Refine: the tint controls' neutral 0.5 becomes an offset of 0.
  bool refine = differs(s.exposure, 0) || differs(s.contrast, 0) || differs(s.saturation, 0) || differs(s.slope, 0);
  const float* tints[3] = {s.shadowTint, s.midTint, s.highlightTint};
  for (int t = 0; t < 3; ++t)
    for (int c = 0; c < 3; ++c) {
      b[MV_P_TINTS + t * 3 + c] = tints[t][c] - 0.5f;
      refine = refine || differs(tints[t][c], 0.5f);
    }
  b[MV_P_EXPOSURE] = s.exposure;
  b[MV_P_CONTRAST] = s.contrast;
  b[MV_P_SATURATION] = s.saturation;
  b[MV_P_SLOPE] = s.slope;
  b[MV_P_REFINE_ON] = flag(refine);

  b[MV_P_SHOULDER] = s.highlightRolloff;
  b[MV_P_TOE] = s.shadowKnee;

  // Grade: master and channel combined.
  bool grade = false;
  for (int c = 0; c < 4; ++c) {
    grade = grade || differs(s.lift[c], 0) || differs(s.gamma[c], 1) || differs(s.gain[c], 1);
    for (int k = 0; k < 5; ++k) grade = grade || differs(s.curves[c][k], k * 0.25f);
  }
  for (int v = 0; v < 6; ++v) grade = grade || differs(s.hue[v], 0) || differs(s.sat[v], 0);
  b[MV_P_GRADE_ON] = flag(grade);
  for (int c = 0; c < 3; ++c) {
    b[MV_P_LIFT + c] = s.lift[0] + s.lift[c + 1];
    b[MV_P_GAMMA + c] = s.gamma[0] * s.gamma[c + 1];
    b[MV_P_GAIN + c] = s.gain[0] * s.gain[c + 1];
  }
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 5; ++k) b[MV_P_CURVES + c * 5 + k] = s.curves[c][k];
  putF(b, MV_P_HUE, s.hue, 6);
  putF(b, MV_P_HSAT, s.sat, 6);

  // Palette, sampled into a cube keyed by its nine colours.
  const float paletteAmount = std::clamp(s.paletteAmount, 0.0f, 2.0f);
  if (s.paletteOn && paletteAmount > 0) {
    b[MV_P_PALETTE_ON] = 1.0f;
    b[MV_P_PALETTE_AMOUNT] = paletteAmount;
    b[MV_P_PALETTE_MONO] = flag(s.paletteMono);
    if (s.paletteMono && isGrey(s.paletteShadows) && isGrey(s.paletteMids) && isGrey(s.paletteHighlights)) {
      b[MV_P_PALETTE_NEUTRAL] = 1.0f;
    } else {
      std::string key = paletteKey(s);
      if (key != cache.paletteKey || cache.paletteCube.size() != size_t(MV_CUBE_FLOATS)) {
        float rgb[9];
        std::copy(s.paletteShadows, s.paletteShadows + 3, rgb);
        std::copy(s.paletteMids, s.paletteMids + 3, rgb + 3);
        std::copy(s.paletteHighlights, s.paletteHighlights + 3, rgb + 6);
        cache.paletteCube = sharedCube(paletteShelf(), key, PerceptualMatch::palette(rgb));
        cache.paletteKey = std::move(key);
      }
      putF(b, MV_PALETTE_CUBE, cache.paletteCube.data(), MV_CUBE_FLOATS);
    }
  }

  // Imported creative LUT.
  const ViewLUT* clut = s.creativeLUT.get();
  if (clut && clut->threeD && s.lutAmount > 0 && clut->size >= 2 && clut->size <= MV_CLUT_MAX_N &&
      clut->data.size() == size_t(clut->size) * clut->size * clut->size * 3) {
    b[MV_P_CLUT_ON] = 1.0f;
    b[MV_P_CLUT_N] = static_cast<float>(clut->size);
    b[MV_P_CLUT_709] = flag(s.lutRec709);
    b[MV_P_CLUT_AMOUNT] = std::min(s.lutAmount, 1.0f);
    putF(b, MV_CLUT, clut->data.data(), static_cast<int>(clut->data.size()));
  }

  // Print look.
  if (s.stockLook >= 1 && s.stockLook <= kStockLookCount && s.stockLookAmount > 0) {
    const StockLookValues& v = kStockLookValues[s.stockLook - 1];
    b[MV_P_STOCK_ON] = 1.0f;
    b[MV_P_STOCK_AMOUNT] = std::min(s.stockLookAmount, 1.0f);
    b[MV_P_STOCK_CONTRAST] = v.contrast;
    b[MV_P_STOCK_SAT] = v.saturation;
    putF(b, MV_P_STOCK_TINT, v.tint, 3);
    b[MV_P_STOCK_MONO] = flag(v.mono);
  }

  // Texture: the values are written whether or not the stage runs.
  b[MV_P_TEX_ON] = flag(s.grainAmount > 0 || s.halation > 0 || s.bloom > 0 || s.gateAspect > 0);
  b[MV_P_TEX_AMOUNT] = s.grainAmount;
  b[MV_P_TEX_SIZE] = s.grainSize;
  b[MV_P_TEX_HALATION] = s.halation;
  b[MV_P_TEX_THRESHOLD] = s.halationThreshold;
  b[MV_P_TEX_BLOOM] = s.bloom;
  b[MV_P_TEX_SATURATION] = s.grainSaturation;
  b[MV_P_TEX_ASPECT] = s.gateAspect;
  b[MV_P_TEX_GLOW] = s.gateGlow;
  b[MV_P_TEX_OPACITY] = s.gateOpacity;
  b[MV_P_TEX_RADIUS] = s.gateRadius;
  b[MV_P_TEX_TANGENT] = s.gateTangent;
  b[MV_P_TEX_BLUR] = s.gateBlur;
  b[MV_P_TEX_OVER_GATE] = flag(s.grainOverGate);
  b[MV_P_TEX_SEED] = static_cast<float>(static_cast<unsigned>(s.grainSeed) & 0xFFFFFFu);

  b[MV_P_FRAME_W] = width < 2 ? 1.0f : static_cast<float>(width);
  b[MV_P_FRAME_H] = height < 2 ? 1.0f : static_cast<float>(height);
  b[MV_P_OUT_709] = flag(s.outputRec709);
  b[MV_P_TOTAL_FLOATS] = static_cast<float>(MV_DATA_FLOATS);

  // The reference preview's RGB after the fixed block, when its size and pixels agree.
  const AnalysisImage* ref = s.referencePreview.get();
  if (s.referenceView != 0 && ref && ref->width > 0 && ref->height > 0 &&
      ref->pixels.size() == size_t(ref->width) * size_t(ref->height) * 4) {
    const size_t count = size_t(ref->width) * size_t(ref->height);
    b.resize(MV_DATA_FLOATS + count * 3);
    float* out = b.data() + MV_REF_DATA;
    for (size_t i = 0; i < count; ++i) {
      out[i * 3] = ref->pixels[i * 4];
      out[i * 3 + 1] = ref->pixels[i * 4 + 1];
      out[i * 3 + 2] = ref->pixels[i * 4 + 2];
    }
    b[MV_P_TOTAL_FLOATS] = static_cast<float>(b.size());
    b[MV_P_REF_MODE] = static_cast<float>(s.referenceView);
    b[MV_P_REF_W] = static_cast<float>(ref->width);
    b[MV_P_REF_H] = static_cast<float>(ref->height);
    b[MV_P_REF_WIPE] = std::clamp(s.referenceWipe, 0.0f, 1.0f);
  }
}

}  // namespace mv
