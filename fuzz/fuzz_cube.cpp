// libFuzzer target for the .cube reader. The first byte chooses the kind of
// read (view or import) and how the text is cut into pieces; the rest is the
// file's text. The whole text and the same text in pieces must give the same
// result, and every result must be a consistent one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cube.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool forView = data[0] & 1;
  const std::size_t piece = (data[0] >> 1) + 1u;  // 1..128 bytes
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = "fuzz.cube";

  mv::ViewLUT whole;
  std::string wholeError;
  const bool ok = mv::parseCubeText(text, path, whole, wholeError, forView);

  mv::ViewLUT cut;
  std::string cutError;
  const bool cutOk = mv::detail::parseCubePieces(text, piece, path, cut, cutError, forView);
  if (cutOk != ok || cutError != wholeError || cut.data != whole.data) __builtin_trap();

  if (ok) {
    if (!wholeError.empty() || whole.size < 2) __builtin_trap();
    if (whole.threeD) {
      if (whole.size > 65 || (forView && whole.size != 33)) __builtin_trap();
      if (whole.data.size() != std::size_t(whole.size) * whole.size * whole.size * 3) __builtin_trap();
    } else {
      if (!forView || whole.size > 4096) __builtin_trap();
      if (whole.data.size() != std::size_t(whole.size) * 3) __builtin_trap();
    }
    for (float v : whole.data)
      if (!std::isfinite(v)) __builtin_trap();
  } else if (wholeError.empty()) {
    __builtin_trap();
  }
  return 0;
}
