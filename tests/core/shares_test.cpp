// Work shared among threads: every share runs once, and a share that throws fails the
// whole call on the calling thread instead of ending the process.
#include "core/shares.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

namespace {

TEST(Shares, EveryShareRunsOnceAndAThrowReachesTheCaller) {
  for (unsigned count : {1u, 2u, 7u}) {
    for (unsigned thrower : {0u, count - 1}) {
      std::atomic<int> ran[7] = {};
      const auto work = [&](unsigned t) {
        ran[t].fetch_add(1);
        if (t == thrower) throw std::bad_alloc();
      };
      EXPECT_THROW(mv::runShares(count, work), std::bad_alloc) << count << " shares, share " << thrower << " throws";
      for (unsigned t = 0; t < count; ++t) EXPECT_EQ(ran[t].load(), 1) << "share " << t << " of " << count;
    }
    std::atomic<int> sum{0};
    mv::runShares(count, [&](unsigned t) { sum.fetch_add(static_cast<int>(t) + 1); });
    EXPECT_EQ(sum.load(), static_cast<int>(count * (count + 1) / 2));
  }
}

}  // namespace
