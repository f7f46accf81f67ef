// The GPU path: one compute dispatch of the shared pipeline over a whole image.
#ifndef MV_METAL_KERNEL_H
#define MV_METAL_KERNEL_H

#include <mutex>
#include <string>

#define MV_EXPORT __attribute__((visibility("default")))

namespace mv {

// Runs the pipeline over width x height pixels whose lower-left pixel is
// (originX, originY) in frame pixel coordinates, on the host's command queue and
// buffers (packed RGBA float, row 0 at the bottom). The dispatch is committed, not
// waited for. Returns false with error set when it could not dispatch.
bool runMetalKernel(void* commandQueue, int width, int height, int originX, int originY, const float* params,
                    const void* src, void* dst, std::string& error);

}  // namespace mv

// The lock that guards the per-device pipeline cache and gMetalLastError.
extern std::mutex gMetalMutex;

// The same dispatch under the binary's exported C name, for callers outside the
// plug-in: false with the failure's text kept in gMetalLastError, the text of the
// last failure of any call (read it under gMetalMutex from inside the binary). The
// render action calls mv::runMetalKernel, which returns its own error.
extern "C" MV_EXPORT std::string gMetalLastError;
extern "C" MV_EXPORT bool RunMetalKernel(void* commandQueue, int width, int height, int originX, int originY,
                                         const float* params, const void* src, void* dst);

#endif
