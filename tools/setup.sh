#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the fuzzers need on a
# fresh Debian 12 machine. Safe to run again: it installs only what is missing.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libstb-dev
  libopencolorio-dev
  libopenimageio-dev
  libsleef-dev libhwy-dev
  clang-14 libclang-rt-14-dev
  locales
  python3 python3-numpy python3-onnx
  opencl-headers ocl-icd-opencl-dev pocl-opencl-icd clinfo
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with decimal commas, so tests can prove that number parsing and
# printing ignore the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# ONNX Runtime for the exposure model: the Linux x86-64 CPU library of the npm package
# onnxruntime-node, fetched once into a cache outside the source tree. The build copies
# it into the bundle under a name of our own; nothing of it is committed.
ort_version=1.20.1
ort_cache="${XDG_CACHE_HOME:-$HOME/.cache}/morvane"
ort_tarball="$ort_cache/onnxruntime-node-$ort_version.tgz"
ort_library="$ort_cache/libonnxruntime.so.$ort_version"
# The registry's sha512 integrity for the tarball is
# di/I4HDXRw+FLgq+TyHmQEDd3cEp9iFFZm0r4uJ1Wd7b/WE1VXtKWo8yemex347c6GNF/3Pv86ZfPhIWxORr0w==
ort_tarball_sha256=0d8e3928e14fd4e2bdcf4feabbd5db689ba980ccabb9c806f43a303cdc13c5a5
ort_library_sha256=b7ccdd4204a273d0f2812958c7b074f3632d1de3ab91252a8791fe6da7046d19

sha256_matches() { [ -f "$2" ] && echo "$1  $2" | sha256sum --check --status; }

if ! sha256_matches "$ort_library_sha256" "$ort_library"; then
  mkdir -p "$ort_cache"
  if ! sha256_matches "$ort_tarball_sha256" "$ort_tarball"; then
    if ! command -v npm >/dev/null 2>&1; then
      export DEBIAN_FRONTEND=noninteractive
      $SUDO apt-get update -qq
      $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
    fi
    rm -f "$ort_tarball"
    (cd "$ort_cache" && npm pack --silent "onnxruntime-node@$ort_version" >/dev/null)
    if ! sha256_matches "$ort_tarball_sha256" "$ort_tarball"; then
      rm -f "$ort_tarball"
      echo "setup: onnxruntime-node-$ort_version.tgz does not have the expected checksum" >&2
      exit 1
    fi
  fi
  # Extract beside the final name and rename, so an interrupted run leaves nothing half
  # written; -m gives the file the current time, so the build sees it as new.
  rm -rf "$ort_cache"/extract.*
  staging=$(mktemp -d "$ort_cache/extract.XXXXXX")
  tar -xzmf "$ort_tarball" -C "$staging" "package/bin/napi-v3/linux/x64/libonnxruntime.so.$ort_version"
  mv -f "$staging/package/bin/napi-v3/linux/x64/libonnxruntime.so.$ort_version" "$ort_library"
  rm -rf "$staging"
  if ! sha256_matches "$ort_library_sha256" "$ort_library"; then
    rm -f "$ort_library"
    echo "setup: libonnxruntime.so.$ort_version from the package does not have the expected checksum" >&2
    exit 1
  fi
fi
