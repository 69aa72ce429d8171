#!/usr/bin/env bash
# Installs the GPU-capable ONNX Runtime (onnxruntime-gpu 1.30.0, from the npm
# package onnxruntime-node@1.30.0, about 110 MB) into a temporary HOME with
# za-anpr-pkg, then probes the installed library apart from any loaded
# runtime. Not run by the tests: it downloads from the npm registry.
#
#   bench/runtime_gpu_install.sh [build-dir]      (default: build)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PKG="$BUILD/bin/za-anpr-pkg"
PROBE="$BUILD/bin/probe_runtime"
[ -x "$PKG" ] && [ -x "$PROBE" ] || { echo "build za-anpr-pkg and probe_runtime first" >&2; exit 1; }

# npm keeps using the user's cache, so a second run downloads nothing.
export npm_config_cache="${npm_config_cache:-$HOME/.npm}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset ZANTREL_RUNTIME_FEED

start=$(date +%s%N)
"$PKG" install onnxruntime-gpu
echo "install took $(( ($(date +%s%N) - start) / 1000000 )) ms"
"$PKG" list
echo "active: $(cat "$home/.zantrel/runtimes/active")"
"$PROBE" "$home/.zantrel/runtimes/onnxruntime-gpu/lib/libonnxruntime.so.1" | tee "$home/probe.txt"
grep -q CUDAExecutionProvider "$home/probe.txt" && echo "CUDAExecutionProvider listed"
