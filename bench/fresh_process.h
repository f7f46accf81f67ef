// Benchmarks of what a fresh process pays once: the program runs itself again as a
// child with a setting in its environment that its main() looks for, and the child
// prints one line of figures for the parent to read.
#ifndef MV_BENCH_FRESH_PROCESS_H
#define MV_BENCH_FRESH_PROCESS_H

#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace mvbench {

// CPU time of the whole process (every thread) in milliseconds.
inline double processMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// Runs this program again with environment (shell words such as NAME='value') and
// returns the numbers of the line it prints that begins with tag; rest gets the
// line's words after the numbers. Empty when the child failed or printed no such line.
inline std::vector<double> figuresFromFreshProcess(const std::string& environment, const std::string& tag,
                                                   std::string* rest = nullptr) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  FILE* child = popen((environment + " '" + self + "'").c_str(), "r");
  if (!child) return {};
  std::vector<double> figures;
  char line[1024];
  while (std::fgets(line, sizeof line, child)) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != tag) continue;
    figures.clear();
    double v;
    while (in >> v) figures.push_back(v);
    in.clear();
    if (rest) std::getline(in >> std::ws, *rest);
  }
  if (pclose(child) != 0) return {};
  return figures;
}

// The benchmarks' own main(), after a program's check for its child setting.
inline int runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace mvbench

#endif
