#!/usr/bin/env bash
# Runs the libFuzzer targets (fuzz/, built with -DZANTREL_FUZZ=ON) for a
# given time each, several at once, and prints per target the executions,
# the coverage libFuzzer reports (cov: code edges reached, ft: features)
# and the findings (crashes, sanitizer reports, broken checks, time-outs,
# running out of memory), with the file of each finding.
#
#   bench/fuzz.sh [-t SECONDS] [-j JOBS] [-b BUILD] [-o OUT] [TARGET...]
#
#   -t  seconds per target (default 60)
#   -j  targets run at once (default: half the cores)
#   -b  the fuzz build folder (default build-fuzz); configured with clang
#       and built when needed
#   -o  where corpora, logs and findings go (default BUILD/fuzz-run); the
#       corpus of each target grows from run to run
#   TARGET  names without "fuzz_" (default: every target built)
#
# Each target starts from its seeds (BUILD/fuzz/seeds/NAME) and its corpus
# of earlier runs, with its dictionary where it has one. A finding ends that
# target's run (libFuzzer stops at the first); reproduce it with
# BUILD/bin/fuzz_NAME OUT/findings/NAME/FILE. Findings of earlier runs are
# tried again first and dropped once they no longer reproduce, so the
# findings printed are the open ones. The archive target runs in a
# mount namespace of its own with the root file system read-only and a
# private /tmp, so that an extraction that escaped its folder could not
# write anywhere that matters (the target itself checks that nothing did).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET=60
JOBS=$(( ($(nproc) + 1) / 2 ))
BUILD="$ROOT/build-fuzz"
OUT=""
while getopts "t:j:b:o:h" opt; do
  case "$opt" in
    t) SECONDS_PER_TARGET="$OPTARG" ;;
    j) JOBS="$OPTARG" ;;
    b) BUILD="$(realpath -m "$OPTARG")" ;;
    o) OUT="$(realpath -m "$OPTARG")" ;;
    *) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
OUT="${OUT:-$BUILD/fuzz-run}"
case "$OUT/" in
  /tmp/*) echo "fuzz.sh: the output folder must not be under /tmp (the archive target gets a private /tmp)" >&2; exit 2 ;;
esac

CXX_FUZZ="${CXX_FUZZ:-clang++-14}"
CC_FUZZ="${CC_FUZZ:-clang-14}"
if ! command -v "$CXX_FUZZ" >/dev/null; then
  echo "fuzz.sh: $CXX_FUZZ not found: install clang with ./setup.sh --fuzz" >&2
  exit 2
fi
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANTREL_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DCMAKE_C_COMPILER="$CC_FUZZ" >/dev/null
fi
cmake --build "$BUILD" -- -j"$JOBS" | grep -v '^\[' || true
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || echo /usr/lib/llvm-14/bin/llvm-symbolizer)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$BUILD"/bin/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi

# Runs a target's command line; the archive target in its sandbox: the
# output folder first (it stays writable), then a private /tmp, then the
# root read-only.
launch() {
  local name="$1"; shift
  if [ "$name" = archive ]; then
    unshare --mount --propagation private sh -c '
      out="$1"; shift
      mount --bind "$out" "$out" && mount -t tmpfs -o size=1g tmpfs /tmp &&
        mount -o remount,bind,ro / || { echo "fuzz.sh: no read-only sandbox for the archive target" >&2; exit 99; }
      ZANTREL_FUZZ_PRIVATE_TMP=1 exec "$@"' sh "$OUT" "$@"
  else
    "$@"
  fi
}

run_one() {
  local name="$1" bin="$BUILD/bin/fuzz_$1"
  local corpus="$OUT/corpus/$name" findings="$OUT/findings/$name" log="$OUT/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$OUT/logs"
  # Findings of earlier runs that no longer reproduce have been mended.
  for old in "$findings"/*; do
    [ -f "$old" ] || continue
    if launch "$name" "$bin" -timeout=30 "$old" >/dev/null 2>&1; then rm -f "$old"; fi
  done
  local args=(-max_total_time="$SECONDS_PER_TARGET" -timeout=30 -print_final_stats=1
              -artifact_prefix="$findings/" "$corpus" "$BUILD/fuzz/seeds/$name")
  [ -f "$BUILD/fuzz/dict/$name.dict" ] && args=(-dict="$BUILD/fuzz/dict/$name.dict" "${args[@]}")
  launch "$name" "$bin" "${args[@]}" >"$log" 2>&1
}

mkdir -p "$OUT"
echo "fuzzing ${#targets[@]} targets for ${SECONDS_PER_TARGET} s each, $JOBS at once; output in $OUT"
declare -A pids
running=0
for name in "${targets[@]}"; do
  [ -x "$BUILD/bin/fuzz_$name" ] || { echo "fuzz.sh: no target fuzz_$name in $BUILD/bin" >&2; exit 2; }
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  pids[$name]=$!
  running=$((running + 1))
done
status=0
for name in "${targets[@]}"; do
  wait "${pids[$name]}" || true
done

printf '\n%-14s %12s %8s %6s %7s %8s  %s\n' target executions exec/s cov ft corpus findings
for name in "${targets[@]}"; do
  log="$OUT/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n "s/.* corp: \([0-9]*\).*/\1/p" <<<"$last")
  found=$(find "$OUT/findings/$name" -type f | wc -l)
  what="none"
  if [ "$found" -gt 0 ] || ! grep -q 'DONE' "$log"; then
    status=1
    what="$found: $(find "$OUT/findings/$name" -type f -printf '%f ' ; grep -m1 -E 'FINDING:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log" || echo 'see the log')"
  fi
  printf '%-14s %12s %8s %6s %7s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$corp" "$what"
done
exit "$status"
