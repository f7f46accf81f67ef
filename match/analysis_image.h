// A small display-referred picture for matching and for the on-screen reference view,
// and the producers that make one from a float buffer or a still image file.
#ifndef MV_ANALYSIS_IMAGE_H
#define MV_ANALYSIS_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/batch_render.h"

namespace mv {

// width x height pixels of R, G, B, A floats, top row first, left to right. R, G and
// B are display code values (sRGB-encoded, 0..1) in steps of 1/255; A is 1. An empty
// image has width and height 0 and no pixels.
struct AnalysisImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> pixels;
};

// The colour settings an analysis image is made under: the same fields, in the same
// order, as the first four of mv::Settings.
struct ColorConfig {
  int input = 1;  // mv::CameraInput
  bool cineGamut = true;
  bool outputRec709 = true;
  int view = 0;  // 0 manufacturer LUT, 1 MV SDR shoulder, 2 clip
};

// Box-filters packed float RGBA (rowStride floats between row starts) down to at most
// maxSize pixels on the long side (never enlarged), renders each average through the
// input decode and the final display stage, and quantises to 1/255. With flip, the
// buffer's last row is the picture's top row. Bad arguments give an empty image;
// non-finite channel values count as 0. display is the CPU path's display renderer
// (mv::cpuPaths; each gives the scalar kernel's values, so the image is the same
// whichever runs); null renders with the scalar kernel in place.
AnalysisImage makeAnalysisImage(const float* pixels, int width, int height, std::size_t rowStride, bool flip,
                                const ColorConfig& config, int maxSize, DisplayRenderer display = nullptr);

// Decodes a JPEG, PNG, TGA, BMP or PSD still (at most 80 million pixels, 32768 on a
// side) and makes its analysis image. On failure
// sets error to "Could not read the reference image (<reason>). Use JPEG, PNG, TGA, BMP
// or PSD.", leaves out untouched and returns false.
bool loadAnalysisImageFile(const std::string& path, const ColorConfig& config, AnalysisImage& out, std::string& error,
                           int maxSize, DisplayRenderer display = nullptr);

// The same for a still held in memory (the file's bytes).
bool decodeAnalysisImage(const unsigned char* data, std::size_t size, const ColorConfig& config, AnalysisImage& out,
                         std::string& error, int maxSize, DisplayRenderer display = nullptr);

// The reference still prepared (at most 1024 pixels on the long side) for the
// on-screen reference view, from a process-wide cache keyed by path, the file's
// modification time, input, gamut and view. Empty when the path is empty or the still
// cannot be used; error (may be null) then receives the cached reason.
std::shared_ptr<const AnalysisImage> referencePreview(const std::string& path, const ColorConfig& config,
                                                      std::string* error);

}  // namespace mv

#endif
