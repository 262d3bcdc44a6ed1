#!/usr/bin/env bash
# Scan benchmarks. Usage: bench/scan/run.sh WORK_DIR [BUILD_DIR] [ROUNDS]
#   WORK_DIR    every generated library and scratch file goes below it (several GB for step 4)
#   BUILD_DIR   defaults to build/ of this checkout; ROUNDS (default 5) rounds of each comparison
# The sides of each comparison run interleaved in one process, round by round; every figure is the
# median, min and max of its runs.
#   1. first scan of 1,000 thirty-second tracks of mixed formats: 8 threads against 1 thread
#      (target: 8 threads at least 6 x faster), and the serial fingerprint, hash and tag times;
#   2. tag reading per file by format over the same library (target for .aac: under 1 ms per file);
#   3. unchanged rescan of 10,000 files that all have acoustic ids, through scan_library and through
#      the command, against the floor: the same walk and a stat per file, reading and parsing the
#      same library.json and writing it once, with the program's own fastest pieces (the file read
#      whole, or parsed as it is read: both run, the faster counts), in wall time and in this
#      process's CPU time (target: the command within 1.3 x the floor);
#   4. peak memory of a first scan of 60-minute files on 8 threads against 10-minute files (flat),
#      one process per run, the two lengths alternating.
# Libraries are generated once into WORK_DIR and reused. STEPS="1 3" runs only those steps (and
# generates only their libraries).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:?usage: bench/scan/run.sh WORK_DIR [BUILD_DIR] [ROUNDS]}
build=${2:-$here/build}
rounds=${3:-5}
bench=$build/bench/scan/bench_scan
[ -x "$bench" ] || { echo "build bench_scan first: ninja -C $build bench_scan" >&2; exit 1; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
jobs=$(nproc)
steps=" ${STEPS:-1 2 3 4} "
want() { [[ "$steps" == *" $1 "* ]]; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $jobs logical processors; scratch in $work"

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
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
    -i "anoisesrc=d=$secs:c=pink:r=44100:a=0.3:seed=$seed" -ac 2 "${args[@]}" "$out.tmp.${out##*.}"
  mv "$out.tmp.${out##*.}" "$out"
}
export -f gen

mixed=$work/mixed-1000
if { want 1 || want 2; } && [ ! -f "$mixed/.done" ]; then
  echo "generating 1,000 thirty-second tracks in $mixed ..."
  exts=(mp3 flac ogg opus m4a aac wav)
  for i in $(seq 0 999); do
    printf '%s/Artist_%02d/%04d.%s 30 %d\n' "$mixed" $((i / 50)) "$i" "${exts[$((i % 7))]}" "$((i + 1))"
  done | xargs -P "$jobs" -L 1 bash -c 'gen "$0" "$1" "$2"'
  touch "$mixed/.done"
fi

tiny=$work/tiny-10000
if want 3 && [ ! -f "$tiny/.done" ]; then
  echo "generating 10,000 short files in $tiny and their acoustic ids ..."
  "$bench" make-tiny "$tiny" 10000
  "$bench" scan "$tiny" --fresh 2>/dev/null >/dev/null
  touch "$tiny/.done"
fi

long=$work/long
if want 4 && [ ! -f "$long/.done" ]; then
  echo "generating 8 x 10-minute and 8 x 60-minute mp3 files in $long ..."
  for i in $(seq 1 8); do
    printf '%s/10min/%d.mp3 600 %d\n' "$long" "$i" "$i"
    printf '%s/60min/%d.mp3 3600 %d\n' "$long" "$i" "$((i + 100))"
  done | xargs -P "$jobs" -L 1 bash -c 'gen "$0" "$1" "$2"'
  touch "$long/.done"
fi

if want 1; then
echo
echo "== 1. first scan of 1,000 thirty-second tracks (mixed formats), 8 threads and 1 thread interleaved"
"$bench" first-scan "$mixed" --repeat "$rounds" 2>/dev/null
echo "serial: $("$bench" fingerprint-sum "$mixed" 2>/dev/null)"
fi

if want 2; then
echo
echo "== 2. tag reading per file, by format"
"$bench" tags "$mixed" --repeat "$rounds" 2>/dev/null
fi

if want 3; then
echo
echo "== 3. unchanged rescan of 10,000 files (warm), floor and scans interleaved"
"$bench" rescan "$tiny" --repeat $((rounds * 2 + 1)) 2>/dev/null
fi

if want 4; then
echo
echo "== 4. peak memory of a first scan on 8 threads, 10- and 60-minute files alternating"
rss=()
for r in $(seq "$rounds"); do
  for len in 10min 60min; do
    kib=$("$bench" scan "$long/$len" --fresh --threads 8 --rss 2>/dev/null | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p')
    rss+=("$len $kib")
  done
done
printf '%s\n' "${rss[@]}" | awk '
  { v[$1] = v[$1] " " $2 / 1024 }
  END {
    for (len in v) {
      n = split(substr(v[len], 2), a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      med = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      printf "8 x %-26s peak RSS median %7.1f MiB  min %7.1f  max %7.1f  (%d runs)\n", len, med, a[1], a[n], n
    }
  }' | sort
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
