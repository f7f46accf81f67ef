// Large short-lived buffers (analysis images, parameter blocks) on transparent huge
// pages where the system offers them, so filling fresh memory takes one page fault per
// 2 MB instead of one per 4 KB: on virtual machines a fault costs microseconds, and a
// 1600 x 1067 float image is 6,700 small pages.
#ifndef MV_CORE_LARGE_BUFFER_H
#define MV_CORE_LARGE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mv {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// Asks for huge pages on the whole 2 MB pages inside [p, p + bytes), before the
// memory is first touched. Advice only: a system that refuses keeps small pages.
inline void adviseHugePages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// An allocator that gives a buffer of 2 MB or more whole huge pages: aligned to 2 MB
// and advised as above. Smaller buffers are ordinary allocations. Both come from
// operator new, so a failure is std::bad_alloc, as with std::allocator.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    const std::size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = ::operator new(whole, std::align_val_t(kHugePage));
    adviseHugePages(p, whole);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePage)
      ::operator delete(p);
    else
      ::operator delete(p, std::align_val_t(kHugePage));
  }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const LargeBufferAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace mv

#endif
