// An allocator for large short-lived pixel buffers (the analysis images of a Match
// Reference press). A buffer of 2 MB or more is aligned to 2 MB and marked for
// transparent huge pages, so filling fresh memory takes one page fault per 2 MB
// instead of one per 4 KB: on virtual machines a fault costs microseconds, and a
// 1600 x 1067 float image is 6,700 small pages. Smaller buffers are ordinary
// allocations. Both come from operator new, so a failure is std::bad_alloc, as with
// std::allocator.
#ifndef MV_CORE_LARGE_BUFFER_H
#define MV_CORE_LARGE_BUFFER_H

#include <cstddef>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mv {

template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t(2) << 20;

  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    const std::size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = ::operator new(whole, std::align_val_t(kHugePage));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    ::madvise(p, whole, MADV_HUGEPAGE);  // advice only: a refusal leaves small pages
#endif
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
