// The CPU render of pixel rows: the shared scalar kernel, and the same pipeline over
// batches of pixels in SIMD registers for each instruction set this build carries,
// picked at run time by what the processor offers.
#ifndef MV_PIPELINE_BATCH_RENDER_H
#define MV_PIPELINE_BATCH_RENDER_H

#include <vector>

namespace mv {

// Renders count packed RGBA float pixels of one row. src and dst point at the row's
// pixel x0 (frame pixel coordinates, counted from the frame's left edge); fy is the
// row's distance from the frame's top. Alpha is copied. src may equal dst.
using RowRenderer = void (*)(const float* P, const float* src, float* dst, int count, int x0, float fy);

// Shows count packed RGBA float pixels as the view transform displays them: each
// pixel's R, G, B through the input decode and the final display stage (no grading
// stage, no output encode); alpha is copied. src may equal dst. Analysis images are
// made with it.
using DisplayRenderer = void (*)(const float* P, const float* src, float* dst, int count);

struct CpuPath {
  const char* name;  // "avx512", "avx2" or "scalar"
  RowRenderer render;
  DisplayRenderer display;
  // Where its powers, exponentials and logarithms come from: the C library itself, its
  // algorithms over the lanes (fused or separate multiply-adds, as the C library in use
  // computes), or SLEEF with a midpoint check when the C library computes otherwise.
  const char* maths;
};

// The paths this processor can run, fastest first; "scalar" (the shared kernel
// itself, the reference of the others) is always the last.
const std::vector<CpuPath>& cpuPaths();

// The path renders use: the fastest, unless MV_CPU_PATH names another path this
// processor runs. The variable is read on each call, so a test or a benchmark can
// switch paths between frames.
const CpuPath& chosenCpuPath();

void renderRowScalar(const float* P, const float* src, float* dst, int count, int x0, float fy);
void displayRowScalar(const float* P, const float* src, float* dst, int count);

}  // namespace mv

#endif
