#include "match/analysis_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <array>
#include <map>
#include <type_traits>
#include <mutex>
#include <utility>

#include "core/still_decoder.h"
#include "pipeline/builder.h"
#include "core/mv_kernel.h"

namespace mv {
namespace {

// k / 255 as a float, for every 8-bit code k: the value an 8-bit channel stands for,
// looked up rather than divided.
struct Codes {
  float value[256];
  Codes() {
    for (int k = 0; k < 256; ++k) value[k] = static_cast<float>(k) / 255.0f;
  }
};
const Codes kCodes;

float channelValue(float v) { return std::isfinite(v) ? v : 0.0f; }
// An 8-bit still's channel, as the float v / 255 it stands for.
float channelValue(unsigned char v) { return kCodes.value[v]; }

// Each pixel's R, G and B clamped to 0..1 (NaN to 0) and rounded to the nearest step
// of 1/255, halves away from zero (as std::round; x - trunc(x) is exact here), four
// channels at once; alpha set to 1.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
void quantisePixels(const float* shown, float* out, int count) {
  const F4 zero = {0, 0, 0, 0}, one = {1, 1, 1, 1}, half = {0.5f, 0.5f, 0.5f, 0.5f};
  const F4 steps = {255, 255, 255, 255};
  for (int i = 0; i < count; ++i) {
    F4 v;
    std::memcpy(&v, shown + 4 * i, sizeof v);
    v = reinterpret_cast<F4>(reinterpret_cast<I4>(v) & (v >= zero));  // NaN and below 0 to 0
    const I4 over = v > one;
    v = reinterpret_cast<F4>((reinterpret_cast<I4>(v) & ~over) | (reinterpret_cast<I4>(one) & over));
    const F4 x = v * steps;
    I4 k = __builtin_convertvector(x, I4);
    k -= (x - __builtin_convertvector(k, F4)) >= half;  // a true comparison is -1
    F4 q = __builtin_convertvector(k, F4) / steps;
    q[3] = 1.0f;
    std::memcpy(out + 4 * i, &q, sizeof q);
  }
}

// The parameter block of an analysis render: default settings under the config, sRGB
// output. Only its decode and final display areas are read, and those depend on the
// config alone (the view LUTs behind them are cached for the life of the process), so
// one block per config is built once and shared.
std::shared_ptr<const std::vector<float>> analysisBlock(const ColorConfig& config) {
  static std::mutex mutex;
  static std::map<std::array<int, 3>, std::shared_ptr<const std::vector<float>>> blocks;
  const std::array<int, 3> key{config.input, config.cineGamut ? 1 : 0, config.view};
  std::lock_guard<std::mutex> lock(mutex);
  auto& block = blocks[key];
  if (!block) {
    Settings settings;
    settings.input = config.input;
    settings.cineGamut = config.cineGamut;
    settings.outputRec709 = false;
    settings.view = config.view;
    CubeCache cache;
    auto built = std::make_shared<std::vector<float>>();
    buildParams(settings, 1, 1, cache, *built);
    block = std::move(built);
  }
  return block;
}

// The box filter and render of makeAnalysisImage over float or 8-bit RGBA, so a
// decoded still is averaged straight from its 8-bit pixels without a float copy.
template <class T>
AnalysisImage boxRender(const T* pixels, int width, int height, std::size_t rowStride, bool flip,
                        const ColorConfig& config, int maxSize, DisplayRenderer display) {
  AnalysisImage out;
  if (width < 1 || height < 1 || pixels == nullptr) return out;
  const double s = std::min(static_cast<double>(maxSize) / std::max(width, height), 1.0);
  const int outW = std::max(1, static_cast<int>(std::lround(s * width)));
  const int outH = std::max(1, static_cast<int>(std::lround(s * height)));

  const std::shared_ptr<const std::vector<float>> block = analysisBlock(config);
  const float* P = block->data();
  // A one-pixel box of an 8-bit still averages to one of 256 values: their decode is
  // looked up rather than computed again.
  constexpr bool eightBit = std::is_same<T, unsigned char>::value;
  float decoded[256];
  if constexpr (eightBit)
    for (int v = 0; v < 256; ++v) decoded[v] = mv_decodeChannel(P, channelValue(static_cast<unsigned char>(v)));

  out.width = outW;
  out.height = outH;
  out.pixels.resize(static_cast<std::size_t>(outW) * outH * 4);
  std::vector<int> x0(outW), x1(outW);
  for (int x = 0; x < outW; ++x) {
    x0[x] = static_cast<int>(static_cast<double>(x) * width / outW);
    x1[x] = std::min(std::max(static_cast<int>(static_cast<double>(x + 1) * width / outW), x0[x] + 1), width);
  }
  const auto rowOf = [&](int r) { return pixels + static_cast<std::size_t>(flip ? height - 1 - r : r) * rowStride; };
  // The average of one box, as the float the decode takes.
  auto boxAverage = [&](int bx0, int bx1, int by0, int by1, float* avg) {
    double sum[3] = {0, 0, 0};
    for (int r = by0; r < by1; ++r)
      for (int c = bx0; c < bx1; ++c) {
        const T* px = rowOf(r) + static_cast<std::size_t>(c) * 4;
        sum[0] += channelValue(px[0]);
        sum[1] += channelValue(px[1]);
        sum[2] += channelValue(px[2]);
      }
    const double count = static_cast<double>(by1 - by0) * (bx1 - bx0);
    for (int k = 0; k < 3; ++k) avg[k] = static_cast<float>(sum[k] / count);
  };
  // The scene-linear colour of one box: its average, decoded.
  auto boxScene = [&](int bx0, int bx1, int by0, int by1) {
    if constexpr (eightBit) {
      if (bx1 - bx0 == 1 && by1 - by0 == 1) {
        const T* px = rowOf(by0) + static_cast<std::size_t>(bx0) * 4;
        return mv_mat(P + MV_P_IN_MAT, mv_v3(decoded[px[0]], decoded[px[1]], decoded[px[2]]));
      }
    }
    float avg[3];
    boxAverage(bx0, bx1, by0, by1, avg);
    return mv_decode(P, mv_v3(avg[0], avg[1], avg[2]));
  };
  std::vector<float> row(display ? static_cast<std::size_t>(outW) * 4 : 0);
  for (int y = 0; y < outH; ++y) {
    const int y0 = static_cast<int>(static_cast<double>(y) * height / outH);
    const int y1 = std::min(std::max(static_cast<int>(static_cast<double>(y + 1) * height / outH), y0 + 1), height);
    if (display) {
      // The row's box averages, decoded and displayed together on the CPU path.
      for (int x = 0; x < outW; ++x) boxAverage(x0[x], x1[x], y0, y1, &row[static_cast<std::size_t>(x) * 4]);
      display(P, row.data(), row.data(), outW);
      quantisePixels(row.data(), out.pixels.data() + static_cast<std::size_t>(y) * outW * 4, outW);
      continue;
    }
    for (int x = 0; x < outW; ++x) {
      const MVV3 scene = boxScene(x0[x], x1[x], y0, y1);
      const MVV3 shown = mv_finalDisplay(P, scene);
      const float pixel[4] = {shown.x, shown.y, shown.z, 1.0f};
      quantisePixels(pixel, out.pixels.data() + (static_cast<std::size_t>(y) * outW + x) * 4, 1);
    }
  }
  return out;
}

std::string readError(const std::string& reason) {
  return "Could not read the reference image (" + (reason.empty() ? std::string("unknown") : reason) +
         "). Use JPEG, PNG, TGA, BMP or PSD.";
}

bool fromStill(const DecodedStill& still, const std::string& reason, const ColorConfig& config, AnalysisImage& out,
               std::string& error, int maxSize, DisplayRenderer display) {
  if (!still.pixels) {
    error = readError(reason);
    return false;
  }
  out = boxRender(still.pixels.get(), still.width, still.height, static_cast<std::size_t>(still.width) * 4, false,
                  config, maxSize, display);
  return true;
}

}  // namespace

AnalysisImage makeAnalysisImage(const float* pixels, int width, int height, std::size_t rowStride, bool flip,
                                const ColorConfig& config, int maxSize, DisplayRenderer display) {
  return boxRender(pixels, width, height, rowStride, flip, config, maxSize, display);
}

bool loadAnalysisImageFile(const std::string& path, const ColorConfig& config, AnalysisImage& out, std::string& error,
                           int maxSize, DisplayRenderer display) {
  std::string reason;
  const DecodedStill still = decodeStillFile(path, reason);
  return fromStill(still, reason, config, out, error, maxSize, display);
}

bool decodeAnalysisImage(const unsigned char* data, std::size_t size, const ColorConfig& config, AnalysisImage& out,
                         std::string& error, int maxSize, DisplayRenderer display) {
  std::string reason;
  const DecodedStill still = decodeStillMemory(data, size, reason);
  return fromStill(still, reason, config, out, error, maxSize, display);
}

std::shared_ptr<const AnalysisImage> referencePreview(const std::string& path, const ColorConfig& config,
                                                      std::string* error) {
  if (path.empty()) return nullptr;
  using Entry = std::pair<std::shared_ptr<const AnalysisImage>, std::string>;
  static std::mutex mutex;
  static std::map<std::string, Entry> cache;
  std::lock_guard<std::mutex> lock(mutex);

  // The modification time in nanoseconds, so a file saved again within the same
  // second is still read again.
  struct stat st;
  const bool found = ::stat(path.c_str(), &st) == 0;
  const long long mtime = found ? static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec : -1;
  const std::string key = path + "|" + std::to_string(mtime) + "|" + std::to_string(config.input) +
                          (config.cineGamut ? "1" : "0") + std::to_string(config.view);

  auto it = cache.find(key);
  if (it == cache.end()) {
    if (cache.size() > 8) cache.clear();
    Entry entry;
    if (!found) {
      entry.second = "reference image not found: " + path;
    } else {
      auto image = std::make_shared<AnalysisImage>();
      if (loadAnalysisImageFile(path, config, *image, entry.second, 1024)) entry.first = std::move(image);
    }
    it = cache.emplace(key, std::move(entry)).first;
  }
  if (!it->second.first && error) *error = it->second.second;
  return it->second.first;
}

}  // namespace mv
