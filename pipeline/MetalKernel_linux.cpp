// Linux stand-in for the Metal dispatch. These machines have no Metal, so the
// calls into the framework are replaced by their CPU equivalents while the path's
// own logic stays the same: the source is assembled and "compiled" once per
// device (a failed compile is not remembered), the parameter buffer takes the
// block's stated length, and the dispatch runs mv_processPixel over the same grid
// the GPU would run. The device of a queue is the queue object itself here; a
// null queue has no device and fails to compile.
#include <vector>

#include "pipeline/gpu_dispatch.h"
#include "pipeline/metal_kernel.h"
#include "core/mv_kernel.h"

namespace {
// Device -> compiled pipeline (here: the source it was compiled from).
mv::GpuProgramCache<const void*, std::string>& pipelines() {
  static mv::GpuProgramCache<const void*, std::string> cache;
  return cache;
}
// The execution width of the stand-in's pipelines.
constexpr int kExecutionWidth = 32;
}  // namespace

bool mv::runMetalKernel(void* commandQueue, int width, int height, int originX, int originY, const float* params,
                        const void* src, void* dst, std::string& error) {
  const void* device = commandQueue;
  {
    std::lock_guard<std::mutex> lock(gMetalMutex);
    std::string pipeline;
    const bool ok = pipelines().get(device, pipeline, error, [&](std::string& built, std::string& why) {
      if (!device) {
        why = mv::metalCompileError(nullptr);
        return false;
      }
      built = mv::assembleMetalSource();
      return true;
    });
    if (!ok) return false;
  }
  if (!params || !src || !dst) {
    error = mv::kMetalParamBufferFailed;
    return false;
  }
  std::vector<float> buffer(params, params + mv::gpuParamFloats(params));

  const mv::GpuGrid grid = mv::gpuGrid(width, height, kExecutionWidth);
  const float* s = static_cast<const float*>(src);
  float* d = static_cast<float*>(dst);
  for (int gy = 0; gy < grid.groupsY; ++gy)
    for (int gx = 0; gx < grid.groupsX; ++gx)
      for (int t = 0; t < grid.threadsPerGroup; ++t) {
        const int x = gx * grid.threadsPerGroup + t;
        if (x < width) mv_processPixel(buffer.data(), x, gy, width, height, originX, originY, s, d);
      }
  return true;
}
