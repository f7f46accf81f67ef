/*
 * Forwards the exported C call and keeps a failure's text; success leaves the older text.
 */
#include "pipeline/metal_kernel.h"

std::string gMetalLastError;
std::mutex gMetalMutex;

extern "C" bool RunMetalKernel(void* commandQueue, int width, int height, int originX, int originY, const float* params,
                               const void* src, void* dst) {
  std::string error;
  if (mv::runMetalKernel(commandQueue, width, height, originX, originY, params, src, dst, error)) return true;
  // Taken only after the dispatch returns, since this mutex also guards the pipeline cache.
  std::lock_guard<std::mutex> lock(gMetalMutex);
  gMetalLastError = error;
  return false;
}
