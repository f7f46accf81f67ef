/*
 * Builds the source text and the numbers the GPU paths dispatch with, calling no GPU API itself.
 * Each source is a language prelude, the shared kernel text and a wrapper that runs
 * mv_processPixel for one pixel. The grid rounds a row up to whole groups, so the wrappers' bounds
 * test is what stops surplus threads from processing pixels outside the image.
 */
#include "pipeline/gpu_dispatch.h"

#include "core/kernel_source.h"
#include "core/mv_kernel.h"

namespace mv {

const char* const kGpuKernelName = "MVWorkspaceKernel";
const char* const kMetalCompileFailed = "Metal compile failed: ";
const char* const kMetalPipelineFailed = "Metal pipeline creation failed";
const char* const kMetalParamBufferFailed = "Metal parameter buffer failed";

std::string assembleMetalSource() {
  std::string s = "#include <metal_stdlib>\nusing namespace metal;\n";
  s.append(kMVKernelSource, kMVKernelSourceLength);
  // The function name in both wrappers must match kGpuKernelName, by which the OpenCL path creates
  // its kernel. dims carries width, height, originX and originY in that order.
  s += "\nkernel void MVWorkspaceKernel(constant int4& dims [[buffer(0)]],\n"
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

std::string assembleOpenCLSource() {
  // OpenCL C contracts a * b + c into fused multiply-adds unless told not to; the
  // CPU build rounds every operation, and so must the GPU to give the same results.
  std::string s = "#pragma OPENCL FP_CONTRACT OFF\n";
  s.append(kMVKernelSource, kMVKernelSourceLength);
  // The argument order is a contract with enqueue in opencl_dispatch.cpp, which sets four ints at
  // 0 to 3, then params, src and dst at 4 to 6.
  s += "\n__kernel void MVWorkspaceKernel(int width, int height, int originX, int originY,\n"
       "                                __global const float* params,\n"
       "                                __global const float* src,\n"
       "                                __global float* dst)\n"
       "{\n"
       "  int x = (int)get_global_id(0), y = (int)get_global_id(1);\n"
       "  if (x < width && y < height)\n"
       "    mv_processPixel(params, x, y, width, height, originX, originY, src, dst);\n"
       "}\n";
  return s;
}

std::size_t gpuParamFloats(const float* params) {
  const float stated = params[MV_P_TOTAL_FLOATS];
  // A damaged slot (NaN, negative) falls back to the fixed part.
  if (!(stated > static_cast<float>(MV_DATA_FLOATS))) return MV_DATA_FLOATS;
  return static_cast<std::size_t>(stated);
}

GpuGrid gpuGrid(int width, int height, int executionWidth) {
  const int w = executionWidth > 0 ? executionWidth : 1;
  // Integer ceiling: width 100 with w 32 gives 131 / 32 = 4 groups, so 128 threads per row, the
  // last 28 idle.
  return GpuGrid{w, (width + w - 1) / w, height};
}

std::string metalCompileError(const char* description) {
  return std::string(kMetalCompileFailed) + (description && *description ? description : "unknown");
}

}  // namespace mv
