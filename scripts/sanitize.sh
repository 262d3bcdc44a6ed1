#!/usr/bin/env bash
# Builds the test programs with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and
# runs the headless tests there: not the window, bus or browser tests, nor the page's own unit tests
# (they run no native code). Any report fails the run, even one that a test's exit cut short or that a
# child process wrote: every report goes to a file of its own, and the run fails when one was written.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" --dir build-asan -DAUDIARY_SANITIZE=ON audiary_test_programs
cd "$here/build-asan"
# Leaks are judged by where they were allocated: the full unwinder (eight frames are enough) reaches
# into the system libraries that the suppressions name, which the fast one cannot.
reports="$here/build-asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:fast_unwind_on_malloc=0:malloc_context_size=8:log_path=$reports/asan
# The summary of suppressions used is no report, and would otherwise leave a file behind.
export LSAN_OPTIONS="suppressions=$here/tests/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
status=0
ctest --output-on-failure --timeout 900 -j "$(nproc)" -LE 'gui|dbus|e2e' -E '^page_unit_tests$' || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "==== sanitizer report $f"
    cat "$f"
  done
  echo "sanitize.sh: $(ls "$reports" | wc -l) sanitizer report(s) written; see above" >&2
  exit 1
fi
exit "$status"
