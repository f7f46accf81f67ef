// The OpenCL path: one NDRange of the shared pipeline over a whole image, on the
// host's command queue and buffers. The OpenCL library is loaded at first use, so
// the plug-in links nothing of OpenCL and loads on machines without it.
#ifndef MV_OPENCL_DISPATCH_H
#define MV_OPENCL_DISPATCH_H

#include <string>

namespace mv {

// Runs the pipeline over width x height pixels whose lower-left pixel is (originX,
// originY) in frame pixel coordinates. queue is the host's cl_command_queue, src and
// dst its cl_mem buffers of packed RGBA floats (row 0 at the bottom), each at least
// width x height pixels. The kernel is enqueued, not waited for. Returns false with
// error set (and nothing enqueued) when it cannot run.
bool runOpenCLKernel(void* queue, int width, int height, int originX, int originY, const float* params, void* src,
                     void* dst, std::string& error);

// Releases the compiled programs (and with them the contexts they hold), while the
// OpenCL library is still loaded; the next call compiles again.
void releaseOpenCLPrograms();

// Programs compiled so far and not released, for tests.
int openCLProgramCount();
// Options appended to every later compile; tests provoke a compiler's refusal with them.
void setOpenCLExtraBuildOptions(const std::string& options);

}  // namespace mv

#endif
