// Decoding of reference stills (JPEG, PNG, TGA, BMP, PSD) to 8-bit RGBA, with a cap on
// the size a file may declare and on the size its length can hold, so a small file
// claiming a huge picture is refused before any pixel memory is allocated.
#ifndef MV_STILL_DECODER_H
#define MV_STILL_DECODER_H

#include <cstddef>
#include <memory>
#include <string>

namespace mv {

// Largest width or height, and largest pixel count, a still may declare (80 million
// pixels is a 12K frame; its 8-bit RGBA decode takes 320 MB).
constexpr int kMaxStillSide = 32768;
constexpr long long kMaxStillPixels = 80LL * 1000 * 1000;

struct StillFree {
  void operator()(unsigned char* p) const;
};

// width x height RGBA pixels, 8 bits a channel, top row first; null pixels on failure.
struct DecodedStill {
  int width = 0;
  int height = 0;
  std::unique_ptr<unsigned char, StillFree> pixels;
};

// On failure the result has no pixels and reason holds the decoder's reason (may be
// empty when it gives none).
DecodedStill decodeStillFile(const std::string& path, std::string& reason);
DecodedStill decodeStillMemory(const unsigned char* data, std::size_t size, std::string& reason);

}  // namespace mv

#endif
