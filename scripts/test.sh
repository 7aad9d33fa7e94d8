#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal tree, the AddressSanitizer + UBSan tree, the
# ThreadSanitizer tree (concurrency tests only) and, when targets exist, the libFuzzer tree.
# Test services (Xvfb, nginx-rtmp, PulseAudio, the PipeWire stack) are started here and stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh

JOBS=${BRENIC_JOBS:-$(nproc)}
# ctest's slots. A test's PROCESSORS counts the quarters of a core it keeps busy in the normal tree
# (brenic_tests' CPU): most tests wait far more than they compute (ffmpeg and browsers starting,
# reconnect timers, clocks), so four run per core, while an engine rendering on the software GPU
# takes its cores alone. Under a sanitizer every test program computes more (its start and its leak
# check alone take about half a second), so those trees run two per core.
# Small machines get the extra slots (two cores: eight, and four in the sanitizer trees, both
# measured green); from eight cores on, one slot per core: at three per core on eight cores the tests
# against real ffmpeg and nginx missed their states under the load.
SLOTS=$((JOBS >= 8 ? JOBS : (JOBS * 4 > 8 ? 8 : JOBS * 4)))
SAN_SLOTS=$((JOBS >= 4 ? JOBS : JOBS * 2))
# The tests that stream in real time through real peers (label "realtime": ffmpeg senders and
# players, nginx, SRT) run in a pass of their own after each tree's others, four slots per core
# on every machine and in every tree: their PROCESSORS are the quarters of a core they were
# measured to keep busy, and ffmpeg (never sanitized) does most of that work. Beside tests that
# compute, a peer starved of the CPU falls behind the clock: on two cores their streams stalled.
RT_SLOTS=$((JOBS * 4))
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
# The run's own camera memory (and writer lock): the camera tests never write into the camera of a
# show that this user runs meanwhile, nor take its writer lock.
export BRENIC_VCAM_NAME=/BrenicLiveVCam-test-$$

source scripts/services.sh
stop_all() {
  # A build still running beside the tests (a red tree ends the run early) goes too. Its killed
  # status must not end this trap under errexit before the services are stopped.
  # The kill fails when that build has ended already, which must not end it either.
  [ -z "${BG_PID:-}" ] || { kill -- "-$BG_PID" 2>/dev/null || true; wait "$BG_PID" 2>/dev/null || true; }
  brenic_stop_services
}
trap stop_all EXIT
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

START=$SECONDS
LAST=""
step() {  # prints how long the step before took, then the new step's name
  [ -z "$LAST" ] || echo "(took $((SECONDS - LAST)) s; $((SECONDS - START)) s in all)"
  LAST=$SECONDS
  echo; echo "=== $* ==="
}

# A tree's build runs beside the tests of the tree before it, at idle priority (SCHED_IDLE): the tests
# leave most of the CPU unused while they wait, and whatever they want is theirs at once. The
# benchmarks, which no test needs, are built beside the AddressSanitizer tests, with the libFuzzer
# tree: on two cores their engine programs, which run alone, leave most of a core unused. Fuzzing,
# a fixed count of inputs per target, runs beside the ThreadSanitizer tests the same way.
BG_PID=""
BG_LOG=""
run_beside() {  # log, command...: in its own process group (setsid), so a run that ends early stops it all
  BG_LOG=$1; shift
  setsid chrt --idle 0 "$@" >"$BG_LOG" 2>&1 &
  BG_PID=$!
}
builds_in_turn() {  # "dir|target"...
  local spec
  for spec; do cmake --build "${spec%%|*}" -j "$JOBS" --target "${spec#*|}" || return; done
}
build_beside() {  # "dir|target"..., built in turn
  run_beside "${1%%|*}.build.log" bash -c "$(declare -f builds_in_turn); JOBS=$JOBS builds_in_turn \"\$@\"" _ "$@"
}
finish_build() {  # waits for the build started beside the tests; its output follows
  local rc=0
  wait "$BG_PID" || rc=$?
  cat "$BG_LOG"
  BG_PID=""
  [ "$rc" -eq 0 ] || { echo "total: $TOTAL_PASSED passed, 1 failed"; exit "$rc"; }
}

TOTAL_PASSED=0
TOTAL_FAILED=0
count_ctest() {  # ctest's log, its exit code; adds the tree's counts to the totals, ends a red run
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -1 || true)
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    TOTAL_PASSED=$((TOTAL_PASSED + total - failed))
    TOTAL_FAILED=$((TOTAL_FAILED + failed))
  fi
  if [ "$2" -ne 0 ]; then
    echo "total: $TOTAL_PASSED passed, $((TOTAL_FAILED > 0 ? TOTAL_FAILED : 1)) failed"
    exit "$2"
  fi
}
run_ctest() {  # ctest arguments...
  local log rc=0
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  count_ctest "$log" "$rc"
  rm -f "$log"
}
finish_beside_ctest() {  # waits for the tests started beside the others; their output follows
  local rc=0
  wait "$BG_PID" || rc=$?
  BG_PID=""
  cat "$BG_LOG"
  count_ctest "$BG_LOG" "$rc"
}

step "normal build (the benchmarks later)"
mkdir -p "$BUILD"
configure "$BUILD/normal" -DBRENIC_WERROR=ON -DBRENIC_BENCH_IN_ALL=OFF
cmake --build "$BUILD/normal" -j "$JOBS"
configure "$BUILD/asan" -DBRENIC_SANITIZE=address -DBRENIC_BENCH=OFF
build_beside "$BUILD/asan|all"
step "normal tests (AddressSanitizer + UndefinedBehaviorSanitizer build beside them)"
run_ctest --test-dir "$BUILD/normal" -j "$SLOTS" --timeout 600 -LE realtime
run_ctest --test-dir "$BUILD/normal" -j "$RT_SLOTS" --timeout 600 -L realtime

step "AddressSanitizer + UndefinedBehaviorSanitizer build (the rest)"
finish_build
configure "$BUILD/tsan" -DBRENIC_SANITIZE=thread -DBRENIC_BENCH=OFF
BESIDE=("$BUILD/tsan|brenic_tsan_tests" "$BUILD/normal|brenic_benchmarks")
FUZZ=0
if grep -rqs --include=CMakeLists.txt --exclude-dir=build "brenic_fuzz_target(" "$ROOT"; then
  FUZZ=1
  configure "$BUILD/fuzz" -DBRENIC_FUZZ=ON -DBRENIC_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  BESIDE+=("$BUILD/fuzz|brenic_fuzz_targets")
fi
build_beside "${BESIDE[@]}"
step "AddressSanitizer + UndefinedBehaviorSanitizer tests (ThreadSanitizer build, the benchmarks$([ "$FUZZ" -eq 0 ] || echo " and the libFuzzer build") beside them)"
run_ctest --test-dir "$BUILD/asan" -j "$SAN_SLOTS" --timeout 900 -LE realtime
run_ctest --test-dir "$BUILD/asan" -j "$RT_SLOTS" --timeout 900 -L realtime

step "ThreadSanitizer build and the benchmarks$([ "$FUZZ" -eq 0 ] || echo ", libFuzzer build") (the rest; the ThreadSanitizer tree has concurrency tests only)"
finish_build
[ "$FUZZ" -eq 0 ] || run_beside "$BUILD/fuzz.test.log" ctest --test-dir "$BUILD/fuzz" -j "$JOBS" -L fuzz
step "ThreadSanitizer tests$([ "$FUZZ" -eq 0 ] || echo " (fuzzing beside them)")"
run_ctest --test-dir "$BUILD/tsan" -j "$SAN_SLOTS" --timeout 900 -L tsan -LE realtime
run_ctest --test-dir "$BUILD/tsan" -j "$RT_SLOTS" --timeout 900 -L tsan -L realtime

if [ "$FUZZ" -eq 1 ]; then
  step "fuzzing (the rest)"
  finish_beside_ctest
fi

step "done"
echo
echo "total: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
