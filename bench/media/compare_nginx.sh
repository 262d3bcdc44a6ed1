#!/usr/bin/env bash
# Side by side: the media server and nginx (its best setup, see servers.sh) serving the same 200 MiB
# file on loopback, run interleaved (the order alternates every round), each row reported as the
# median with min and max over the rounds. nginx runs in two configurations (with and without
# sendfile, see servers.sh) in every round; each row compares against the one with the better median:
#   1. whole-file GETs, one client (wrk, 5 s)                         MiB/s, target ours >= 0.9 x nginx
#   2. four clients doing random 1 MiB range requests (wrk, 5 s)      MiB/s, target ours >= 1.0 x nginx
#   3. time to the first byte of 30 random 1 MiB seeks while two whole-file streams run without pause
#      the whole time (curl)                                          ms,    target ours <= nginx
#
# Usage: bench/media/compare_nginx.sh SCRATCH [BUILD] [ROUNDS]
#   SCRATCH  folder for the test file and the servers' files (a fresh sub-folder, removed at the end)
#   BUILD    build folder (default: build/ of this checkout, as scripts/build.sh makes it); only the
#            two benchmark programs are built in it
#   ROUNDS   rounds per row (default 5)
# Installs nginx, wrk and curl from Debian when they are missing. Every loop is bounded in time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { sed -n '2,17p' "$0" >&2; exit 2; }
scratch=$1
build=${2:-$here/../../build}
rounds=${3:-5}
# shellcheck source=servers.sh
source "$here/servers.sh"
media_bench_setup "$scratch" "$build" 200
load_before=$(media_bench_load)

cat >"$work/range.lua" <<LUA
local size = $size
local span = 1048576
local n = 0
request = function()
  n = n + 1
  local start = (n * 2654435761) % (size - span)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + span - 1) })
end
LUA

mib_per_s() {  # wrk's Transfer/sec line in MiB/s
  awk '/Transfer\/sec/ { v=$2; if (v ~ /GB/) { sub(/GB/,"",v); v*=1024 } else if (v ~ /MB/) { sub(/MB/,"",v) } else if (v ~ /KB/) { sub(/KB/,"",v); v/=1024 } printf "%.0f\n", v }'
}

whole_file() { wrk -t1 -c1 -d5s "$1" | mib_per_s; }
ranges() { wrk -t4 -c4 -d5s -s "$work/range.lua" "$1" | mib_per_s; }

# Median time to first byte (ms) of 30 seeks while two streams loop over the whole file.
seek_ttfb() {
  local url=$1 streams=() log="$work/streams.log"
  : >"$log"
  for _ in 1 2; do
    (while :; do curl -s -o /dev/null --max-time 60 -w '%{http_code} %{size_download}\n' "$url" >>"$log" || true; done) &
    streams+=($!)
  done
  sleep 0.5
  local i start before
  before=$(wc -l <"$log")
  for i in $(seq 30); do
    start=$(( (i * 2654435761) % (size - 1048576) ))
    curl -s -o /dev/null --max-time 10 -r "$start-$((start + 1048575))" -w '%{time_starttransfer}\n' "$url"
  done | awk '{ print $1 * 1000 }' | media_bench_stats | cut -d' ' -f1
  # The streams must have been sending the whole file all along: otherwise the seeks were timed on an
  # idle server. Every stream that ended meanwhile ended whole and was started again at once.
  local done_whole bad
  done_whole=$(tail -n +"$((before + 1))" "$log" | awk -v s="$size" '$1 == 200 && $2 == s' | wc -l)
  bad=$(awk -v s="$size" '!($1 == 200 && $2 == s)' "$log" | wc -l)
  [ "$done_whole" -ge 1 ] && [ "$bad" -eq 0 ] ||
    echo "background streams on $url: $done_whole whole during the seeks, $bad cut short or failed" >&2
  local p children
  for p in "${streams[@]}"; do
    children=$(pgrep -P "$p" || true)
    kill "$p" 2>/dev/null || true
    [ -z "$children" ] || kill $children 2>/dev/null || true
  done
  wait "${streams[@]}" 2>/dev/null || true
}

declare -A results
run_row() {  # row function: interleaved rounds into results[row,ours|sendfile|copy]
  local row=$1 fn=$2 r a b c
  for r in $(seq "$rounds"); do
    if (( r % 2 )); then
      a=$($fn "$ours"); b=$($fn "$theirs"); c=$($fn "$theirs_copy")
    else
      c=$($fn "$theirs_copy"); b=$($fn "$theirs"); a=$($fn "$ours")
    fi
    results[$row,ours]+="$a "
    results[$row,sendfile]+="$b "
    results[$row,copy]+="$c "
  done
}

run_row whole whole_file
run_row ranges ranges
run_row seek seek_ttfb

stats_of() { tr ' ' '\n' <<<"${results[$1,$2]}" | grep . | media_bench_stats; }

report() {  # row label unit higher-is-better target
  local row=$1 label=$2 unit=$3 higher=$4 target=$5 om omin omax sm smin smax cm cmin cmax best nm nmin nmax ratio
  read -r om omin omax <<<"$(stats_of "$row" ours)"
  read -r sm smin smax <<<"$(stats_of "$row" sendfile)"
  read -r cm cmin cmax <<<"$(stats_of "$row" copy)"
  if awk -v s="$sm" -v c="$cm" -v h="$higher" 'BEGIN { exit !((s >= c) == (h == 1)) }'; then
    best=sendfile; nm=$sm; nmin=$smin; nmax=$smax
  else
    best=copy; nm=$cm; nmin=$cmin; nmax=$cmax
  fi
  if [ "$higher" = 1 ]; then ratio=$(awk -v a="$om" -v b="$nm" 'BEGIN { printf "%.2f", a / b }')
  else ratio=$(awk -v a="$om" -v b="$nm" 'BEGIN { printf "%.2f", b / a }'); fi
  printf '%-30s %-24s %-24s %-9s %-5s %s\n' "$label" "$om ($omin-$omax) $unit" "$nm ($nmin-$nmax) $unit" "$best" \
    "$ratio" "$target"
  printf '%-30s %-24s %-24s\n' "" "" "other: $( [ $best = sendfile ] && echo "$cm copy" || echo "$sm sendfile")"
}

echo "media server against nginx ($(nproc) workers, reuseport), $rounds interleaved rounds; median (min-max)"
printf '%-30s %-24s %-24s %-9s %-5s %s\n' "" "media server" "nginx (better median)" "nginx as" "x" "target"
report whole "whole-file GET, 1 client" "MiB/s" 1 ">= 0.9"
report ranges "1 MiB ranges, 4 clients" "MiB/s" 1 ">= 1.0"
report seek "seek TTFB, 2 streams running" "ms" 0 ">= 1.0 (nginx/ours)"
echo "load average before: $load_before, after: $(media_bench_load) ($(nproc) logical processors)"
