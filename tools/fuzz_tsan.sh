#!/usr/bin/env bash
# Plays host-action scripts (fuzz/host_script.h) on several threads at once against
# the plug-in bundle, both built with ThreadSanitizer: each thread its own instances,
# playing the seed scripts, copies of them with random bytes changed, and random
# scripts, for the given number of seconds.
#   tools/fuzz_tsan.sh          600 seconds on 4 threads
#   tools/fuzz_tsan.sh 60 3     60 seconds on 3 threads
# Any report from ThreadSanitizer, or a broken invariant, fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
build="$here/build-tsan"
seconds=${1:-600}
threads=${2:-4}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_TSAN=ON -DMV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target MorvaneWorkspace mv-host-script

# The player's fixtures go to a folder of this run inside the build folder, so a run
# that ThreadSanitizer stops half way leaves nothing in the temporary folder.
scratch=$(mktemp -d "$build/scratch.XXXXXX")
log="$build/host-script-tsan.log"
trap 'rm -rf "$scratch"' EXIT
rc=0
TMPDIR="$scratch" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "$build/fuzz/mv-host-script" --threads "$threads" --seconds "$seconds" "$here/fuzz/seeds/host" >"$log" 2>&1 || rc=$?
grep -F 'host-script:' "$log" || true
if [ "$rc" -ne 0 ] || grep -q 'ThreadSanitizer' "$log"; then
  tail -n 80 "$log"
  echo "fuzz_tsan: FAILED (exit status $rc; the whole output is in $log)" >&2
  exit 1
fi
echo "fuzz_tsan: no data race reported"
