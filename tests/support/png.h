// Writes small 8-bit RGBA PNG fixtures for tests.
#ifndef MV_TESTS_PNG_H
#define MV_TESTS_PNG_H

#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// rgba holds width x height x 4 bytes, top row first. True on success.
inline bool writeTestPNG(const std::string& path, int width, int height, const std::vector<unsigned char>& rgba) {
  return stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4) != 0;
}

// A width x height PNG of one colour.
inline bool writeSolidPNG(const std::string& path, int width, int height, unsigned char r, unsigned char g,
                          unsigned char b) {
  std::vector<unsigned char> px(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  return writeTestPNG(path, width, height, px);
}

#endif
