#!/usr/bin/env bash
# Soak of the media server beside nginx (its best setup, see servers.sh: with sendfile as "nginx",
# without as "nginx-copy") on the same 200 MiB file, interleaved: each request timed from its first
# byte sent to its last byte received.
#   1. 10,000 random 1 MiB range requests one after another on one connection
#   2. 10,000 random 1 MiB range requests over 16 connections at once
#   3. ten 5-second windows of whole-file GETs by one client (the player's whole-file load)
# Rows 1 and 2 give p50, p99 and the maximum per server (target: no request over 100 ms on a quiet
# machine); row 3 gives the slowest request of each window and how many took over 2 s.
#
# Usage: bench/media/soak.sh SCRATCH [BUILD]
#   SCRATCH  folder for the test file and the servers' files (a fresh sub-folder, removed at the end)
#   BUILD    build folder (default: build/ of this checkout, as scripts/build.sh makes it); only the
#            two benchmark programs are built in it
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
scratch=$1
build=${2:-$here/../../build}
# shellcheck source=servers.sh
source "$here/servers.sh"
media_bench_setup "$scratch" "$build" 200
echo "load average before: $(media_bench_load) ($(nproc) logical processors)"

field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
url_of() {
  case $1 in
    ours) echo "$ours" ;;
    nginx) echo "$theirs" ;;
    nginx-copy) echo "$theirs_copy" ;;
  esac
}

for mode in sequential concurrent; do
  conns=1
  [ "$mode" = concurrent ] && conns=16
  for server in ours nginx nginx-copy; do
    line=$("$soak" "$(url_of "$server")" "$size" --requests 10000 --connections "$conns" --span 1048576 || true)
    printf '%-10s %-10s %s\n' "$mode" "$server" "$line"
  done
done

echo "whole-file windows (5 s, 1 client): slowest request per window in ms, requests over 2 s"
for w in $(seq 10); do
  order="ours nginx nginx-copy"
  (( w % 2 )) || order="nginx-copy nginx ours"
  for server in $order; do
    line=$("$soak" "$(url_of "$server")" "$size" --seconds 5 --connections 1 || true)
    printf 'window %-3s %-10s max_ms=%s over_2s=%s requests=%s errors=%s\n' "$w" "$server" \
      "$(field max_ms <<<"$line")" "$(field over_2s <<<"$line")" "$(field requests <<<"$line")" \
      "$(field errors <<<"$line")"
  done
done
echo "load average after: $(media_bench_load)"
