// Float RGBA images in OFX pixel coordinates.
#include "runner/host/runner.h"

#include <algorithm>
#include <cstdlib>

namespace mvrun {

namespace {
constexpr int kPixelBytes = 4 * static_cast<int>(sizeof(float));
}

// Row bytes of 0 mean tightly packed rows, so a width of 3 gives 48. For that width -64 is
// accepted as padded rows stored top down, while 50 is refused because it is not a multiple of 4.
// Inverted bounds count as empty, and the pixels start at zero.
Image::Image(OfxRectI bounds, int rowBytes) : bounds_(bounds) {
  const int w = std::max(0, bounds.x2 - bounds.x1);
  const int h = std::max(0, bounds.y2 - bounds.y1);
  if (rowBytes == 0) rowBytes = w * kPixelBytes;
  const int stride = std::abs(rowBytes);
  if (stride < w * kPixelBytes || stride % static_cast<int>(sizeof(float)) != 0)
    throw Error("row bytes " + std::to_string(rowBytes) + " do not fit " + std::to_string(w) +
                    " float RGBA pixels (a multiple of 4 bytes, at least 16 x width)",
                kOfxStatErrValue);
  rowBytes_ = rowBytes;
  storage_.assign(static_cast<size_t>(stride / static_cast<int>(sizeof(float))) * static_cast<size_t>(h), 0.0f);
  // With negative row bytes the bottom row (y1) is the last one in memory.
  originOffset_ = rowBytes < 0 && h > 0 ? static_cast<std::ptrdiff_t>(h - 1) * stride : 0;
}

// Nothing is copied or checked. The memory must outlive the image, and data must point at row y1,
// even with negative row bytes.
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

// Bounds are half open, so x2 and y2 are already outside and give null. With 64 row bytes, the
// pixel two right and one up from the corner is at byte 64 + 32 = 96.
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

}  // namespace mvrun
