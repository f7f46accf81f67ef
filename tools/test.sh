#!/usr/bin/env bash
# Installs what is missing, builds everything (plug-in bundle, runner, tests,
# benchmarks) and runs every test. Then repeats the tests in an AddressSanitizer and
# UndefinedBehaviorSanitizer build, runs the concurrent-render test under
# ThreadSanitizer (tools/tsan.sh) and gives every parser fuzz target a short run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
jobs=$(nproc)

# Tests must leave the temporary folder as they found it. Each run gets a temporary
# folder of its own (TMPDIR), so other jobs on the machine cannot disturb the check:
# anything the tests leave in it fails the run, whether the tests passed or not.
# Open to every user, as the shared folder is: tests that drop root to check what
# another user may write must still reach their files.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mv-test-sh.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
run_tests() {  # build folder, then any environment settings for ctest
  local dir=$1 tmp left status=0
  shift
  tmp="$scratch/$(basename "$dir")"
  mkdir -p "$tmp"
  chmod 1777 "$tmp"
  (cd "$dir" && env TMPDIR="$tmp" "$@" ctest --output-on-failure -j "$jobs") || status=$?
  left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 1 -print | LC_ALL=C sort)
  if [ -n "$left" ]; then
    echo "test.sh: the tests in $dir left these in their temporary folder:" >&2
    printf '  %s\n' $left >&2
    status=1
  fi
  rm -rf "$tmp"
  return $status
}

cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j "$jobs"
run_tests "$here/build"

if [ "${MV_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_SANITIZE=ON -DMV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$here/build-asan" -j "$jobs"
  run_tests "$here/build-asan" ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$here/tests/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1
fi

# Renders at once on several threads, under ThreadSanitizer (about 2 to 3 minutes).
if [ "${MV_SKIP_TSAN:-0}" != 1 ]; then
  "$here/tools/tsan.sh"
fi

# Keep the parser fuzz targets building and clean on a short run (tools/fuzz.sh runs
# them long). The host-action fuzzer's seeds were played by the suites above
# (HostScripts.SeedsPlayClean, with the sanitizers in build-asan); its libFuzzer build
# compiles the whole bundle again, so it runs on its own: tools/fuzz.sh host N.
if [ "${MV_SKIP_FUZZ:-0}" != 1 ]; then
  "$here/tools/fuzz.sh" parsers 20000
fi
