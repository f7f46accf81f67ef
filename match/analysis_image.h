// A small display-referred picture for matching and for the on-screen reference view.
#ifndef MV_ANALYSIS_IMAGE_H
#define MV_ANALYSIS_IMAGE_H

#include <cstdint>
#include <vector>

namespace mv {

// width x height pixels of R, G, B, A floats, top row first, left to right. R, G and
// B are display code values (sRGB-encoded, 0..1); A is 1. An empty image has width
// and height 0 and no pixels.
struct AnalysisImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<float> pixels;
};

}  // namespace mv

#endif
