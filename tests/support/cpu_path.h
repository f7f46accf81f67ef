// Renders through one CPU path for the life of an object: the plug-in reads
// MV_CPU_PATH on every render ("scalar" is the shared kernel itself).
#ifndef MV_TESTS_CPU_PATH_H
#define MV_TESTS_CPU_PATH_H

#include <stdlib.h>

#include <string>

class ScopedCpuPath {
 public:
  explicit ScopedCpuPath(const char* name) {
    if (const char* old = getenv("MV_CPU_PATH")) saved_ = old, had_ = true;
    setenv("MV_CPU_PATH", name, 1);
  }
  ~ScopedCpuPath() {
    if (had_) setenv("MV_CPU_PATH", saved_.c_str(), 1);
    else unsetenv("MV_CPU_PATH");
  }
  ScopedCpuPath(const ScopedCpuPath&) = delete;
  ScopedCpuPath& operator=(const ScopedCpuPath&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

#endif
