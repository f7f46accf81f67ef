// The plug-in's own share of the heap, apart from its host's: this header replaces
// the global operator new and delete (every form) of the program that includes it,
// and counts each allocation's bytes for the plug-in when the first caller outside
// the C and C++ runtimes lies in the bundle's binary, else for the host (the runner,
// the test, anything else). The program must export the operators (CMake's
// ENABLE_EXPORTS) so that the bundle and libstdc++ bind to them, and include this
// header in exactly one of its files: the operators are definitions.
//
// Memory the plug-in takes with malloc directly (stb_image, C libraries) is not
// seen; everything the C++ code allocates is. The bundle's binary and the libraries
// it ships in Contents/Libraries count as the plug-in.
#ifndef MV_TESTS_PLUGIN_HEAP_H
#define MV_TESTS_PLUGIN_HEAP_H

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace mvheap {

struct Shares {
  long long plugin = 0;  // bytes live through operator new for the plug-in
  long long host = 0;    // and for everything else
};

namespace detail {

enum Owner : std::uint32_t { kHost = 0, kPlugin = 1, kRuntime = 2 };

inline std::atomic<long long> gLive[2];

// The header in front of every block: its size, its owner and how far the block's
// start (what malloc returned) lies before the caller's pointer.
struct alignas(16) Header {
  std::size_t size;
  std::uint32_t owner;
  std::uint32_t offset;
};
static_assert(sizeof(Header) == 16);

// The loaded objects seen so far, by the start of their mapping, with their owner.
// Read without a lock (an entry is complete before the count takes it in); added
// to under the mutex.
struct Objects {
  std::mutex mutex;
  struct Seen {
    const void* start;
    Owner owner;
  } seen[64] = {};
  std::atomic<int> count{0};
};
inline Objects gObjects;

inline Owner ownerOfObject(const char* name) {
  if (!name) return kHost;
  static constexpr const char* kRuntimes[] = {"libstdc++.so", "libc.so", "libgcc_s.so", "libm.so"};
  for (const char* r : kRuntimes)
    if (std::strstr(name, r)) return kRuntime;
  return std::strstr(name, "MorvaneWorkspace.ofx") ? kPlugin : kHost;
}

inline Owner ownerOf(void* pc) {
  dl_find_object found;
  if (_dl_find_object(pc, &found) != 0) return kHost;
  Objects& o = gObjects;
  const auto known = [&](int from, int to, Owner& owner) {
    for (int i = from; i < to; ++i)
      if (o.seen[i].start == found.dlfo_map_start) {
        owner = o.seen[i].owner;
        return true;
      }
    return false;
  };
  Owner owner = kHost;
  const int seen = o.count.load(std::memory_order_acquire);
  if (known(0, seen, owner)) return owner;
  std::lock_guard<std::mutex> lock(o.mutex);
  const int now = o.count.load(std::memory_order_relaxed);
  if (known(seen, now, owner)) return owner;
  owner = ownerOfObject(found.dlfo_link_map ? found.dlfo_link_map->l_name : nullptr);
  if (now < 64) {
    o.seen[now] = {found.dlfo_map_start, owner};
    o.count.store(now + 1, std::memory_order_release);
  }
  return owner;
}

inline thread_local bool tInside = false;

// The owner of an allocation whose operator new was called from caller: the
// caller's object, or when that is a runtime (libstdc++'s own string and container
// code, say), the first frame further out that is not.
inline Owner classify(void* caller) {
  const Owner direct = ownerOf(caller);
  if (direct != kRuntime || tInside) return direct == kRuntime ? kHost : direct;
  // A few frames first, since unwinding costs by the frame and the answer is
  // nearly always among them; the whole depth only when it is not.
  for (const int depth : {6, 32}) {
    void* frames[32];
    tInside = true;  // backtrace may allocate while it loads the unwinder
    const int n = backtrace(frames, depth);
    tInside = false;
    int i = 0;
    while (i < n && frames[i] != caller) ++i;
    for (++i; i < n; ++i) {
      const Owner o = ownerOf(frames[i]);
      if (o != kRuntime) return o;
    }
    if (n < depth) break;
  }
  return kHost;
}

inline void* allocate(std::size_t size, std::size_t align, void* caller, bool nothrow) {
  if (align < alignof(Header)) align = alignof(Header);
  const std::size_t room = sizeof(Header) + (align > alignof(Header) ? align : 0);
  char* base = static_cast<char*>(std::malloc(size + room));
  if (!base) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  const std::uintptr_t at =
      (reinterpret_cast<std::uintptr_t>(base) + sizeof(Header) + align - 1) & ~(std::uintptr_t(align) - 1);
  char* user = reinterpret_cast<char*>(at);
  Header* h = reinterpret_cast<Header*>(user) - 1;
  h->size = size;
  h->owner = classify(caller);
  h->offset = static_cast<std::uint32_t>(user - base);
  gLive[h->owner].fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return user;
}

inline void release(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  gLive[h->owner].fetch_sub(static_cast<long long>(h->size), std::memory_order_relaxed);
  std::free(static_cast<char*>(p) - h->offset);
}

}  // namespace detail

inline Shares shares() { return {detail::gLive[detail::kPlugin].load(), detail::gLive[detail::kHost].load()}; }

// Bytes the C library's allocator has handed out and not taken back, on the heap
// and in mapped blocks.
inline long long processHeap() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks + mi.hblkhd);
}

}  // namespace mvheap

#define MV_HEAP_CALLER __builtin_extract_return_addr(__builtin_return_address(0))

void* operator new(std::size_t n) { return mvheap::detail::allocate(n, 0, MV_HEAP_CALLER, false); }
void* operator new[](std::size_t n) { return mvheap::detail::allocate(n, 0, MV_HEAP_CALLER, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return mvheap::detail::allocate(n, 0, MV_HEAP_CALLER, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return mvheap::detail::allocate(n, 0, MV_HEAP_CALLER, true);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return mvheap::detail::allocate(n, static_cast<std::size_t>(a), MV_HEAP_CALLER, false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return mvheap::detail::allocate(n, static_cast<std::size_t>(a), MV_HEAP_CALLER, false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mvheap::detail::allocate(n, static_cast<std::size_t>(a), MV_HEAP_CALLER, true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mvheap::detail::allocate(n, static_cast<std::size_t>(a), MV_HEAP_CALLER, true);
}
void operator delete(void* p) noexcept { mvheap::detail::release(p); }
void operator delete[](void* p) noexcept { mvheap::detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { mvheap::detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { mvheap::detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mvheap::detail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mvheap::detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { mvheap::detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { mvheap::detail::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { mvheap::detail::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { mvheap::detail::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { mvheap::detail::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { mvheap::detail::release(p); }

#undef MV_HEAP_CALLER

#endif
