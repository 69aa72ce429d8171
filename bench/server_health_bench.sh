#!/usr/bin/env bash
# GET /api/health under load: za-anpr-server beside a reference server on
# FastAPI + uvicorn with 8 workers (bench/health_reference_app.py) answering
# the same bytes, and, when OLD_SERVER names one, another build of
# za-anpr-server (an earlier engine): all measured with wrk, 64
# connections, in alternating rounds of the same run. Prints requests/s and
# the 99th-percentile latency of each round and their medians; then what
# 1,000 idle connections cost each za-anpr-server (resident memory and
# threads, read from /proc). Goals: at least the earlier build's
# requests/s at no worse p99, at least 5 times the reference's; 1,000 idle
# connections under 64 MiB and no thread each.
#
#   [OLD_SERVER=path/to/za-anpr-server] [REFERENCE=0] [NEW_CONNECTIONS=1] [CONNECTIONS=N] [BODY=1] \
#     bench/server_health_bench.sh [build-dir] [seconds] [rounds]   (default: build, 10, 3)
#
# REFERENCE=0 leaves the reference out (then python3 alone is needed);
# NEW_CONNECTIONS=1 sends every request on a connection of its own
# ("Connection: close"), which measures what taking a connection costs;
# CONNECTIONS sets wrk's connections (default 64; 1: a client alone);
# BODY=1 sends, in place of the health request, POST /api/watchlist with
# the body {} (refused 422 before anything is written; counted non-2xx),
# a request that brings a body.
#
# Needs wrk (setup.sh installs it) and, for the reference only, Debian's
# python3-fastapi and python3-uvicorn (for /usr/bin/python3):
#   apt-get install python3-fastapi python3-uvicorn
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECONDS_PER_RUN="${2:-10}"
ROUNDS="${3:-3}"
SERVER="$BUILD/bin/za-anpr-server"
OLD_SERVER="${OLD_SERVER:-}"
[ -x "$SERVER" ] || { echo "build za-anpr-server first" >&2; exit 1; }
[ -z "$OLD_SERVER" ] || [ -x "$OLD_SERVER" ] || { echo "OLD_SERVER is not a program: $OLD_SERVER" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (setup.sh installs it)" >&2; exit 1; }
REFERENCE="${REFERENCE:-1}"
WRK_HEADER=()
[ "${NEW_CONNECTIONS:-0}" = 1 ] && WRK_HEADER=(-H "Connection: close")
CONNECTIONS="${CONNECTIONS:-64}"
THREADS=$(( CONNECTIONS < 4 ? CONNECTIONS : 4 ))
TARGET=/api/health
PYTHON=""
if [ "$REFERENCE" = 1 ]; then
  for p in python3 /usr/bin/python3; do
    if "$p" -c 'import fastapi, uvicorn' 2>/dev/null; then PYTHON="$p"; break; fi
  done
  [ -n "$PYTHON" ] || { echo "the reference needs python3-fastapi and python3-uvicorn (REFERENCE=0 leaves it out)" >&2; exit 1; }
else
  PYTHON=python3
fi

home="$(mktemp -d)"
if [ "${BODY:-0}" = 1 ]; then
  TARGET=/api/watchlist
  printf 'wrk.method = "POST"\nwrk.body = "{}"\nwrk.headers["Content-Type"] = "application/json"\n' > "$home/post.lua"
  WRK_HEADER+=(-s "$home/post.lua")
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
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
# One client (wrk) with 64 connections, and a new run's while the last
# run's are still closing: the per-address limit is raised above that.
printf 'health:\n  enabled: false\nserver:\n  max_connections_per_client: 256\n' > "$home/.zantrel/server_config.yaml"

free_port() { "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() {
  for _ in $(seq 400); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/api/health" && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

# name port pid, one line per server.
servers=()
start_ours() {  # NAME PROGRAM
  local port
  port="$(free_port)"
  "$2" --host 127.0.0.1 --port "$port" > "$home/$1.log" 2>&1 &
  pids+=($!)
  wait_up "$port"
  servers+=("$1 $port $!")
}
start_ours za-anpr-server "$SERVER"
[ -z "$OLD_SERVER" ] || start_ours earlier-build "$OLD_SERVER"
ours_port="$(echo "${servers[0]}" | cut -d' ' -f2)"
curl -s "http://127.0.0.1:$ours_port/api/health" > "$home/health.json"

if [ "$REFERENCE" = 1 ]; then
  ref_port="$(free_port)"
  "$PYTHON" "$ROOT/bench/health_reference_app.py" "$home/health.json" "$ref_port" 8 > "$home/reference.log" 2>&1 &
  pids+=($!)
  wait_up "$ref_port"
  servers+=("fastapi+uvicorn×8 $ref_port 0")
fi

for s in "${servers[@]}"; do
  read -r name port _ <<< "$s"
  echo "answer of $name: $(curl -s "http://127.0.0.1:$port/api/health" | wc -c) bytes"
done
echo "load: $(uptime)"

# wrk's requests/s and 99% latency in ms.
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "${WRK_HEADER[@]}" "http://127.0.0.1:$1$TARGET" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.2f %s\n", rps, p99, (bad == "" ? 0 : bad) }'
}

for s in "${servers[@]}"; do
  read -r _ port _ <<< "$s"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "${WRK_HEADER[@]}" "http://127.0.0.1:$port$TARGET" > /dev/null  # warm up
done
printf '%-6s %-20s %12s %10s %8s\n' round server "requests/s" "p99 (ms)" non-2xx
results="$home/results.txt"
for round in $(seq "$ROUNDS"); do
  for s in "${servers[@]}"; do
    read -r name port _ <<< "$s"
    read -r rps p99 bad < <(measure "$port")
    printf '%-6s %-20s %12s %10s %8s\n' "$round" "$name" "$rps" "$p99" "$bad"
    echo "$name $rps $p99" >> "$results"
  done
done
echo "medians:"
for s in "${servers[@]}"; do
  read -r name _ _ <<< "$s"
  rps="$(grep "^$name " "$results" | awk '{ print $2 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  p99="$(grep "^$name " "$results" | awk '{ print $3 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
  printf '  %-20s %12s requests/s, p99 %s ms\n' "$name" "$rps" "$p99"
done
echo "load: $(uptime)"

# 1,000 idle connections (each has sent the first line of a request).
idle_cost() {  # PORT PID
  "$PYTHON" - "$1" "$2" <<'EOF'
import socket, sys, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
def status():
    d = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
    return int(d["VmRSS"].split()[0]), int(d["Threads"])
rss0, threads0 = status()
socks = []
for i in range(1000):
    s = socket.socket()
    s.bind((f"127.0.{1 + i // 60}.{2 + i % 60}", 0))  # 60 per address, under the per-address limit
    s.connect(("127.0.0.1", port))
    s.send(b"GET /api/health HTTP/1.1\r\n")
    socks.append(s)
time.sleep(1.5)
rss1, threads1 = status()
print(f"{(rss1 - rss0) / 1024:.1f} MiB, {threads1 - threads0:+d} threads")
for s in socks: s.close()
EOF
}
for s in "${servers[@]}"; do
  read -r name port pid <<< "$s"
  [ "$pid" != 0 ] || continue
  echo "1,000 idle connections, $name: $(idle_cost "$port" "$pid")"
done
