// The pixel pipeline's source text, embedded at build time from mv_kernel.h.
#ifndef MV_KERNEL_SOURCE_H
#define MV_KERNEL_SOURCE_H

#include <cstddef>

extern const char* const kMVKernelSource;
extern const std::size_t kMVKernelSourceLength;

#endif
