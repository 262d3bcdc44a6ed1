#!/usr/bin/env bash
# Side-by-side run on the same files: our fingerprint in-process (bench_acoustid_file) against
#   ffmpeg -i F -ac 1 -ar 16000 -f s16le -      (decoding to 16 kHz mono alone)
#   fpcalc -length 0 F                            (a peer fingerprinter, package libchromaprint-tools)
# plus the code kernel's share of the decode time and peak memory of a 10- against a 60-minute file.
#
#   bench/acoustid/compare.sh BUILD_DIR SCRATCH_DIR [RUNS]
# Generates its input files in a new folder under SCRATCH_DIR from a synthetic signal (needs the
# ffmpeg CLI) and removes it at the end.
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR SCRATCH_DIR [RUNS]}
scratch=${2:?usage: compare.sh BUILD_DIR SCRATCH_DIR [RUNS]}
runs=${3:-5}
tool="$build/bench/acoustid/bench_acoustid_file"
[ -x "$tool" ] || { echo "missing $tool (ninja -C $build bench_acoustid_file)" >&2; exit 2; }
mkdir -p "$scratch"
tmp=$(mktemp -d -p "$scratch")
trap 'rm -rf "$tmp"' EXIT

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
music() {  # $1 seconds: stepping tones, a slow sweep, a pulsing high tone and noise, stereo, 44.1 kHz
  # (commas inside the expressions are escaped for the filter graph)
  local l='0.2*sin(2*PI*(220+110*mod(floor(t*2)\,7))*t)+0.1*sin(2*PI*(300+40*mod(t\,30))*t)+0.05*(random(0)-0.5)'
  local r='0.2*sin(2*PI*(330+55*mod(floor(t*3)\,5))*t)+0.1*sin(2*PI*4000*t)*sin(2*PI*0.5*t)+0.05*(random(1)-0.5)'
  echo "aevalsrc=${l}|${r}:s=44100:d=$1"
}
echo "generating inputs in $tmp ..." >&2
ff -f lavfi -i "$(music 240)" -c:a libmp3lame -b:a 192k "$tmp/4min.mp3"
ff -f lavfi -i "$(music 240)" -c:a flac "$tmp/4min.flac"
ff -f lavfi -i "$(music 240)" -c:a aac -b:a 192k "$tmp/4min.m4a"
ff -f lavfi -i "$(music 600)" -c:a libmp3lame -b:a 128k "$tmp/10min.mp3"
ff -f lavfi -i "$(music 3600)" -c:a libmp3lame -b:a 128k "$tmp/60min.mp3"

# Median wall time in seconds of a command over $runs runs.
median() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'
}

have_fpcalc=0
command -v fpcalc >/dev/null 2>&1 && have_fpcalc=1

printf '%-10s %10s %10s %10s %8s %12s %10s\n' file ours_s ffmpeg_s fpcalc_s ratio codes/decode decode_s
for f in 4min.mp3 4min.flac 4min.m4a; do
  ours=$(median "$tool" "$tmp/$f" --whole-only)
  ffm=$(median ffmpeg -nostdin -loglevel error -i "$tmp/$f" -ac 1 -ar 16000 -f s16le -)
  fpc=n/a
  [ $have_fpcalc = 1 ] && fpc=$(median fpcalc -length 0 "$tmp/$f")
  parts=$("$tool" "$tmp/$f")
  dec=$(echo "$parts" | sed 's/.*"decode_s":\([0-9.]*\).*/\1/')
  cod=$(echo "$parts" | sed 's/.*"codes_s":\([0-9.]*\).*/\1/')
  printf '%-10s %10s %10s %10s %8.2f %11.0f%% %10s\n' "$f" "$ours" "$ffm" "$fpc" \
    "$(awk -v a="$ours" -v b="$ffm" 'BEGIN {print a / b}')" "$(awk -v a="$cod" -v b="$dec" 'BEGIN {print 100 * a / b}')" "$dec"
done

echo
echo "peak memory of one whole fingerprint (target: equal):"
for f in 10min.mp3 60min.mp3; do
  line=$("$tool" "$tmp/$f" --whole-only)
  printf '  %-10s %s KiB  (%s)\n' "$f" "$(echo "$line" | sed 's/.*"peak_rss_kb":\([0-9]*\).*/\1/')" "$line"
done
