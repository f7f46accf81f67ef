// A small display-referred picture for matching and for the on-screen reference view,
// and the colour settings it is made under. match/analysis_render.h makes them.
#ifndef MV_CORE_ANALYSIS_IMAGE_H
#define MV_CORE_ANALYSIS_IMAGE_H

#include <cstdint>
#include <vector>

#include "core/large_buffer.h"

namespace mv {

// width x height pixels of R, G, B, A floats, top row first, left to right. R, G and
// B are display code values (sRGB-encoded, 0..1) in steps of 1/255; A is 1. An empty
// image has width and height 0 and no pixels.
struct AnalysisImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float, LargeBufferAllocator<float>> pixels;
};

// The colour settings an analysis image is made under; mv::Settings begins with them.
struct ColorConfig {
  int input = 1;  // mv::CameraInput
  bool cineGamut = true;
  bool outputRec709 = true;
  int view = 0;  // 0 manufacturer LUT, 1 MV SDR shoulder, 2 clip
};

}  // namespace mv

#endif
