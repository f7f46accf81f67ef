// Work split into shares run at once: share(0) on the calling thread, every other on
// a thread of its own. Shares whose thread cannot be started run on the calling
// thread, so every share runs exactly once whatever the system allows. An exception
// a share throws (std::bad_alloc above all) is caught on its thread and thrown again
// on the calling thread once every share has ended: never std::terminate.
#ifndef MV_CORE_SHARES_H
#define MV_CORE_SHARES_H

#include <exception>
#include <thread>
#include <vector>

namespace mv {

template <class F>
void runShares(unsigned count, F share) {
  std::vector<std::exception_ptr> failures(count > 0 ? count : 1);  // share 0 runs even for a count of 0
  const auto guarded = [&](unsigned t) {
    try {
      share(t);
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(count);
  try {
    for (unsigned t = 1; t < count; ++t) pool.emplace_back(guarded, t);
  } catch (...) {
    // No more threads (or memory for one) to be had: the shares that did not start
    // run below.
  }
  guarded(0u);
  for (unsigned t = static_cast<unsigned>(pool.size()) + 1; t < count; ++t) guarded(t);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace mv

#endif
