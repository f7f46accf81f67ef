// The producers of analysis images: from a float buffer, from a still image file or
// its bytes, and the cached reference preview. Each renders through the input decode
// and the final display stage of the pixel pipeline.
#ifndef MV_MATCH_ANALYSIS_RENDER_H
#define MV_MATCH_ANALYSIS_RENDER_H

#include <cstddef>
#include <memory>
#include <string>

#include "core/analysis_image.h"
#include "pipeline/batch_render.h"

namespace mv {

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
