// For tests of the CPU paths: a render through one path for the life of an object,
// and the equality the vector paths promise with the scalar kernel.
#ifndef MV_TESTS_CPU_PATH_H
#define MV_TESTS_CPU_PATH_H

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <string>

// Renders through one CPU path for the life of an object: the plug-in reads
// MV_CPU_PATH on every render ("scalar" is the shared kernel itself).

class ScopedCpuPath {
 public:
  explicit ScopedCpuPath(const char* name) {
    if (const char* old = getenv("MV_CPU_PATH")) saved_ = old, had_ = true;
    setenv("MV_CPU_PATH", name, 1);
  }
  ~ScopedCpuPath() {
    if (had_)
      setenv("MV_CPU_PATH", saved_.c_str(), 1);
    else
      unsetenv("MV_CPU_PATH");
  }
  ScopedCpuPath(const ScopedCpuPath&) = delete;
  ScopedCpuPath& operator=(const ScopedCpuPath&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// The same value: the same bits (the sign of zero included), or NaN in both.
inline bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

#endif
