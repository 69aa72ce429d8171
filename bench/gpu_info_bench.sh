#!/usr/bin/env bash
# Wall time of `za-anpr gpu-info` (start, ONNX Runtime load, provider list,
# CUDA runtime and TensorRT probes, runtime store scan, report), in a fresh
# temporary HOME. Goal: under 0.5 s.
#
#   bench/gpu_info_bench.sh [build-dir] [runs]      (default: build, 20)
#
# ZANTREL_ORT_LIBRARY, when set, chooses the runtime measured (for instance
# the GPU-capable one that bench/gpu_setup_cuda.sh installs).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-20}"
CLI="$BUILD/bin/za-anpr"
[ -x "$CLI" ] || { echo "build za-anpr first" >&2; exit 1; }

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home"

"$CLI" gpu-info | sed -n '/Model Backend Support/,/Backends ready/p'
"$CLI" gpu-info > /dev/null  # warm the page cache
times=()
for _ in $(seq "$RUNS"); do
  start=$(date +%s%N)
  "$CLI" gpu-info > /dev/null
  times+=($(( ($(date +%s%N) - start) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk -v runs="$RUNS" '
  { t[NR] = $1; sum += $1 }
  END { printf "gpu-info wall time over %d runs: min %.1f ms, median %.1f ms, mean %.1f ms, max %.1f ms\n",
        runs, t[1] / 1000, t[int((NR + 1) / 2)] / 1000, sum / NR / 1000, t[NR] / 1000 }'
