// libFuzzer target for the reference-still loader: the bytes are a file given as the
// reference image. Beyond "no crash, no leak, no hang" it checks the loader's contract:
//   - an accepted still gives an analysis image of 1..64 pixels a side, RGBA, with
//     R, G, B in 0..1 in steps of 1/255 and A exactly 1;
//   - a refused one gives the user-facing message and leaves the output as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "match/analysis_render.h"

namespace {

constexpr int kMaxSize = 64;

// The message around the decoder's reason, which must not be empty.
bool isReadError(const std::string& e) {
  const std::string head = "Could not read the reference image (";
  const std::string tail = "). Use JPEG, PNG, TGA, BMP or PSD.";
  return e.size() > head.size() + tail.size() && e.compare(0, head.size(), head) == 0 &&
         e.compare(e.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A recognisable image in the output, to see that a refusal leaves it alone.
  mv::AnalysisImage out;
  out.width = 3;
  out.height = 5;
  out.pixels.assign(3 * 5 * 4, 0.25f);
  const mv::AnalysisImage before = out;

  std::string error;
  const bool ok = mv::decodeAnalysisImage(data, size, mv::ColorConfig{}, out, error, kMaxSize);

  if (ok) {
    if (!error.empty()) std::abort();
    if (out.width < 1 || out.height < 1 || out.width > kMaxSize || out.height > kMaxSize) std::abort();
    if (out.pixels.size() != static_cast<std::size_t>(out.width) * out.height * 4) std::abort();
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      for (int c = 0; c < 3; ++c) {
        const float v = out.pixels[i + c];
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f) std::abort();
        const float code = v * 255.0f;
        if (std::fabs(code - std::round(code)) > 1e-3f) std::abort();
      }
      if (out.pixels[i + 3] != 1.0f) std::abort();
    }
  } else {
    if (!isReadError(error)) std::abort();
    if (out.width != before.width || out.height != before.height || out.pixels != before.pixels) std::abort();
  }
  return 0;
}
