#!/usr/bin/env bash
# The shipped program on a first start: its 1200 x 820 window "Lumetra" appears, the embedded page
# renders, and the library settings dialog is open over the dimmed page. A screenshot is kept.
set -euo pipefail
program=$1
artifacts=$2
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cwd"
cd "$work/cwd"
HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" "$program" >"$work/out" 2>"$work/err" &
pid=$!

# Deadlines, not counts of tries: on a loaded machine one screenshot and its two reads alone can take
# seconds, and the web view may take long to paint. Each wait ends as soon as what it waits for holds.
geometry=""
deadline=$((SECONDS + 90))
while [ "$SECONDS" -lt "$deadline" ]; do
  geometry=$(xwininfo -root -tree 2>/dev/null | grep '"Lumetra"' | grep -o '[0-9]*x[0-9]*+[0-9-]*+[0-9-]*' | head -n 1 || true)
  # A window can be mapped at another size first and given its own a moment later.
  [ "${geometry%%+*}" = "1200x820" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "program ended early"; cat "$work/err"; exit 1; }
  sleep 0.1
done
[ -n "$geometry" ] || { echo "no window titled Lumetra"; exit 1; }
size=${geometry%%+*}
[ "$size" = "1200x820" ] || { echo "window size $size after 90 s"; exit 1; }
x=$(echo "$geometry" | cut -d+ -f2); y=$(echo "$geometry" | cut -d+ -f3)

# The page paints its dialog: white in the middle, the dimmed page around it.
pixel() { convert "$work/shot.png" -format "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]" -crop "1x1+$1+$2" info:; }
ok=""
deadline=$((SECONDS + 120))
while [ "$SECONDS" -lt "$deadline" ]; do
  sleep 0.5
  import -window root "$work/shot.png"
  read -r r g b <<<"$(pixel $((x + 600)) $((y + 410)))"
  read -r br bg bb <<<"$(pixel $((x + 60)) $((y + 700)))"
  if [ "$r" -ge 245 ] && [ "$g" -ge 245 ] && [ "$b" -ge 245 ] && [ "$br" -lt 230 ] && [ "$br" -gt 60 ]; then
    ok=yes
    break
  fi
done
cp "$work/shot.png" "$artifacts/shipped-first-start.png"
[ -n "$ok" ] || { echo "first-start dialog not seen (centre $r $g $b, backdrop $br $bg $bb)"; exit 1; }
# The web view keeps its data inside the application data folder.
[ -d "$work/xdg/Audiary" ] || { echo "no application data folder"; exit 1; }
echo "first-start dialog shown in a ${size} window"
