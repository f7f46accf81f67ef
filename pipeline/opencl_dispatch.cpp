// The OpenCL path. The library is opened with dlopen at first use and only the
// handful of entry points below are looked up; the headers give the types and
// constants. Programs are compiled once per context and device, like the Metal
// pipelines, and a failed compile is not remembered.
#define CL_TARGET_OPENCL_VERSION 120
#ifdef __APPLE__
#include <OpenCL/cl.h>
#else
#include <CL/cl.h>
#endif

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include "pipeline/gpu_dispatch.h"
#include "pipeline/opencl_dispatch.h"

namespace mv {
namespace {

#ifdef __APPLE__
const char* const kOpenCLLibrary = "/System/Library/Frameworks/OpenCL.framework/OpenCL";
#else
const char* const kOpenCLLibrary = "libOpenCL.so.1";
#endif

// The entry points used, looked up by name.
struct OpenCLApi {
  decltype(&clGetCommandQueueInfo) getCommandQueueInfo;
  decltype(&clGetDeviceInfo) getDeviceInfo;
  decltype(&clGetMemObjectInfo) getMemObjectInfo;
  decltype(&clCreateProgramWithSource) createProgramWithSource;
  decltype(&clBuildProgram) buildProgram;
  decltype(&clGetProgramBuildInfo) getProgramBuildInfo;
  decltype(&clReleaseProgram) releaseProgram;
  decltype(&clCreateKernel) createKernel;
  decltype(&clGetKernelWorkGroupInfo) getKernelWorkGroupInfo;
  decltype(&clSetKernelArg) setKernelArg;
  decltype(&clReleaseKernel) releaseKernel;
  decltype(&clCreateBuffer) createBuffer;
  decltype(&clReleaseMemObject) releaseMemObject;
  decltype(&clEnqueueNDRangeKernel) enqueueNDRangeKernel;
};

using ProgramKey = std::pair<cl_context, cl_device_id>;

// Everything below is guarded by one mutex: the library, the program cache and the
// extra build options.
std::mutex gOpenCLMutex;
const OpenCLApi* gApi = nullptr;
// A host may unload the plug-in (which releases the programs) from its own exit
// handlers, after the cache below is destroyed; then the programs go with the process.
bool gProgramsGone = false;
struct ProgramCache : GpuProgramCache<ProgramKey, cl_program> {
  ~ProgramCache() { gProgramsGone = true; }
};
GpuProgramCache<ProgramKey, cl_program>& programs() {
  static ProgramCache cache;
  return cache;
}
std::string& extraBuildOptions() {
  static std::string options;
  return options;
}

template <class F>
bool lookUp(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(library, name));
  return f != nullptr;
}

// Opens the library on first use; a failure is not remembered (the library may be
// installed while the host runs).
const OpenCLApi* api(std::string& error) {
  if (gApi) return gApi;
  void* library = dlopen(kOpenCLLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    error = std::string("OpenCL is not available: ") + (why ? why : kOpenCLLibrary);
    return nullptr;
  }
  static OpenCLApi a;
  const bool ok =
      lookUp(library, "clGetCommandQueueInfo", a.getCommandQueueInfo) &&
      lookUp(library, "clGetDeviceInfo", a.getDeviceInfo) &&
      lookUp(library, "clGetMemObjectInfo", a.getMemObjectInfo) &&
      lookUp(library, "clCreateProgramWithSource", a.createProgramWithSource) &&
      lookUp(library, "clBuildProgram", a.buildProgram) &&
      lookUp(library, "clGetProgramBuildInfo", a.getProgramBuildInfo) &&
      lookUp(library, "clReleaseProgram", a.releaseProgram) && lookUp(library, "clCreateKernel", a.createKernel) &&
      lookUp(library, "clGetKernelWorkGroupInfo", a.getKernelWorkGroupInfo) &&
      lookUp(library, "clSetKernelArg", a.setKernelArg) && lookUp(library, "clReleaseKernel", a.releaseKernel) &&
      lookUp(library, "clCreateBuffer", a.createBuffer) && lookUp(library, "clReleaseMemObject", a.releaseMemObject) &&
      lookUp(library, "clEnqueueNDRangeKernel", a.enqueueNDRangeKernel);
  if (!ok) {
    error = std::string("OpenCL is not available: ") + kOpenCLLibrary + " lacks OpenCL 1.2 entry points";
    dlclose(library);
    return nullptr;
  }
  // The library stays loaded for the life of the process: the programs and the
  // host's objects are its.
  gApi = &a;
  return gApi;
}

// The names of the status codes a render is likely to meet; others by number.
std::string statusText(cl_int status) {
  switch (status) {
    case CL_OUT_OF_RESOURCES:
      return "CL_OUT_OF_RESOURCES";
    case CL_OUT_OF_HOST_MEMORY:
      return "CL_OUT_OF_HOST_MEMORY";
    case CL_MEM_OBJECT_ALLOCATION_FAILURE:
      return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
    case CL_INVALID_COMMAND_QUEUE:
      return "CL_INVALID_COMMAND_QUEUE";
    case CL_INVALID_CONTEXT:
      return "CL_INVALID_CONTEXT";
    case CL_INVALID_MEM_OBJECT:
      return "CL_INVALID_MEM_OBJECT";
    case CL_INVALID_BUFFER_SIZE:
      return "CL_INVALID_BUFFER_SIZE";
    case CL_INVALID_WORK_GROUP_SIZE:
      return "CL_INVALID_WORK_GROUP_SIZE";
    case CL_INVALID_KERNEL_ARGS:
      return "CL_INVALID_KERNEL_ARGS";
    case CL_BUILD_PROGRAM_FAILURE:
      return "CL_BUILD_PROGRAM_FAILURE";
    case CL_INVALID_BUILD_OPTIONS:
      return "CL_INVALID_BUILD_OPTIONS";
    case CL_COMPILER_NOT_AVAILABLE:
      return "CL_COMPILER_NOT_AVAILABLE";
    default:
      return "status " + std::to_string(status);
  }
}

std::string buildLog(const OpenCLApi& cl, cl_program program, cl_device_id device) {
  size_t size = 0;
  if (cl.getProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS || size == 0)
    return std::string();
  std::string log(size, '\0');
  if (cl.getProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr) != CL_SUCCESS)
    return std::string();
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n' || log.back() == ' ')) log.pop_back();
  return log;
}

// Compiles the shared source for one device of a context.
bool buildProgram(const OpenCLApi& cl, cl_context context, cl_device_id device, cl_program& program,
                  std::string& error) {
  const std::string source = assembleOpenCLSource();
  const char* text = source.c_str();
  const size_t length = source.size();
  cl_int status = CL_SUCCESS;
  program = cl.createProgramWithSource(context, 1, &text, &length, &status);
  if (!program || status != CL_SUCCESS) {
    error = "OpenCL compile failed: " + statusText(status);
    return false;
  }
  // Division and square root rounded as the CPU build rounds them, where the device
  // can; fast and relaxed maths are never asked for.
  std::string options;
  cl_device_fp_config fp = 0;
  if (cl.getDeviceInfo(device, CL_DEVICE_SINGLE_FP_CONFIG, sizeof fp, &fp, nullptr) == CL_SUCCESS &&
      (fp & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT))
    options = "-cl-fp32-correctly-rounded-divide-sqrt";
  if (!extraBuildOptions().empty()) options += " " + extraBuildOptions();
  status = cl.buildProgram(program, 1, &device, options.c_str(), nullptr, nullptr);
  if (status != CL_SUCCESS) {
    const std::string log = buildLog(cl, program, device);
    error = "OpenCL compile failed: " + (log.empty() ? statusText(status) : log);
    cl.releaseProgram(program);
    program = nullptr;
    return false;
  }
  return true;
}

// The size of a buffer, or 0 when it is not one.
size_t bufferBytes(const OpenCLApi& cl, cl_mem buffer) {
  size_t size = 0;
  if (cl.getMemObjectInfo(buffer, CL_MEM_SIZE, sizeof size, &size, nullptr) != CL_SUCCESS) return 0;
  return size;
}

// Sets the arguments and enqueues one NDRange of groups of the kernel's preferred
// width over the image.
cl_int enqueue(const OpenCLApi& cl, cl_command_queue queue, cl_kernel kernel, cl_device_id device, int width,
               int height, int originX, int originY, cl_mem params, cl_mem src, cl_mem dst) {
  const cl_int dims[4] = {width, height, originX, originY};
  cl_int status = CL_SUCCESS;
  for (cl_uint i = 0; i < 4 && status == CL_SUCCESS; ++i) status = cl.setKernelArg(kernel, i, sizeof(cl_int), &dims[i]);
  const cl_mem buffers[3] = {params, src, dst};
  for (cl_uint i = 0; i < 3 && status == CL_SUCCESS; ++i)
    status = cl.setKernelArg(kernel, 4 + i, sizeof(cl_mem), &buffers[i]);
  if (status != CL_SUCCESS) return status;

  size_t preferred = 0, largest = 0;
  cl.getKernelWorkGroupInfo(kernel, device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof preferred, &preferred,
                            nullptr);
  cl.getKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof largest, &largest, nullptr);
  if (preferred == 0) preferred = 1;
  if (largest > 0 && preferred > largest) preferred = largest;
  const GpuGrid grid = gpuGrid(width, height, static_cast<int>(preferred));
  const size_t global[2] = {static_cast<size_t>(grid.groupsX) * static_cast<size_t>(grid.threadsPerGroup),
                            static_cast<size_t>(grid.groupsY)};
  const size_t local[2] = {static_cast<size_t>(grid.threadsPerGroup), 1};
  return cl.enqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr);
}

}  // namespace

bool runOpenCLKernel(void* queueHandle, int width, int height, int originX, int originY, const float* params, void* src,
                     void* dst, std::string& error) {
  if (!queueHandle) {
    error = "OpenCL render failed: the host gave no command queue";
    return false;
  }
  if (!src || !dst) {
    error = "OpenCL render failed: the host gave no image buffers";
    return false;
  }
  if (!params || width <= 0 || height <= 0) {
    error = "OpenCL render failed: nothing to render";
    return false;
  }
  auto queue = static_cast<cl_command_queue>(queueHandle);
  const OpenCLApi* cl = nullptr;
  cl_context context = nullptr;
  cl_device_id device = nullptr;
  cl_kernel kernel = nullptr;
  {
    std::lock_guard<std::mutex> lock(gOpenCLMutex);
    cl = api(error);
    if (!cl) return false;
    if (cl->getCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof context, &context, nullptr) != CL_SUCCESS ||
        cl->getCommandQueueInfo(queue, CL_QUEUE_DEVICE, sizeof device, &device, nullptr) != CL_SUCCESS) {
      error = "OpenCL render failed: the host's command queue is not valid";
      return false;
    }
    cl_program program = nullptr;
    const bool built =
        programs().get(ProgramKey(context, device), program, error,
                       [&](cl_program& p, std::string& why) { return buildProgram(*cl, context, device, p, why); });
    if (!built) return false;
    // The kernel holds its program, so a release of the cache cannot pull it away.
    cl_int status = CL_SUCCESS;
    kernel = cl->createKernel(program, kGpuKernelName, &status);
    if (!kernel || status != CL_SUCCESS) {
      error = "OpenCL kernel creation failed: " + statusText(status);
      return false;
    }
  }

  const size_t imageBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4 * sizeof(float);
  const size_t srcBytes = bufferBytes(*cl, static_cast<cl_mem>(src));
  const size_t dstBytes = bufferBytes(*cl, static_cast<cl_mem>(dst));
  if (srcBytes < imageBytes || dstBytes < imageBytes) {
    const bool source = srcBytes < imageBytes;
    error = std::string("OpenCL render failed: the ") + (source ? "source" : "destination") + " buffer holds " +
            std::to_string(source ? srcBytes : dstBytes) + " bytes, the " + std::to_string(width) + " x " +
            std::to_string(height) + " image needs " + std::to_string(imageBytes);
    cl->releaseKernel(kernel);
    return false;
  }

  // The block is copied when the buffer is made, so the caller may free it at once.
  cl_int status = CL_SUCCESS;
  cl_mem paramBuffer = cl->createBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                        gpuParamFloats(params) * sizeof(float), const_cast<float*>(params), &status);
  if (!paramBuffer || status != CL_SUCCESS) {
    error = "OpenCL parameter buffer failed: " + statusText(status);
    cl->releaseKernel(kernel);
    return false;
  }
  status = enqueue(*cl, queue, kernel, device, width, height, originX, originY, paramBuffer, static_cast<cl_mem>(src),
                   static_cast<cl_mem>(dst));
  // Enqueued work keeps what it uses alive; these are our references only.
  cl->releaseMemObject(paramBuffer);
  cl->releaseKernel(kernel);
  if (status != CL_SUCCESS) {
    error = "OpenCL dispatch failed: " + statusText(status);
    return false;
  }
  return true;
}

void releaseOpenCLPrograms() {
  std::lock_guard<std::mutex> lock(gOpenCLMutex);
  if (!gApi || gProgramsGone) return;
  programs().clear([](cl_program p) { gApi->releaseProgram(p); });
}

int openCLProgramCount() {
  std::lock_guard<std::mutex> lock(gOpenCLMutex);
  return static_cast<int>(programs().size());
}

void setOpenCLExtraBuildOptions(const std::string& options) {
  std::lock_guard<std::mutex> lock(gOpenCLMutex);
  extraBuildOptions() = options;
}

}  // namespace mv
