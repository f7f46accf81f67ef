/*
 * Decodes a still picture from a file path or a memory buffer into 8-bit RGBA pixels through
 * stb_image. Both entry points read the header first, check the declared size against the caps,
 * and only then decode. A failure returns a still without pixels and puts the cause in reason.
 */
#include "match/still_decoder.h"

#include <climits>
#include <cstdio>

// stb_image is compiled here only, with internal linkage, and only with the decoders
// of the formats a reference may be in.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_TGA
#define STBI_ONLY_BMP
#define STBI_ONLY_PSD
#define STBI_MAX_DIMENSIONS (1 << 15)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

static_assert(STBI_MAX_DIMENSIONS == mv::kMaxStillSide, "stb_image's own limit is the decoder's");

namespace mv {
namespace {

// stb_image's reason can be null, and building a std::string from a null pointer is undefined, so
// null becomes an empty string.
std::string failureReason() {
  const char* why = stbi_failure_reason();
  return why ? why : "";
}

// Refuses a declared size above the caps; the header has been read, no pixels yet.
bool sizeAllowed(int w, int h, std::string& reason) {
  if (w < 1 || h < 1) {
    reason = "the image is empty";
    return false;
  }
  // The side tests run first, so the product is at most 32768 x 32768 = 1073741824 when it meets
  // the pixel cap.
  if (w > kMaxStillSide || h > kMaxStillSide || static_cast<long long>(w) * h > kMaxStillPixels) {
    reason = "the image is too large: " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
    return false;
  }
  return true;
}

// Takes ownership of pixels; null means the decode failed.
DecodedStill finish(unsigned char* pixels, int w, int h, std::string& reason) {
  DecodedStill still;
  if (!pixels) {
    reason = failureReason();
    return still;
  }
  still.pixels.reset(pixels);
  still.width = w;
  still.height = h;
  return still;
}

}  // namespace

// The buffer comes from stb_image's allocator, so it goes back through stb_image's own free.
void StillFree::operator()(unsigned char* p) const { stbi_image_free(p); }

DecodedStill decodeStillFile(const std::string& path, std::string& reason) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    reason = "can't fopen";
    return {};
  }
  int w = 0, h = 0, n = 0;
  DecodedStill still;
  if (!stbi_info_from_file(f, &w, &h, &n)) {
    reason = failureReason();
  } else if (sizeAllowed(w, h, reason)) {
    // The info call put the file position back, so decoding starts at the header again. The 4
    // forces RGBA output, while n still receives the file's own channel count.
    unsigned char* pixels = stbi_load_from_file(f, &w, &h, &n, 4);
    still = finish(pixels, w, h, reason);
  }
  std::fclose(f);
  return still;
}

DecodedStill decodeStillMemory(const unsigned char* data, std::size_t size, std::string& reason) {
  // stb_image takes the length as an int, so a larger size is refused before the cast below could
  // change it.
  if (!data || size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
    reason = size == 0 ? "the file is empty" : "the file is too large";
    return {};
  }
  const int len = static_cast<int>(size);
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &n)) {
    reason = failureReason();
    return {};
  }
  if (!sizeAllowed(w, h, reason)) return {};
  unsigned char* pixels = stbi_load_from_memory(data, len, &w, &h, &n, 4);
  return finish(pixels, w, h, reason);
}

}  // namespace mv
