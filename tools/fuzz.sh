#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them.
#   tools/fuzz.sh                 every target, 1,000,000 runs each
#   tools/fuzz.sh cube 5000000    one target (fuzz/fuzz_cube.cpp), a given number of runs
#   tools/fuzz.sh all 20000       every target, a given number of runs
#   tools/fuzz.sh host 1000000 3600
#                                 at most the given runs and at most the given seconds
#   tools/fuzz.sh parsers 20000   every target but fuzz_host (the file parsers), which
#                                 builds without the bundle
# fuzz_host (host-action scripts played against the bundle; each run is a script of
# up to 256 actions, so far slower than a parser's run) gets a fiftieth of the runs
# in the "all" case; named on its own (tools/fuzz.sh host 100000) it gets them all.
# It prints the scripts and actions it played ("host-script: ...").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
build="$here/build-fuzz"
runs=${2:-1000000}
seconds=${3:-0}  # 0: no time limit
targets=()
if [ $# -ge 1 ] && [ "$1" != all ] && [ "$1" != parsers ]; then targets=("fuzz_$1"); else
  for f in "$here"/fuzz/fuzz_*.cpp; do
    t=$(basename "${f%.cpp}")
    [ "${1:-all}" = parsers ] && [ "$t" = fuzz_host ] && continue
    targets+=("$t")
  done
fi
mkdir -p "$build"
# Several runs may share the build folder: configure and build one at a time,
# and build only the targets asked for, so a broken target stops only its own run.
(
  flock 9
  log="$build/build.log"
  if ! { CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DMV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" --target "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz build FAILED (see $log)"
    exit 1
  fi
) 9>"$build/.lock"
for t in "${targets[@]}"; do
  corpus="$build/corpus_$t"
  mkdir -p "$corpus"
  seeds="$here/fuzz/seeds/${t#fuzz_}"
  echo "== $t: $runs runs"
  dirs=("$corpus"); [ -d "$seeds" ] && dirs+=("$seeds")
  # MV_FUZZ_TAG names this run's log, so several runs of one target can share the
  # build folder and its corpus (tools/fuzz.sh host N on each core).
  log="$build/$t${MV_FUZZ_TAG:+-$MV_FUZZ_TAG}.log"
  rc=0
  n=$runs
  extra=(-max_len=65536 -timeout=10)
  scratch=""
  if [ "$t" = fuzz_host ]; then
    if [ $# -lt 1 ] || [ "$1" = all ]; then n=$(( runs / 50 > 20 ? runs / 50 : 20 )); fi
    # The player's fixtures (and a crashed run's leftovers) go to a folder of this
    # run inside the build folder. Leaks are looked for at exit: a check after every
    # input would run most inputs twice, as the plug-in's caches grow.
    scratch=$(mktemp -d "$build/scratch.XXXXXX")
    extra=(-max_len=4096 -timeout=120 -detect_leaks=0)
  fi
  # Undefined behaviour stops the run like a crash does, and the input that found it
  # is kept in the build folder.
  # Allocation stacks of 8 frames (30 by default) are enough to find a fault's owner
  # and spare the host fuzzer, which allocates a lot, a third of its time.
  TMPDIR="${scratch:-${TMPDIR:-/tmp}}" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=8}" \
    LSAN_OPTIONS=suppressions="$here/tests/lsan.supp" \
    "$build/fuzz/$t" -runs="$n" -max_total_time="$seconds" "${extra[@]}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$t-" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  [ -n "$scratch" ] && rm -rf "$scratch"
  grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|Done|host-script' "$log" || true
  if [ "$rc" != 0 ]; then echo "$t FAILED (see $log)"; exit 1; fi
done
