// The GPU path: one compute dispatch of the shared pipeline over a whole image.
#ifndef MV_METAL_KERNEL_H
#define MV_METAL_KERNEL_H

#include <mutex>
#include <string>

#define MV_EXPORT __attribute__((visibility("default")))

// The text of the last Metal failure, and the lock that guards it and the
// per-device pipeline cache.
extern "C" MV_EXPORT std::string gMetalLastError;
extern std::mutex gMetalMutex;

// Runs the pipeline over width x height pixels whose lower-left pixel is
// (originX, originY) in frame pixel coordinates, on the host's command queue and
// buffers (packed RGBA float, row 0 at the bottom). Returns false with
// gMetalLastError set when it could not dispatch.
extern "C" MV_EXPORT bool RunMetalKernel(void* commandQueue, int width, int height, int originX, int originY,
                                         const float* params, const void* src, void* dst);

#endif
