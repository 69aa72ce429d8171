#!/usr/bin/env bash
# `za-anpr gpu-setup cuda` with the real GPU-capable runtime (onnxruntime-gpu
# 1.30.0: from ZANTREL_RUNTIME_FEED when set, else from the npm package
# onnxruntime-node@1.30.0, about 110 MB) in a temporary HOME: install, load
# check in a fresh process, provider verification; then the same command
# again (already installed: verification only) and gpu-info's time with that
# runtime. Not run by the tests: it downloads from the npm registry.
#
#   bench/gpu_setup_cuda.sh [build-dir]      (default: build)
#
# The "GPU ready" line carries the CUDA runtime version when the machine has a
# libcudart.so the loader finds. The last run repeats the verification with
# the test stand-in for that library failing its version call (as on a
# machine without a usable CUDA runtime), which gives the bare "GPU ready".
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
CLI="$BUILD/bin/za-anpr"
[ -x "$CLI" ] && [ -x "$BUILD/bin/za-anpr-pkg" ] && [ -x "$BUILD/bin/za-anpr-ort-check" ] ||
  { echo "build za-anpr, za-anpr-pkg and za-anpr-ort-check first" >&2; exit 1; }

# npm keeps using the user's cache, so a second run downloads nothing.
export npm_config_cache="${npm_config_cache:-$HOME/.npm}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset ZANTREL_ORT_LIBRARY ZANTREL_INSTALLER

start=$(date +%s%N)
"$CLI" gpu-setup cuda
echo "gpu-setup cuda took $(( ($(date +%s%N) - start) / 1000000 )) ms"
echo "----- again"
"$CLI" gpu-setup cuda
echo "----- gpu-info with the installed runtime"
ZANTREL_ORT_LIBRARY="$home/.zantrel/runtimes/onnxruntime-gpu/lib/libonnxruntime.so.1" \
  "$ROOT/bench/gpu_info_bench.sh" "$BUILD" 10

stand_in="$BUILD/tests/cli/fake_gpu/cuda"
if [ -e "$stand_in/libcudart.so" ]; then
  echo "----- verification without a usable CUDA runtime (stand-in libcudart.so failing)"
  LD_LIBRARY_PATH="$stand_in" ZANTREL_FAKE_CUDART_STATUS=35 "$CLI" gpu-setup cuda | sed -n '/Verifying/,$p'
fi
