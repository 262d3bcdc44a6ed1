#!/usr/bin/env bash
# Redraws the logo (v1/public/LOGO.png, 512 x 512) and the 16 x 16 window icon
# (src/host/assets/window_icon.rgba, straight RGBA, 1,024 bytes) with ImageMagick. Both outputs are
# committed; the build does not run this.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
convert=/usr/bin/convert  # the real ImageMagick, not a wrapper earlier on PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A rounded square with a diagonal violet-to-cyan gradient ...
"$convert" -size 512x512 -define gradient:direction=SouthEast gradient:'#7c3aed'-'#06b6d4' "$work/grad.png"
"$convert" -size 512x512 xc:none -fill white -draw "roundrectangle 0,0 511,511 112,112" "$work/mask.png"
"$convert" "$work/grad.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite "$work/base.png"
# ... carrying a white pair of beamed eighth notes with a soft shadow.
"$convert" -size 512x512 xc:none -fill white -stroke none \
  -draw "translate 174,364 rotate -22 ellipse 0,0 50,36 0,360" \
  -draw "translate 334,332 rotate -22 ellipse 0,0 50,36 0,360" \
  -draw "rectangle 202,144 228,358" \
  -draw "rectangle 362,112 388,326" \
  -draw "polygon 202,144 388,112 388,170 202,202" \
  "$work/note.png"
"$convert" "$work/note.png" \( +clone -background '#1e1b4b' -shadow 35x10+0+8 \) +swap -background none \
  -layers merge +repage -crop 512x512+0+0 +repage "$work/note_shadow.png"
"$convert" "$work/base.png" "$work/note_shadow.png" -compose over -composite \
  -strip -define png:exclude-chunks=date,time PNG32:"$root/v1/public/LOGO.png"

# The window icon is too small for the shadow: the same shapes scaled down from a large drawing.
"$convert" "$work/base.png" "$work/note.png" -compose over -composite -filter Lanczos -resize 16x16 \
  -depth 8 "rgba:$here/window_icon.rgba"
