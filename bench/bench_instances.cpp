// Memory of many instances: the plug-in's own heap (what its code allocates through
// operator new, told apart from the host's by tests/support/plugin_heap.h) and the
// runner's, for 1, 100 and 1000 instances of the real bundle in our host, idle after
// creation, after each has rendered one frame with the default grade, after one with
// the busy grade (tests/support/busy_grade.h), after a purge of caches and after all
// are destroyed. A plain program; it prints one table:
//   build/bench/bench_instances
//
// "plug-in, each further" is (P(N) - P(1)) / (N - 1), P(N) the plug-in's live bytes
// with N instances in that state: what one more instance costs once the caches the
// instances share exist. "plug-in, total" is P(N) above the loaded plug-in with no
// instance. The runner's figure is its live bytes above the same point, per instance.
// The process heap is the C library's count (mallinfo2), both sides and the caches.
#include "tests/support/plugin_heap.h"  // first: the program's operator new and delete

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runner.h"
#include "tests/support/busy_grade.h"

namespace {

constexpr int kW = 64, kH = 36;
constexpr long long kIdleGoal = 64 << 10, kRenderedGoal = 512 << 10;

struct Row {
  int instances;
  const char* state;
  long long pluginTotal, pluginFurther, runnerEach, heap;
  bool hasFurther;
};

double kb(long long bytes) { return static_cast<double>(bytes) / 1024.0; }

}  // namespace

int main() {
  mvrun::Plugin plugin;
  mvrun::Image src({0, 0, kW, kH}), dst({0, 0, kW, kH});
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      float* p = src.pixel(x, y);
      p[0] = float(x) / kW;
      p[1] = float(y) / kH;
      p[2] = 0.5f;
      p[3] = 1.0f;
    }
  const mvrun::RenderArgs args = mvrun::RenderArgs::full(src.bounds());
  mvbench::busyLUTPath();  // the test LUT's file, written before anything is counted

  const mvheap::Shares base = mvheap::shares();
  std::vector<Row> rows;
  const char* states[] = {"idle", "default frame", "busy frame", "purged", "destroyed"};
  long long firstPlugin[5] = {};
  bool failed = false;
  for (const int n : {1, 100, 1000}) {
    std::vector<std::unique_ptr<mvrun::Instance>> fx;
    const auto measure = [&](int state) {
      const mvheap::Shares s = mvheap::shares();
      Row r{n, states[state], s.plugin - base.plugin, 0, (s.host - base.host) / n, mvheap::processHeap(), false};
      if (n == 1) {
        firstPlugin[state] = r.pluginTotal;
      } else {
        r.pluginFurther = (r.pluginTotal - firstPlugin[state]) / (n - 1);
        r.hasFurther = true;
      }
      rows.push_back(r);
    };
    const auto renderAll = [&] {
      for (auto& f : fx) {
        f->setImage("Source", &src);
        f->setImage("Output", &dst);
        if (f->render(args) != kOfxStatOK) failed = true;
      }
    };
    for (int i = 0; i < n; ++i) fx.push_back(plugin.createInstance());
    measure(0);
    renderAll();
    measure(1);
    for (auto& f : fx) mvbench::setBusyGrade(*f);
    renderAll();
    measure(2);
    for (auto& f : fx) f->callAction(kOfxActionPurgeCaches);
    measure(3);
    fx.clear();
    measure(4);
  }

  std::printf("%9s  %-13s  %14s  %21s  %17s  %12s\n", "instances", "state", "plug-in, total", "plug-in, each further",
              "runner, each", "process heap");
  for (const Row& r : rows) {
    char further[32] = "-";
    if (r.hasFurther) std::snprintf(further, sizeof further, "%.1f KB", kb(r.pluginFurther));
    std::printf("%9d  %-13s  %11.1f KB  %21s  %14.1f KB  %9.1f MB\n", r.instances, r.state, kb(r.pluginTotal), further,
                kb(r.runnerEach), kb(r.heap) / 1024.0);
  }

  // The goals, on the 1000-instance figures: an idle instance, and one that has
  // rendered, beyond the caches the instances share.
  long long idle = 0, rendered = 0;
  for (const Row& r : rows)
    if (r.instances == 1000) {
      if (std::string(r.state) == "idle") idle = r.pluginFurther;
      if (std::string(r.state) == "default frame" || std::string(r.state) == "busy frame")
        rendered = std::max(rendered, r.pluginFurther);
    }
  std::printf("\nidle instance: %.1f KB (goal %lld KB); rendered instance: %.1f KB (goal %lld KB)%s\n", kb(idle),
              kIdleGoal >> 10, kb(rendered), kRenderedGoal >> 10, failed ? "; a render FAILED" : "");
  return failed || idle > kIdleGoal || rendered > kRenderedGoal ? 1 : 0;
}
