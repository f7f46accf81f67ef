#!/usr/bin/env bash
# Builds the plug-in bundle and the concurrent-render test with ThreadSanitizer and
# runs the test: instances rendering at once on several threads, one instance rendering
# several frames at once, and user edits of another instance meanwhile, with the caches
# filling while other renders read them. Any report from ThreadSanitizer fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
build="$here/build-tsan"
test="test_integration_threads"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_TSAN=ON -DMV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target MorvaneWorkspace "$test"

# The test's scratch files go to a folder of this run inside the build folder, so a
# run that ThreadSanitizer stops half way leaves nothing in the temporary folder.
scratch=$(mktemp -d "$build/scratch.XXXXXX")
log="$build/$test.log"
trap 'rm -rf "$scratch"' EXIT
rc=0
TMPDIR="$scratch" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/tests/$test" >"$log" 2>&1 || rc=$?
grep -F '[ threads  ]' "$log" || true
if [ "$rc" -ne 0 ] || grep -q 'ThreadSanitizer' "$log"; then
  tail -n 80 "$log"
  echo "tsan: FAILED (exit status $rc; the whole output is in $log)" >&2
  exit 1
fi
echo "tsan: no data race reported"
