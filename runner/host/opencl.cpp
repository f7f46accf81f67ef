// The OpenCL render mode: the host's context, queue and image buffers.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include "runner/host/runner.h"

namespace mvrun {

// Runs a plug-in's render on the first device of the first OpenCL platform. The constructor builds
// one context and one queue, and buffers travel through the interface as void pointers that the
// caller must hand back to release. render ties the pieces together: it uploads both images,
// exposes their buffers through deviceData, passes the shared queue to the plug-in, then waits and
// reads the destination back. Transfers copy one unbroken block, so images need rows without
// padding.
struct OpenCLDevice::Impl {
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  std::string name;
};

namespace {

void check(cl_int status, const char* what) {
  if (status != CL_SUCCESS)
    throw Error(std::string("OpenCL: ") + what + " failed (status " + std::to_string(status) + ")");
}

// A template because the platform and device queries take different handle types. The first call
// asks for the size, the second fills the string; a failed size query gives an empty name, not an
// error.
template <class Query, class Object>
std::string infoText(Query query, Object object, cl_uint param) {
  size_t size = 0;
  if (query(object, param, 0, nullptr, &size) != CL_SUCCESS || size == 0) return std::string();
  std::string s(size, '\0');
  query(object, param, size, &s[0], nullptr);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

size_t packedBytes(const Image& image) {
  return static_cast<size_t>(image.width()) * static_cast<size_t>(image.height()) * 4 * sizeof(float);
}

// A row must be exactly width * 16 bytes, 30720 for 1920 pixels; a padded or negative stride would
// shear the image in a single block copy.
void requirePacked(const Image& image) {
  if (image.rowBytes() != image.width() * 4 * static_cast<int>(sizeof(float)))
    throw Error("OpenCL: GPU images are packed RGBA floats, bottom row first");
}

}  // namespace

OpenCLDevice::OpenCLDevice() : impl_(std::make_unique<Impl>()) {
  cl_platform_id platform = nullptr;
  cl_uint platforms = 0;
  if (clGetPlatformIDs(1, &platform, &platforms) != CL_SUCCESS || platforms == 0)
    throw Error("no OpenCL platform is installed");
  cl_device_id device = nullptr;
  cl_uint devices = 0;
  if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, &devices) != CL_SUCCESS || devices == 0)
    throw Error("the OpenCL platform has no device");
  impl_->name = infoText(clGetPlatformInfo, platform, CL_PLATFORM_NAME) + " / " +
                infoText(clGetDeviceInfo, device, CL_DEVICE_NAME);
  cl_int status = CL_SUCCESS;
  const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform),
                                              0};
  impl_->context = clCreateContext(properties, 1, &device, nullptr, nullptr, &status);
  check(status, "creating a context");
  // Flags of 0 give an in-order queue, so a read enqueued after the render sees its result.
  impl_->queue = clCreateCommandQueue(impl_->context, device, 0, &status);
  if (status != CL_SUCCESS) {
    // The destructor does not run when the constructor throws, so the context is released here.
    clReleaseContext(impl_->context);
    check(status, "creating a command queue");
  }
}

OpenCLDevice::~OpenCLDevice() {
  clFinish(impl_->queue);
  clReleaseCommandQueue(impl_->queue);
  clReleaseContext(impl_->context);
}

std::string OpenCLDevice::name() const { return impl_->name; }
void* OpenCLDevice::queue() const { return impl_->queue; }

void* OpenCLDevice::allocate(std::size_t bytes) {
  cl_int status = CL_SUCCESS;
  cl_mem buffer = clCreateBuffer(impl_->context, CL_MEM_READ_WRITE, bytes, nullptr, &status);
  check(status, "creating a buffer");
  return buffer;
}

// The pixels are copied while the buffer is created, so the image can change afterwards without
// affecting it.
void* OpenCLDevice::upload(const Image& image) {
  requirePacked(image);
  cl_int status = CL_SUCCESS;
  cl_mem buffer = clCreateBuffer(impl_->context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, packedBytes(image),
                                 image.data(), &status);
  check(status, "uploading an image");
  return buffer;
}

void OpenCLDevice::download(void* buffer, Image& image) {
  requirePacked(image);
  check(clEnqueueReadBuffer(impl_->queue, static_cast<cl_mem>(buffer), CL_TRUE, 0, packedBytes(image), image.data(), 0,
                            nullptr, nullptr),
        "reading an image back");
}

void OpenCLDevice::release(void* buffer) {
  if (buffer) clReleaseMemObject(static_cast<cl_mem>(buffer));
}

void OpenCLDevice::finish() { check(clFinish(impl_->queue), "waiting for the queue"); }

OfxStatus OpenCLDevice::render(Instance& fx, Image& src, Image& dst, RenderArgs args) {
  const PropertySet& effect = fx.plugin().effectProperties();
  if (!effect.has(kOfxImageEffectPropOpenCLRenderSupported) ||
      effect.getString(kOfxImageEffectPropOpenCLRenderSupported) != "true")
    throw Error("the plug-in does not declare OpenCL render support");
  // The buffers go, and the images forget them, however the render ends.
  struct Held {
    OpenCLDevice& device;
    Image& src;
    Image& dst;
    void* srcBuffer = nullptr;
    void* dstBuffer = nullptr;
    // A render that failed may still have queued work on these buffers, so the queue is drained
    // before they go. clFinish is called directly because finish() can throw, which must not
    // happen in a destructor during unwinding.
    ~Held() {
      src.deviceData = dst.deviceData = nullptr;
      clFinish(device.impl_->queue);
      device.release(srcBuffer);
      device.release(dstBuffer);
    }
  } held{*this, src, dst};
  // Each buffer is stored in held at once: if the second upload throws, the first is still
  // released. Uploading dst keeps its old pixels wherever the plug-in writes nothing.
  held.srcBuffer = upload(src);
  held.dstBuffer = upload(dst);
  src.deviceData = held.srcBuffer;
  dst.deviceData = held.dstBuffer;
  args.openCLEnabled = true;
  args.openCLCommandQueue = impl_->queue;
  const OfxStatus status = fx.render(args);
  // The plug-in's work is only enqueued: wait for it, as a host does, then read back.
  if (succeeded(status)) {
    finish();
    download(held.dstBuffer, dst);
  }
  return status;
}

}  // namespace mvrun
