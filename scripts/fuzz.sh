#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang into build-fuzz/ and runs them all at once, each
# for FUZZ_SECONDS (60 by default) from its committed seeds. A crash, a sanitizer report, a leak or a
# broken check fails the run; the input that did it is kept under build-fuzz/artifacts/<target>/.
#   fuzz.sh [TARGET ...]   (names as in tests/fuzz/corpus; all of them by default)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}

bash "$here/scripts/setup.sh"
# Debian 12's clang 14 cannot compile libstdc++ 12's <expected>; clang 16 can.
bash "$here/scripts/apt_install.sh" clang-16 libclang-rt-16-dev llvm-16
bash "$here/scripts/build.sh" --dir build-fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DAUDIARY_FUZZ=ON -DAUDIARY_TESTS=OFF audiary_fuzz_targets

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in "$here"/tests/fuzz/corpus/*/; do names+=("$(basename "$d")"); done
fi

out="$here/build-fuzz"
# With the default 256 MB quarantine every 64 KiB reader buffer lands on fresh pages and the JSON
# targets run a hundred times slower; 64 MB still holds thousands of freed blocks.
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
pids=()
for name in "${names[@]}"; do
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name"
  dict=()
  # Targets with JSON seeds share the JSON dictionary; a target's own tests/fuzz/<name>.dict adds to it.
  if compgen -G "$here/tests/fuzz/corpus/$name/*.json" >/dev/null; then dict=(-dict="$here/tests/fuzz/json.dict"); fi
  if [ -f "$here/tests/fuzz/$name.dict" ]; then
    cat "$here/tests/fuzz/json.dict" "$here/tests/fuzz/$name.dict" >"$out/$name.dict"
    dict=(-dict="$out/$name.dict")
  fi
  # The first folder takes the inputs found now; the committed seeds stay as they are.
  "$out/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name/" "${dict[@]}" "$out/corpus/$name" "$here/tests/fuzz/corpus/$name" \
    >"$out/fuzz_$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz_$name.log")
    echo "fuzz_$name: passed (${runs:-?} inputs in ${seconds} s)"
  else
    failed=$((failed + 1))
    echo "fuzz_$name: FAILED; the log's end (all of it in build-fuzz/fuzz_$name.log):"
    tail -n 60 "$out/fuzz_$name.log"
    ls "$out/artifacts/$name"
  fi
done
echo "fuzz targets: $((${#names[@]} - failed)) of ${#names[@]} passed"
[ "$failed" -eq 0 ]
