#!/usr/bin/env bash
# Side-by-side: the media server and nginx serving the same 200 MB file on loopback.
#   1. whole-file GETs, one client (wrk, 10 s)
#   2. four clients doing random 1 MiB range requests (wrk + range.lua, 10 s)
#   3. time to first byte of a 1 MiB seek while two whole-file streams run (curl, 30 seeks)
# Usage: bench/media/compare_nginx.sh [build dir]   (default: build-bench, configured here)
# Installs nginx-light and wrk from Debian when they are missing. Every loop is bounded in time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-bench}

need=()
command -v nginx >/dev/null 2>&1 || need+=(nginx-light)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v curl >/dev/null 2>&1 || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" bench_media_serve >/dev/null

work=$(mktemp -d /tmp/audiary-media-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/lib"
size=$((200 * 1024 * 1024))
head -c "$size" /dev/urandom >"$work/lib/big.flac"
chmod 755 "$work" "$work/lib"; chmod 644 "$work/lib/big.flac"

# Our server: prints the file's URL, serves until its standard input closes (at most 10 minutes).
mkfifo "$work/ours.in"
"$build/bench/media/bench_media_serve" "$work/lib" "$work/lib/big.flac" 600 <"$work/ours.in" >"$work/ours.url" &
pids+=($!)
exec 9>"$work/ours.in"
for _ in $(seq 100); do [ -s "$work/ours.url" ] && break; sleep 0.1; done
ours=$(cat "$work/ours.url")

port=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/lib;
  }
}
CONF
"$NGINX" -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/big.flac" -r 0-0 && break; sleep 0.1; done
theirs="http://127.0.0.1:$port/big.flac"

cat >"$work/range.lua" <<LUA
local size = $size
local span = 1048576
math.randomseed(os.time())
request = function()
  local start = math.random(0, size - span)
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. start .. "-" .. (start + span - 1) })
end
LUA

mib_per_s() {  # wrk's Transfer/sec line in MiB/s
  awk '/Transfer\/sec/ { v=$2; if (v ~ /GB/) { sub(/GB/,"",v); v*=1024 } else if (v ~ /MB/) { sub(/MB/,"",v) } else if (v ~ /KB/) { sub(/KB/,"",v); v/=1024 } printf "%.0f", v }'
}
requests_per_s() { awk '/Requests\/sec/ { printf "%.0f", $2 }'; }

seek_ttfb() {  # url -> "median max" in milliseconds of 30 seeks, while two streams run
  local url=$1
  for _ in 1 2; do
    curl -s -o /dev/null -o /dev/null -o /dev/null --max-time 60 "$url" "$url" "$url" &
    pids+=($!)
  done
  sleep 0.5
  for _ in $(seq 30); do
    local start=$(( (RANDOM * 32768 + RANDOM) % (size - 1048576) ))
    curl -s -o /dev/null --max-time 10 -r "$start-$((start + 1048575))" -w '%{time_starttransfer}\n' "$url"
  done | sort -n | awk '{ a[NR]=$1 } END { printf "%.2f %.2f", a[int((NR+1)/2)]*1000, a[NR]*1000 }'
  for p in "${pids[@]: -2}"; do kill "$p" 2>/dev/null || true; done
  wait "${pids[@]: -2}" 2>/dev/null || true
}

printf '%-34s %14s %14s\n' "" "media server" "nginx"
w1=$(wrk -t1 -c1 -d10s "$ours" | mib_per_s); n1=$(wrk -t1 -c1 -d10s "$theirs" | mib_per_s)
printf '%-34s %10s MiB/s %8s MiB/s\n' "whole-file GET, 1 client" "$w1" "$n1"
w4=$(wrk -t4 -c4 -d10s -s "$work/range.lua" "$ours"); n4=$(wrk -t4 -c4 -d10s -s "$work/range.lua" "$theirs")
printf '%-34s %10s MiB/s %8s MiB/s\n' "1 MiB ranges, 4 clients" "$(mib_per_s <<<"$w4")" "$(mib_per_s <<<"$n4")"
printf '%-34s %10s req/s %8s req/s\n' "" "$(requests_per_s <<<"$w4")" "$(requests_per_s <<<"$n4")"
read -r wm wx <<<"$(seek_ttfb "$ours")"; read -r nm nx <<<"$(seek_ttfb "$theirs")"
printf '%-34s %8s/%s ms %6s/%s ms\n' "seek TTFB median/max, 2 streams" "$wm" "$wx" "$nm" "$nx"
