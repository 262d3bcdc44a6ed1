# Shared by the media benchmarks (sourced, not run): installs the tools, builds our side, writes the
# test file under the scratch folder and starts both servers on it.
#
#   media_bench_setup SCRATCH BUILD SIZE_MIB
#
# sets: work (a fresh folder under SCRATCH, removed on exit), size (bytes), ours (the file's URL on the
# media server), theirs and theirs_copy (its URLs on two nginx instances), soak (the soak client),
# pids (background jobs).
# nginx gets its best setup for this load: one worker per logical processor, a listening socket per
# worker (reuseport), unlimited keep-alive requests, an open-file cache and no access log; `theirs`
# sends with sendfile and TCP_NOPUSH, `theirs_copy` through 256 KiB buffers without sendfile (on
# loopback either may be the faster one, so the comparisons take nginx's better figure each time).

media_bench_need_tools() {
  local need=()
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
  command -v wrk >/dev/null 2>&1 || need+=(wrk)
  command -v curl >/dev/null 2>&1 || need+=(curl)
  if [ ${#need[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
}

media_bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${work:-}" ]; then
    local f
    for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
    rm -rf "$work"
  fi
}

media_bench_setup() {
  local scratch=$1 build=$2 mib=$3 repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  [ -d "$scratch" ] || { echo "scratch folder $scratch does not exist" >&2; exit 2; }
  media_bench_need_tools
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

  if [ ! -f "$build/build.ninja" ]; then
    # The build type and options the program ships with.
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" bench_media_serve bench_media_soak >/dev/null
  soak="$build/bench/media/bench_media_soak"

  pids=()
  work=$(mktemp -d "$(cd "$scratch" && pwd)/audiary-media-bench.XXXXXX")
  trap media_bench_cleanup EXIT
  mkdir -p "$work/lib"
  size=$((mib * 1024 * 1024))
  head -c "$size" /dev/urandom >"$work/lib/big.flac"
  # nginx's workers drop to another user when started as root; they must reach the file.
  chmod 755 "$work" "$work/lib"
  chmod 644 "$work/lib/big.flac"

  # Our server prints the file's URL and serves until its standard input closes (at most an hour).
  mkfifo "$work/ours.in"
  "$build/bench/media/bench_media_serve" "$work/lib" "$work/lib/big.flac" 3600 <"$work/ours.in" >"$work/ours.url" &
  pids+=($!)
  exec 9>"$work/ours.in"
  for _ in $(seq 100); do [ -s "$work/ours.url" ] && break; sleep 0.1; done
  ours=$(cat "$work/ours.url")

  local user=""
  [ "$(id -u)" -eq 0 ] && user="user root root;"
  media_bench_nginx() {  # name port send-directives
    cat >"$work/$1.conf" <<CONF
$user
worker_processes $(nproc);
pid $work/$1.pid;
error_log $work/$1.err;
events { worker_connections 4096; }
http {
  access_log off;
  $3
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  open_file_cache max=64 inactive=60s;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$2 reuseport;
    root $work/lib;
  }
}
CONF
    "$nginx_bin" -e "$work/$1.err" -c "$work/$1.conf" -p "$work"
  }
  local port=$((20000 + RANDOM % 20000))
  media_bench_nginx nginx "$port" "sendfile on; tcp_nopush on;"
  media_bench_nginx nginx-copy "$((port + 1))" "sendfile off; output_buffers 2 256k;"
  theirs="http://127.0.0.1:$port/big.flac"
  theirs_copy="http://127.0.0.1:$((port + 1))/big.flac"
  for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$theirs" && break; sleep 0.1; done
  local u
  for u in "$ours" "$theirs" "$theirs_copy"; do
    curl -sf -o /dev/null -r 0-0 "$u" || { echo "no answer from $u" >&2; exit 1; }
  done
  # Both read the file from the page cache from the first run on.
  cat "$work/lib/big.flac" >/dev/null
}

# "median min max" of the numbers on standard input.
media_bench_stats() {
  sort -g | awk '{ a[NR]=$1 } END {
    if (NR == 0) { print "- - -"; exit }
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
    printf "%g %g %g\n", m, a[1], a[NR] }'
}

# The load while the benchmark ran, for the report.
media_bench_load() { cut -d' ' -f1-3 /proc/loadavg; }
