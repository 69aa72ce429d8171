#!/usr/bin/env bash
# GET /api/health under load: za-anpr-server beside a reference server on
# FastAPI + uvicorn (bench/health_reference_app.py) answering the same bytes,
# both measured in the same run with wrk, 64 connections. Prints requests/s
# and the 99th-percentile latency of each. Goal: at least 5 times the
# reference's requests/s at a lower p99.
#
#   bench/server_health_bench.sh [build-dir] [seconds] [rounds]   (default: build, 10, 2)
#
# Needs wrk (setup.sh installs it) and, for the reference only, Debian's
# python3-fastapi and python3-uvicorn:
#   apt-get install python3-fastapi python3-uvicorn
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_PER_RUN="${2:-10}"
ROUNDS="${3:-2}"
SERVER="$BUILD/bin/za-anpr-server"
[ -x "$SERVER" ] || { echo "build za-anpr-server first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (setup.sh installs it)" >&2; exit 1; }
python3 -c 'import fastapi, uvicorn' 2>/dev/null \
  || { echo "the reference needs python3-fastapi and python3-uvicorn" >&2; exit 1; }

home="$(mktemp -d)"
ours_pid=""
ref_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$ref_pid" ] && kill "$ref_pid" 2>/dev/null && wait "$ref_pid" 2>/dev/null || true
  case "$home" in /tmp/*) rm -rf -- "$home" ;; esac
}
trap cleanup EXIT

# A temporary HOME; no model service (the models stay unloaded, which the
# health answer only reports), no vehicle-attribute client, no monitor.
export HOME="$home"
export ZANTREL_MODEL_BASE_URL="http://127.0.0.1:9/"
export ANPR_MMC_ENABLED=false
unset ZANTREL_MMC_URL ZANTREL_VERBOSE
mkdir -p "$home/.zantrel"
printf 'health:\n  enabled: false\n' > "$home/.zantrel/server_config.yaml"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() {
  for _ in $(seq 200); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/api/health" && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

ours_port="$(free_port)"
"$SERVER" --host 127.0.0.1 --port "$ours_port" > "$home/server.log" 2>&1 &
ours_pid=$!
wait_up "$ours_port"
curl -s "http://127.0.0.1:$ours_port/api/health" > "$home/health.json"

ref_port="$(free_port)"
python3 "$ROOT/bench/health_reference_app.py" "$home/health.json" "$ref_port" > "$home/reference.log" 2>&1 &
ref_pid=$!
wait_up "$ref_port"

ours_bytes=$(curl -s "http://127.0.0.1:$ours_port/api/health" | wc -c)
ref_bytes=$(curl -s "http://127.0.0.1:$ref_port/api/health" | wc -c)
echo "answer: za-anpr-server $ours_bytes bytes, reference $ref_bytes bytes"

# wrk's requests/s and 99% latency in ms.
measure() {
  wrk -t4 -c64 -d"${SECONDS_PER_RUN}s" --latency "http://127.0.0.1:$1/api/health" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.2f %s\n", rps, p99, (bad == "" ? 0 : bad) }'
}

wrk -t4 -c64 -d2s "http://127.0.0.1:$ours_port/api/health" > /dev/null  # warm up
wrk -t4 -c64 -d2s "http://127.0.0.1:$ref_port/api/health" > /dev/null
printf '%-6s %-16s %12s %10s %8s\n' round server "requests/s" "p99 (ms)" non-2xx
for round in $(seq "$ROUNDS"); do
  read -r rps p99 bad < <(measure "$ours_port")
  printf '%-6s %-16s %12s %10s %8s\n' "$round" za-anpr-server "$rps" "$p99" "$bad"
  read -r rps p99 bad < <(measure "$ref_port")
  printf '%-6s %-16s %12s %10s %8s\n' "$round" "fastapi+uvicorn" "$rps" "$p99" "$bad"
done
