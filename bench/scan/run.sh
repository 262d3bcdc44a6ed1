#!/usr/bin/env bash
# Scan benchmarks. Usage: bench/scan/run.sh [build dir] [work dir]
#   1. first scan of 1,000 thirty-second tracks of mixed formats: 8 threads against 1, and against the
#      sum of the single-file fingerprint times (target: 8 threads at least 6 x faster than 1);
#   2. unchanged rescan of 10,000 files that all have acoustic ids against the floor of a bare walk and
#      stat of the tree plus reading and writing the same library.json (target: at most 1.5 x);
#   3. peak memory of a first scan of 60-minute files on 8 threads against 10-minute files (flat).
# Libraries are generated once into the work dir (several GB for step 3) and reused.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/audiary-bench-scan}
bench=$build/bench/scan/bench_scan
[ -x "$bench" ] || { echo "build bench_scan first: ninja -C $build bench_scan" >&2; exit 1; }
mkdir -p "$work"
jobs=$(nproc)

gen() {  # gen <file> <seconds> <seed>
  local out=$1 secs=$2 seed=$3 args
  case "${out##*.}" in
    mp3) args=(-c:a libmp3lame -b:a 192k) ;;
    flac) args=(-c:a flac) ;;
    ogg) args=(-c:a libvorbis -q:a 4) ;;
    opus) args=(-c:a libopus -b:a 96k) ;;
    m4a) args=(-c:a aac -b:a 160k) ;;
    aac) args=(-c:a aac -b:a 160k -f adts) ;;
    wav) args=(-c:a pcm_s16le) ;;
  esac
  mkdir -p "$(dirname "$out")"
  ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "anoisesrc=d=$secs:c=pink:r=44100:a=0.3:seed=$seed" -ac 2 "${args[@]}" "$out.tmp.${out##*.}"
  mv "$out.tmp.${out##*.}" "$out"
}
export -f gen

mixed=$work/mixed-1000
if [ ! -f "$mixed/.done" ]; then
  echo "generating 1,000 thirty-second tracks in $mixed ..."
  exts=(mp3 flac ogg opus m4a aac wav)
  for i in $(seq 0 999); do
    printf '%s/Artist_%02d/%04d.%s 30 %d\n' "$mixed" $((i / 50)) "$i" "${exts[$((i % 7))]}" "$((i + 1))"
  done | xargs -P "$jobs" -L 1 bash -c 'gen "$0" "$1" "$2"'
  touch "$mixed/.done"
fi

tiny=$work/tiny-10000
if [ ! -f "$tiny/.done" ]; then
  echo "generating 10,000 short files in $tiny and their acoustic ids ..."
  "$bench" make-tiny "$tiny" 10000
  "$bench" scan "$tiny" --fresh 2>/dev/null >/dev/null
  touch "$tiny/.done"
fi

long=$work/long
if [ ! -f "$long/.done" ]; then
  echo "generating 8 x 10-minute and 8 x 60-minute mp3 files in $long ..."
  for i in $(seq 1 8); do
    printf '%s/10min/%d.mp3 600 %d\n' "$long" "$i" "$i"
    printf '%s/60min/%d.mp3 3600 %d\n' "$long" "$i" "$((i + 100))"
  done | xargs -P "$jobs" -L 1 bash -c 'gen "$0" "$1" "$2"'
  touch "$long/.done"
fi

echo
echo "== 1. first scan of 1,000 thirty-second tracks (mixed formats)"
echo "8 threads: $("$bench" scan "$mixed" --fresh --threads 8 --repeat 3 2>/dev/null)"
echo "1 thread:  $("$bench" scan "$mixed" --fresh --threads 1 --repeat 1 2>/dev/null)"
echo "serial fingerprints: $("$bench" fingerprint-sum "$mixed" 2>/dev/null)"

echo
echo "== 2. unchanged rescan of 10,000 files (warm)"
"$bench" scan "$tiny" --repeat 2 2>/dev/null >/dev/null  # warm the caches
echo "scan_library:            $("$bench" scan "$tiny" --repeat 7 2>/dev/null)"
echo "scan_library_v2_command: $("$bench" scan "$tiny" --command --repeat 7 2>/dev/null)"
"$bench" floor "$tiny" --repeat 7

echo
echo "== 3. peak memory of a first scan on 8 threads"
echo "8 x 10 minutes: $("$bench" scan "$long/10min" --fresh --threads 8 --rss 2>/dev/null)"
echo "8 x 60 minutes: $("$bench" scan "$long/60min" --fresh --threads 8 --rss 2>/dev/null)"
