// mv-host-script: plays host-action scripts (see host_script.h) against the bundle.
//
//   mv-host-script FILE|DIR...                    each script once, in order
//   mv-host-script --threads N --seconds S DIR... N threads at once for S seconds, each
//                                                 playing the given scripts, copies of
//                                                 them with random bytes changed, and
//                                                 random scripts
//   mv-host-script --write-seeds DIR              writes the seed scripts into DIR
//
// The ThreadSanitizer run (tools/fuzz_tsan.sh) uses the second form. Exits non-zero
// (aborting) on a broken invariant; prints the count of scripts and actions played.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_script.h"

namespace {

using Script = std::vector<std::uint8_t>;

Script readScript(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Script(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void usage() {
  std::fprintf(stderr,
               "usage: mv-host-script [--threads N --seconds S] FILE|DIR...\n"
               "       mv-host-script --write-seeds DIR\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  double seconds = 0;
  std::string seedDir;
  std::vector<Script> scripts;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--write-seeds" && i + 1 < argc)
      seedDir = argv[++i];
    else if (!a.empty() && a[0] == '-')
      usage();
    else
      inputs.push_back(a);
  }

  mvhost::setUp();
  if (!seedDir.empty()) {
    mvhost::writeSeeds(seedDir);
    return 0;
  }
  for (const std::string& in : inputs) {
    if (std::filesystem::is_directory(in)) {
      for (const auto& e : std::filesystem::directory_iterator(in))
        if (e.is_regular_file()) scripts.push_back(readScript(e.path()));
    } else {
      scripts.push_back(readScript(in));
    }
  }

  if (threads <= 0) {
    for (const Script& s : scripts) mvhost::play(s.data(), s.size());
    std::printf("%s\n", mvhost::statsLine().c_str());
    return 0;
  }
  if (scripts.empty()) usage();

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(0x9e3779b9u + unsigned(t));
      while (std::chrono::steady_clock::now() < end) {
        Script s = scripts[rng() % scripts.size()];
        switch (rng() % 3) {
          case 0:
            break;
          case 1:  // the script with some bytes changed
            for (int k = 0, n = 1 + int(rng() % 8); k < n && !s.empty(); ++k) s[rng() % s.size()] = std::uint8_t(rng());
            break;
          default:  // random bytes
            s.resize(16 + rng() % 512);
            for (auto& b : s) b = std::uint8_t(rng());
            break;
        }
        mvhost::play(s.data(), s.size());
      }
    });
  }
  for (std::thread& th : pool) th.join();
  std::printf("%s\n", mvhost::statsLine().c_str());
  return 0;
}
