#!/usr/bin/env bash
# Builds the plug-in bundle and the runner, then grades the bundled example still
# through the bundle: out/example-graded.png. Extra arguments go to mv-run, for
# example: tools/example.sh --set inputEncoding="Photo / sRGB" --set exposure=0.5
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target MorvaneWorkspace mv-run
mkdir -p "$here/out"
"$here/build/runner/mv-run" "$@" "$here/examples/coffee.jpg" "$here/out/example-graded.png"
echo "wrote $here/out/example-graded.png"
