// Float RGBA images in OFX pixel coordinates, and reading and writing stills.
#include "runner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// stb is compiled into this file only, with internal linkage, so it cannot clash with
// another copy linked into the same program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace mvrun {

namespace {
// Sixteen bytes: four floats of four bytes each. Rows are measured in this unit here and in
// pixel().
constexpr int kPixelBytes = 4 * static_cast<int>(sizeof(float));
}

// An inverted or empty rectangle counts as size 0. A rowBytes of 0 asks for tightly packed rows,
// so 4 pixels give 64. A negative value stores the rows top first.
Image::Image(OfxRectI bounds, int rowBytes) : bounds_(bounds) {
  const int w = std::max(0, bounds.x2 - bounds.x1);
  const int h = std::max(0, bounds.y2 - bounds.y1);
  if (rowBytes == 0) rowBytes = w * kPixelBytes;
  const int stride = std::abs(rowBytes);
  // Storage is a vector of floats, so a stride that is not a multiple of 4 could not be turned
  // into a whole count of floats per row.
  if (stride < w * kPixelBytes || stride % static_cast<int>(sizeof(float)) != 0)
    throw Error("row bytes " + std::to_string(rowBytes) + " do not fit " + std::to_string(w) +
                    " float RGBA pixels (a multiple of 4 bytes, at least 16 x width)",
                kOfxStatErrValue);
  // The sign is kept because pixel() multiplies by it. With 4 x 3 pixels and rowBytes -64, the
  // stride is 64, storage holds 16 x 3 = 48 floats, and the origin lies at byte 128.
  rowBytes_ = rowBytes;
  storage_.assign(static_cast<size_t>(stride / static_cast<int>(sizeof(float))) * static_cast<size_t>(h), 0.0f);
  // With negative row bytes the bottom row (y1) is the last one in memory.
  originOffset_ = rowBytes < 0 && h > 0 ? static_cast<std::ptrdiff_t>(h - 1) * stride : 0;
}

// Borrows the caller's memory, which must outlive the image. The data pointer must address row y1,
// even with negative row bytes, and rowBytes is stored as given, without the constructor's default
// or checks.
Image Image::wrap(void* data, OfxRectI bounds, int rowBytes) {
  Image img;
  img.bounds_ = bounds;
  img.rowBytes_ = rowBytes;
  img.external_ = data;
  return img;
}

void* Image::data() const {
  if (external_) return external_;
  if (storage_.empty()) return nullptr;
  return const_cast<char*>(reinterpret_cast<const char*>(storage_.data())) + originOffset_;
}

// Returns null outside the bounds, where x2 and y2 are exclusive. For bounds 10,20 to 14,23 and
// rowBytes -64, pixel(11, 21) is at byte 128 - 64 + 16 = 80 of the storage.
float* Image::pixel(int x, int y) {
  if (x < bounds_.x1 || x >= bounds_.x2 || y < bounds_.y1 || y >= bounds_.y2) return nullptr;
  char* base = static_cast<char*>(data());
  return reinterpret_cast<float*>(base + static_cast<std::ptrdiff_t>(y - bounds_.y1) * rowBytes_ +
                                  static_cast<std::ptrdiff_t>(x - bounds_.x1) * kPixelBytes);
}
const float* Image::pixel(int x, int y) const { return const_cast<Image*>(this)->pixel(x, y); }

void Image::fill(float r, float g, float b, float a) {
  for (int y = bounds_.y1; y < bounds_.y2; ++y)
    for (int x = bounds_.x1; x < bounds_.x2; ++x) {
      float* p = pixel(x, y);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = a;
    }
}

Image loadImage(const std::string& path) {
  int w = 0, h = 0, n = 0;
  // The final 4 makes stb deliver RGBA whatever the file holds, so the copy below can count on
  // four bytes per pixel.
  unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &n, 4);
  if (!pixels) {
    const char* why = stbi_failure_reason();
    throw Error("cannot read the image " + path + " (" + (why ? why : "unknown reason") + ")", kOfxStatErrFormat);
  }
  Image img(OfxRectI{0, 0, w, h});
  for (int row = 0; row < h; ++row) {
    float* dst = img.pixel(0, h - 1 - row);  // the file's top row is the highest y
    const unsigned char* src = pixels + static_cast<size_t>(row) * static_cast<size_t>(w) * 4;
    for (int i = 0; i < w * 4; ++i) dst[i] = src[i] / 255.0f;
  }
  stbi_image_free(pixels);
  return img;
}

void writePNG(const std::string& path, const Image& image) {
  const int w = image.width(), h = image.height();
  if (w <= 0 || h <= 0) throw Error("cannot write an empty image to " + path, kOfxStatErrValue);
  std::vector<unsigned char> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  const OfxRectI b = image.bounds();
  for (int row = 0; row < h; ++row) {
    const float* src = image.pixel(b.x1, b.y2 - 1 - row);
    unsigned char* dst = out.data() + static_cast<size_t>(row) * static_cast<size_t>(w) * 4;
    for (int i = 0; i < w * 4; ++i) {
      float v = src[i];
      // The test is negated because a comparison with NaN is false; a plain v <= 0 would let NaN
      // through to lround.
      if (!(v > 0.0f)) v = 0.0f;  // NaN and negatives
      if (v > 1.0f) v = 1.0f;
      // Rounding to nearest lets a byte survive loading and writing: 128 / 255 times 255 comes
      // back as 128, where truncation could give 127.
      dst[i] = static_cast<unsigned char>(std::lround(v * 255.0f));
    }
  }
  if (!stbi_write_png(path.c_str(), w, h, 4, out.data(), w * 4))
    throw Error("cannot write the PNG file " + path, kOfxStatErrFormat);
}

}  // namespace mvrun
