// What the GPU paths (Metal on macOS, OpenCL on Linux hosts) share, in plain C++
// so every build compiles and tests it: the kernel source each compiler is given,
// the parameter buffer's length, the dispatch geometry, the failure texts and the
// per-device cache of compiled programs.
#ifndef MV_GPU_DISPATCH_H
#define MV_GPU_DISPATCH_H

#include <cstddef>
#include <string>
#include <map>

namespace mv {

// The whole source handed to the Metal compiler: prelude, pipeline, kernel wrapper.
std::string assembleMetalSource();
// The whole source handed to an OpenCL C compiler: prelude, pipeline, kernel wrapper.
std::string assembleOpenCLSource();

// Name of the kernel function in both sources.
extern const char* const kGpuKernelName;

// Floats uploaded as the parameter buffer: the block's stated length
// (MV_P_TOTAL_FLOATS), at least the fixed part (MV_DATA_FLOATS).
std::size_t gpuParamFloats(const float* params);

// One thread per pixel in one-dimensional groups of the device's execution width:
// ceil(width / executionWidth) groups per row, one row of groups per image row.
// Threads past the row's end do nothing.
struct GpuGrid {
  int threadsPerGroup;
  int groupsX;
  int groupsY;
};
GpuGrid gpuGrid(int width, int height, int executionWidth);

// Failure texts.
extern const char* const kMetalCompileFailed;  // followed by the compiler's description
extern const char* const kMetalPipelineFailed;
extern const char* const kMetalParamBufferFailed;
// The compiler's description, or "unknown" when it gave none.
std::string metalCompileError(const char* description);

// Compiled programs by device, built on first use. Failures are not remembered, so
// the next call tries again. Not locked: the caller holds its path's mutex.
template <class Device, class Program>
class GpuProgramCache {
 public:
  // The program of a device, built with build(program&, error&) when absent. False
  // with error set when the build fails; nothing is stored then.
  template <class Build>
  bool get(Device device, Program& program, std::string& error, Build build) {
    auto it = programs_.find(device);
    if (it != programs_.end()) {
      program = it->second;
      return true;
    }
    if (!build(program, error)) return false;
    programs_.emplace(device, program);
    return true;
  }
  // Every program stored, for the owner to release; the cache is empty afterwards.
  template <class Release>
  void clear(Release release) {
    for (auto& entry : programs_) release(entry.second);
    programs_.clear();
  }
  std::size_t size() const { return programs_.size(); }

 private:
  std::map<Device, Program> programs_;
};

}  // namespace mv

#endif
