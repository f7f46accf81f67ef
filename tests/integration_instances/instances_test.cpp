// Instances one after another through the real bundle, as a host walking a long
// timeline creates, renders and destroys them: what the plug-in keeps for the
// process stays bounded, and everything an instance took goes with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MV_HEAP_COUNTED 0  // the sanitizers bring allocators of their own
#else
#define MV_HEAP_COUNTED 1
#include "support/plugin_heap.h"  // this program's operator new and delete
#endif

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/perceptual_match.h"
#include "runner.h"
#include "support/busy_grade.h"

namespace {

using mvrun::Image;
using mvrun::Instance;

constexpr OfxRectI kBounds{0, 0, 16, 8};
constexpr int kCycle = 1000;

// Instance i: most render the default grade, one in four the busy grade, and one
// in a hundred of those a match of its own, never seen before (ten new looks a
// cycle, more than the process keeps cubes for, so cubes are sampled, shared and
// let go). With purge, the middle one of the cycle asks for a purge of caches
// before it goes.
void live(mvrun::Plugin& plugin, int i, Image& src, Image& dst, bool purge) {
  const int k = i % kCycle;
  std::unique_ptr<Instance> fx = plugin.createInstance();
  if (k % 4 == 1) {
    mvbench::setBusyGrade(*fx);
    if (k % 100 == 1) {
      mv::PerceptualMatch m = mvbench::busyMatch();
      m.dstL[4] += 0.00001f * static_cast<float>(i / 100 + 1);
      fx->setString("matchProfile", m.serialize());
    }
  }
  fx->setImage("Source", &src);
  fx->setImage("Output", &dst);
  ASSERT_EQ(fx->render(mvrun::RenderArgs::full(kBounds)), kOfxStatOK) << "instance " << i;
  if (purge && k == kCycle / 2) {
    ASSERT_EQ(fx->callAction(kOfxActionPurgeCaches), kOfxStatOK);
  }
}

TEST(Instances, TenThousandOneAfterAnotherLeaveTheHeapWhereItWas) {
#if !MV_HEAP_COUNTED
  GTEST_SKIP() << "allocator statistics are the sanitizer's, not the C library's";
#else
  mvrun::Plugin plugin;
  Image src(kBounds), dst(kBounds);
  src.fill(0.4f, 0.3f, 0.2f, 1.0f);
  // Two cycles first, a purge of caches in the first: the process's caches
  // (parameter blocks, cubes, the creative LUT) and the runner's reach the state
  // every later cycle ends in, the cube cache full. No purge after them, so a cache
  // that grows with the looks shows.
  const int warmUp = 2 * kCycle;
  for (int i = 0; i < warmUp; ++i) ASSERT_NO_FATAL_FAILURE(live(plugin, i, src, dst, i < kCycle));
  const mvheap::Shares before = mvheap::shares();
  const long long heapBefore = mvheap::processHeap();

  for (int i = warmUp; i < warmUp + 10000; ++i) ASSERT_NO_FATAL_FAILURE(live(plugin, i, src, dst, false));

  // The plug-in's share comes back to the byte in a correct build: its caches hold
  // as many blocks and cubes as after the first cycle (other looks' cubes, of the
  // same size), and an instance takes all it allocated with it. The margin of 8 KB
  // is less than one byte per instance, so even the smallest allocation kept by
  // every instance (or a cube or block kept per cycle) fails.
  EXPECT_LE(mvheap::shares().plugin - before.plugin, 8 << 10);
  EXPECT_GE(mvheap::shares().plugin - before.plugin, -(8 << 10));
  // The C library's count, both sides together: the smallest block it hands out
  // takes 32 bytes, so one kept per instance would add 320 KB; 256 KB leaves room
  // for the allocator's own bookkeeping and the runner's, which owes no byte-exact
  // return.
  EXPECT_LE(mvheap::processHeap() - heapBefore, 256 << 10);
#endif
}

}  // namespace
