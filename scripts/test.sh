#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal tree, the AddressSanitizer + UBSan tree, the
# ThreadSanitizer tree (concurrency tests only) and, when targets exist, the libFuzzer tree.
# Test services (Xvfb, nginx-rtmp, PulseAudio, the PipeWire stack) are started here and stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh

JOBS=${BRENIC_JOBS:-$(nproc)}
BUILD=${BRENIC_BUILD_DIR:-$ROOT/build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/brenic-ccache}
# CI builds in a fresh clone in another folder: paths relative to the clone, and no folder in the
# key of -g objects, let that run reuse what an earlier run compiled elsewhere.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CTEST_OUTPUT_ON_FAILURE=1
# Media made by the tests with ffmpeg, once for all trees.
export BRENIC_MEDIA_FIXTURES=${BRENIC_MEDIA_FIXTURES:-$BUILD/media-fixtures}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp}

source scripts/services.sh
trap brenic_stop_services EXIT
brenic_start_xvfb
brenic_start_nginx_rtmp
brenic_start_rtmps_front
brenic_start_pulse
brenic_start_pipewire

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
}

step() { echo; echo "=== $* ==="; }

TOTAL_PASSED=0
TOTAL_FAILED=0
run_ctest() {  # ctest arguments...; adds the tree's counts to the totals
  local log
  log=$(mktemp)
  local rc=0
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  rm -f "$log"
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    TOTAL_PASSED=$((TOTAL_PASSED + total - failed))
    TOTAL_FAILED=$((TOTAL_FAILED + failed))
  fi
  if [ "$rc" -ne 0 ]; then
    echo "total: $TOTAL_PASSED passed, $((TOTAL_FAILED > 0 ? TOTAL_FAILED : 1)) failed"
    exit "$rc"
  fi
}

step "normal build"
mkdir -p "$BUILD"
configure "$BUILD/normal"
cmake --build "$BUILD/normal" -j "$JOBS"
step "normal tests"
run_ctest --test-dir "$BUILD/normal" -j "$JOBS" --timeout 600

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
configure "$BUILD/asan" -DBRENIC_SANITIZE=address -DBRENIC_BENCH=OFF
cmake --build "$BUILD/asan" -j "$JOBS"
step "AddressSanitizer + UndefinedBehaviorSanitizer tests"
run_ctest --test-dir "$BUILD/asan" -j "$JOBS" --timeout 900

step "ThreadSanitizer build (concurrency tests)"
configure "$BUILD/tsan" -DBRENIC_SANITIZE=thread -DBRENIC_BENCH=OFF
cmake --build "$BUILD/tsan" -j "$JOBS" --target brenic_tsan_tests
step "ThreadSanitizer tests"
run_ctest --test-dir "$BUILD/tsan" -j "$JOBS" --timeout 900 -L tsan

if grep -rqs --include=CMakeLists.txt --exclude-dir=build "brenic_fuzz_target(" "$ROOT"; then
  step "libFuzzer build (clang)"
  configure "$BUILD/fuzz" -DBRENIC_FUZZ=ON -DBRENIC_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  cmake --build "$BUILD/fuzz" -j "$JOBS" --target brenic_fuzz_targets
  step "fuzzing"
  run_ctest --test-dir "$BUILD/fuzz" -j "$JOBS" -L fuzz
fi

echo
echo "total: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
