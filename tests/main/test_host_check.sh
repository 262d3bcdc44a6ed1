#!/usr/bin/env bash
# The test host starts in a fresh settings folder, prints its base URL first and answers commands
# through the same dispatcher as the program.
set -euo pipefail
host_bin=$1
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cwd"
cd "$work/cwd"
HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" "$host_bin" >"$work/out" 2>"$work/err" &
pid=$!
# The base URL once the host has printed it; a loaded machine (or a sanitizer build) may take long to
# start, so the wait is long and ends as soon as the line is there.
first_line() {
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ] && [ ! -s "$1" ]; do sleep 0.1; done
  head -n 1 "$1"
}
url=$(first_line "$work/out")
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/$ ]] || { echo "bad first line: $url"; exit 1; }
invoke() { curl -sS --max-time 120 -X POST "${url}invoke" -H 'Content-Type: application/json' -d "$1"; }
expect() {
  local got; got=$(invoke "$1")
  [ "$got" = "$2" ] || { echo "for $1"; echo "  got      $got"; echo "  expected $2"; exit 1; }
}
expect '{"cmd":"load_settings","args":{}}' '{"ok":true,"value":{"libraryRoot":null}}'
expect '{"cmd":"load_settings ","args":{}}' '{"ok":false,"error":"command load_settings  not found"}'
expect '{"cmd":"open_folder","args":{}}' \
  '{"ok":false,"error":"invalid args `absPath` for command `open_folder`: command open_folder missing required key absPath"}'
expect '{"cmd":"save_settings","args":{}}' \
  '{"ok":false,"error":"invalid args `next` for command `save_settings`: command save_settings missing required key next"}'
media=$(invoke '{"cmd":"media_base_url","args":{}}')
[[ "$media" =~ ^\{\"ok\":true,\"value\":\"http://127\.0\.0\.1:[0-9]+/[0-9a-f]+/\"\}$ ]] || { echo "media: $media"; exit 1; }
# Only the settings folder was created, and it holds nothing yet.
[ -d "$work/xdg/Audiary" ] && [ -z "$(ls -A "$work/xdg/Audiary")" ] || { echo "unexpected settings folder state"; exit 1; }
# --lyric-service sends the lyric search to the address given (here a port where nothing listens);
# an address that is neither https nor loopback http is refused at start.
if "$host_bin" --lyric-service=http://lrclib.example >/dev/null 2>"$work/refused"; then
  echo "a non-loopback http lyric service was accepted"; exit 1
fi
grep -q 'the lyric service must be an https address' "$work/refused" || { cat "$work/refused"; exit 1; }
HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" "$host_bin" --lyric-service=http://127.0.0.1:1 >"$work/out2" 2>"$work/err2" &
pid2=$!
trap 'kill "$pid" "$pid2" 2>/dev/null || true; rm -rf "$work"' EXIT
url=$(first_line "$work/out2")
lyrics=$(invoke '{"cmd":"search_lyrics","args":{"trackName":"x"}}')
expected='{"ok":false,"error":"网络请求失败: 网络请求失败: Failed to connect to 127.0.0.1 port 1 after'
[[ "$lyrics" == "$expected"* ]] || { echo "search_lyrics: $lyrics"; exit 1; }
echo "test host answers as the program does"
