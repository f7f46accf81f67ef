#!/usr/bin/env bash
# Installs what is missing, builds everything (plug-in bundle, runner, tests,
# benchmarks) and runs every test. Then repeats the tests in an AddressSanitizer and
# UndefinedBehaviorSanitizer build, and gives every fuzz target a short run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
jobs=$(nproc)

cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j "$jobs"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

if [ "${MV_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_SANITIZE=ON -DMV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$here/build-asan" -j "$jobs"
  (cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$here/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")
fi

# Keep the fuzz targets building and clean on a short run (tools/fuzz.sh runs them long).
if [ "${MV_SKIP_FUZZ:-0}" != 1 ]; then
  "$here/tools/fuzz.sh" all 20000
fi
