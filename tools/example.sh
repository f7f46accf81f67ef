#!/usr/bin/env bash
# Builds the plug-in bundle and the runner, then grades the bundled example still
# through the bundle, matched to the second example still with Match Reference:
# out/example-graded.png, with the match status printed. Extra arguments go to
# mv-run, for example: tools/example.sh --set matchMethod=1 --set exposure=0.5
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target MorvaneWorkspace mv-run
mkdir -p "$here/out"
"$here/build/runner/mv-run" --set inputEncoding="Photo / sRGB" --set referenceEncoding="Photo / sRGB" \
  --reference "$here/examples/chelsea.jpg" --save-profile "$here/out/example-match.txt" --force \
  "$@" "$here/examples/coffee.jpg" "$here/out/example-graded.png"
echo "wrote $here/out/example-graded.png"
