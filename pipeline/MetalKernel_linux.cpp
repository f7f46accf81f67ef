// Linux stand-in for the Metal dispatch. These machines have no Metal, so the
// calls into the framework are replaced by their CPU equivalents while the path's
// own logic stays the same: the source is assembled and "compiled" once per
// device (a failed compile is not remembered), the parameter buffer takes the
// block's stated length, and the dispatch runs mv_processPixel over the same grid
// the GPU would run. The device of a queue is the queue object itself here; a
// null queue has no device and fails to compile.
#include <unordered_map>
#include <vector>

#include "pipeline/kernel_source.h"
#include "pipeline/metal_kernel.h"
#include "pipeline/mv_kernel.h"

std::string gMetalLastError;
std::mutex gMetalMutex;

namespace {
// Device -> compiled pipeline (here: the source it was compiled from).
std::unordered_map<const void*, std::string>& pipelines() {
  static std::unordered_map<const void*, std::string> map;
  return map;
}
}  // namespace

std::string assembleMetalSource() {
  std::string s = "#include <metal_stdlib>\nusing namespace metal;\n";
  s.append(kMVKernelSource, kMVKernelSourceLength);
  s +=
      "\nkernel void MVWorkspaceKernel(constant int4& dims [[buffer(0)]],\n"
      "                              device const float* params [[buffer(1)]],\n"
      "                              device const float* src [[buffer(2)]],\n"
      "                              device float* dst [[buffer(3)]],\n"
      "                              uint2 id [[thread_position_in_grid]])\n"
      "{\n"
      "  if ((int)id.x < dims.x && (int)id.y < dims.y)\n"
      "    mv_processPixel(params, (int)id.x, (int)id.y, dims.x, dims.y, dims.z, dims.w, src, dst);\n"
      "}\n";
  return s;
}

extern "C" bool RunMetalKernel(void* commandQueue, int width, int height, int originX, int originY,
                               const float* params, const void* src, void* dst) {
  const void* device = commandQueue;
  {
    std::lock_guard<std::mutex> lock(gMetalMutex);
    auto& map = pipelines();
    if (map.find(device) == map.end()) {
      if (!device) {
        gMetalLastError = "Metal compile failed: unknown";
        return false;
      }
      map.emplace(device, assembleMetalSource());
    }
  }
  if (!params || !src || !dst) {
    std::lock_guard<std::mutex> lock(gMetalMutex);
    gMetalLastError = "Metal parameter buffer failed";
    return false;
  }
  // The parameter buffer: the block's own stated length, at least the fixed part.
  size_t n = static_cast<size_t>(params[MV_P_TOTAL_FLOATS]);
  if (n < MV_DATA_FLOATS) n = MV_DATA_FLOATS;
  std::vector<float> buffer(params, params + n);

  // Threadgroups of (w, 1, 1) threads, ceil(width / w) x height groups; threads
  // outside the window do nothing.
  const int w = 32;
  const int groupsX = (width + w - 1) / w;
  const float* s = static_cast<const float*>(src);
  float* d = static_cast<float*>(dst);
  for (int gy = 0; gy < height; ++gy)
    for (int gx = 0; gx < groupsX; ++gx)
      for (int t = 0; t < w; ++t) {
        int x = gx * w + t;
        if (x < width) mv_processPixel(buffer.data(), x, gy, width, height, originX, originY, s, d);
      }
  return true;
}
