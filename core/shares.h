// Work split into shares run at once: share(0) on the calling thread, every other on
// a thread of its own. Shares whose thread cannot be started run on the calling
// thread, so every share runs exactly once whatever the system allows.
#ifndef MV_CORE_SHARES_H
#define MV_CORE_SHARES_H

#include <system_error>
#include <thread>
#include <vector>

namespace mv {

template <class F>
void runShares(unsigned count, F share) {
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < count; ++t) pool.emplace_back(share, t);
  } catch (const std::system_error&) {
    // No more threads to be had: the shares that did not start run below.
  }
  share(0u);
  for (unsigned t = static_cast<unsigned>(pool.size()) + 1; t < count; ++t) share(t);
  for (std::thread& t : pool) t.join();
}

}  // namespace mv

#endif
