#!/usr/bin/env bash
# Duplicate detection benchmarks. Usage: bench/duplicates/run.sh BUILD_DIR WORK_DIR [OTHER_BUILD_DIR]
#   1. the grouping pass on 10,000 generated tracks against the straightforward quadratic grouping,
#      interleaved, the peer built with -O3 -march=native (target: at least 200 x faster, equal groups);
#   2. the grouping pass on 100,000 tracks, 8 threads, and its growth from 10,000 (target: within 10 s);
#   3. whole checks with every code cached, 10,000 and 100,000 tracks, against a plain read() of their
#      two files, interleaved, each run in a process of its own (target: within 4 x the read; peak
#      memory at most 2 x the raw bytes of the codes), and the memory held once each check is over;
#      with OTHER_BUILD_DIR, that build's checks run interleaved in the same run too;
#   4. the progress events of the 100,000-track check through the desktop window under Xvfb, beside an
#      idle run of the same page (target: every event delivered, no main-loop delay over 50 ms); the
#      delays that fell inside one dispatch of the loop (work on the window thread) are listed apart,
#      each with the CPU time the window thread used in it (the rest it waited for a core);
#   5. 12 generic names in 1,000 folders: reply size and the time of the relations step;
#   6. copies of one file, one group of 4,000 and 12 groups of 500: reply size and the check's time
#      (the page's side of them: bench/page/duplicate_groups_bench.mjs).
# Libraries are generated into the work dir (about 6 GB for the 100,000-track fingerprints.json) and
# reused. The machine's load is printed beside each row: others may share its cores.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run.sh BUILD_DIR WORK_DIR}
work=${2:?usage: run.sh BUILD_DIR WORK_DIR (scratch files go only there)}
other=()
if [ -n "${3:-}" ]; then
  [ -x "$3/bench/duplicates/bench_duplicates" ] || { echo "no bench_duplicates in $3" >&2; exit 1; }
  other=(--against "$3/bench/duplicates/bench_duplicates")
fi
bench=$build/bench/duplicates/bench_duplicates
events=$build/bench/duplicates/bench_duplicate_events
[ -x "$bench" ] || { echo "build the benchmarks first: ninja -C $build bench_duplicates bench_duplicate_events" >&2; exit 1; }
mkdir -p "$work"
load() { echo "(load average: $(cut -d' ' -f1-3 /proc/loadavg))"; }

library() {  # library <name> <tracks> [--generic]
  local dir=$work/$1
  if [ ! -f "$dir/.done" ]; then
    rm -rf "$dir"
    "$bench" make-library "$dir" "${@:2}" >/dev/null
    touch "$dir/.done"
  fi
  echo "$dir"
}

echo "== 1. 10,000 tracks: grouping pass against the quadratic grouping $(load)"
"$bench" grouping 10000 --literal --repeat 3

echo
echo "== 2. growth to 100,000 tracks on 8 threads $(load)"
"$bench" grouping 10000 --repeat 3 --threads 8
"$bench" grouping 100000 --repeat 1 --threads 8
echo "$(load)"

echo
echo "== 3. whole checks, every code cached $(load)"
lib10k=$(library pairs-10000 10000)
lib100k=$(library pairs-100000 100000)
echo "-- 10,000 tracks"
"$bench" check "$lib10k" --repeat 5 "${other[@]}"
echo "-- 100,000 tracks $(load)"
"$bench" check "$lib100k" --repeat 2 "${other[@]}"
echo "$(load)"

if [ -x "$events" ]; then
  echo
  echo "== 4. events of the 100,000-track check through the desktop window $(load)"
  echo "idle page:  $(xvfb-run -a -s '-screen 0 1280x1024x24' "$events" "$lib100k" "$work/window-data" --idle 2>&1 | tail -1)"
  echo "check:      $(xvfb-run -a -s '-screen 0 1280x1024x24' "$events" "$lib100k" "$work/window-data" 2>&1 | tail -1)"
  echo "idle page:  $(xvfb-run -a -s '-screen 0 1280x1024x24' "$events" "$lib100k" "$work/window-data" --idle 2>&1 | tail -1) $(load)"
fi

echo
echo "== 5. 12 generic names in 1,000 folders $(load)"
generic=$(library generic-12000 12000 --generic)
"$bench" check "$generic" --repeat 3 "${other[@]}"

echo
echo "== 6. copies of one file: one group of 4,000, and 12 groups of 500 $(load)"
copies1=$(library copies-4000 4000 --copies 1)
copies12=$(library copies-12x500 6000 --copies 12)
echo "-- one group of 4,000"
"$bench" check "$copies1" --repeat 3 "${other[@]}"
echo "-- 12 groups of 500 $(load)"
"$bench" check "$copies12" --repeat 3 "${other[@]}"
