#!/usr/bin/env bash
# Runs one test program of the AddressSanitizer tree. When its tests passed but LeakSanitizer's
# own tracer crashed while stopping the threads at exit ("Tracer caught signal 11", a fault of the
# tool seen now and then beside the software GL driver's threads, and once twice in a row on a
# loaded two-core machine), the program runs again, up to three more times, and the first run that
# is not such a crash decides, so the leak check still runs. Any other failure stands as it is.
set -uo pipefail
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
tracer_crashed() {  # the run's exit code: did the tests pass and only LeakSanitizer's tracer fail?
  [ "$1" -ne 0 ] && ! grep -q "^\[  FAILED  \]" "$out" && grep -q "^Tracer caught signal" "$err" &&
    grep -q "LeakSanitizer has encountered a fatal error" "$err"
}
# The program's output streams as it comes (a test that hangs still shows where); its errors
# follow when it ends.
run_once() {
  "$@" 2>"$err" | tee "$out"
  rc=${PIPESTATUS[0]}
  cat "$err" >&2
}
run_once "$@"
for again in 1 2 3; do
  tracer_crashed "$rc" || break
  echo "asan_test.sh: LeakSanitizer's tracer crashed at exit; running the program again ($again of 3)" >&2
  run_once "$@"
done
# The launcher, not the program, is ctest's child: name a killing signal, or it shows as a plain failure.
if [ "$rc" -gt 128 ]; then echo "asan_test.sh: the program was ended by signal $((rc - 128))" >&2; fi
exit "$rc"
