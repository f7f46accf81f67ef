// libFuzzer target: each input is a script of host actions (see host_script.h),
// played through the runner against this build's plug-in bundle, which carries the
// same sanitizers and coverage as this program. The bundle is loaded once; every
// input starts with no instances. The count of scripts and actions played is printed
// at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_script.h"

namespace {
void printStats() { std::fprintf(stderr, "%s\n", mvhost::statsLine().c_str()); }
}  // namespace

// MV_HOST_SCRIPT_SEEDS=DIR: write the seed scripts into DIR and stop.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mvhost::setUp();
  if (const char* dir = std::getenv("MV_HOST_SCRIPT_SEEDS")) {
    mvhost::writeSeeds(dir);
    std::exit(0);
  }
  std::atexit(printStats);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mvhost::play(data, size);
  return 0;
}
