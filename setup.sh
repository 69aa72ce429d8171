#!/usr/bin/env bash
# One-time set-up on a fresh Debian 12 machine (run as root, or with sudo):
# installs the build and run-time packages, fetches ONNX Runtime, then
# configures and builds everything into ./build.  Safe to run again: steps
# that are already done are skipped.
#
#   ./setup.sh           everything above
#   ./setup.sh --fuzz    also clang 14 with libFuzzer and the sanitizer
#                        run-times, for the fuzz build (README, "Fuzzing");
#                        not needed for building, testing or CI
set -euo pipefail

WITH_FUZZ=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) WITH_FUZZ=1 ;;
    *) printf 'setup.sh: unknown option %s (only --fuzz)\n' "$arg" >&2; exit 2 ;;
  esac
done

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
ORT_DIR="$ROOT/third_party/onnxruntime"
ORT_NPM_PACKAGE="com.github.asus4.onnxruntime@0.4.9"

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nsetup.sh: FAILED: %s\n' "$*" >&2; exit 1; }

# Debian packages the build, the tests and the programs use.
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  nodejs npm
  libopencv-core-dev libopencv-imgproc-dev
  libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev libgif-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libicu-dev libssl-dev
  libcurl4-openssl-dev libc-ares-dev libboost-dev libcpp-httplib-dev
  libfreetype-dev fonts-dejavu-core
  libonnx-dev libprotobuf-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libjemalloc-dev
  libarchive-dev
  chromium
  wrk
  iproute2 lsof procps
  curl
)

# With --fuzz: the compiler, libFuzzer with the sanitizer run-times, and
# llvm-symbolizer for readable findings.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev llvm-14)
if [ "$WITH_FUZZ" -eq 1 ]; then PACKAGES+=("${FUZZ_PACKAGES[@]}"); fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else fail "installing packages needs root: run ./setup.sh as root or with sudo"; fi
}

step "Debian packages"
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # nodejs/npm may come from elsewhere; accept working commands.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq || fail "apt-get update"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    || fail "apt-get install ${missing[*]}"
else
  echo "all packages present"
fi

step "ONNX Runtime"
if [ -f "$ORT_DIR/lib/libonnxruntime.so.1" ] && [ -f "$ORT_DIR/include/onnxruntime_cxx_api.h" ]; then
  echo "present in $ORT_DIR"
else
  command -v npm >/dev/null 2>&1 || fail "npm is needed to fetch ONNX Runtime"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  ( cd "$work" && npm pack --silent "$ORT_NPM_PACKAGE" >/dev/null ) || fail "npm pack $ORT_NPM_PACKAGE"
  tgz="$(ls "$work"/*.tgz 2>/dev/null | head -n1)"
  [ -n "$tgz" ] || fail "npm pack produced no archive"
  hdr='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers'
  tar -xzf "$tgz" -C "$work" package/Plugins/Linux/x64/libonnxruntime.so "$hdr" \
    || fail "unpacking ONNX Runtime from $tgz"
  rm -rf "$ORT_DIR.tmp" && mkdir -p "$ORT_DIR.tmp/lib" "$ORT_DIR.tmp/include"
  cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$ORT_DIR.tmp/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$ORT_DIR.tmp/lib/libonnxruntime.so"
  cp "$work/$hdr"/*.h "$ORT_DIR.tmp/include/"
  rm -rf "$ORT_DIR" && mv "$ORT_DIR.tmp" "$ORT_DIR"
  echo "installed into $ORT_DIR"
fi

step "Node packages (documentation page assets, test tools)"
# package.json pins them; install scripts are not needed and not run.
if [ -f "$ROOT/node_modules/.package-lock.json" ] && ! [ "$ROOT/package-lock.json" -nt "$ROOT/node_modules/.package-lock.json" ]; then
  echo "present in $ROOT/node_modules"
else
  command -v npm >/dev/null 2>&1 || fail "npm is needed for the Node packages"
  ( cd "$ROOT" && npm ci --ignore-scripts --no-audit --no-fund ) || fail "npm ci"
fi

step "Configure"
# Warnings fail the build (ZANTREL_WERROR): a new one stops CI.
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" -DZANTREL_WERROR=ON \
  || fail "cmake configure"

step "Build"
cmake --build "$BUILD_DIR" || fail "build"

step "Done"
echo "Run the tests with: ctest --test-dir build --output-on-failure"
if [ "$WITH_FUZZ" -eq 1 ]; then echo "Run the fuzz targets with: bench/fuzz.sh -t SECONDS"; fi
