#!/usr/bin/env bash
# Track editing benchmarks. Usage: bench/library_edit/run.sh BUILD_DIR WORK_DIR
#   1. update_track_metadata on a 10 MB MP3 and a 14 MB FLAC: a first tag, a title within the padding
#      (target: under 1 ms), one outgrowing it (target: at most 1.3 x a plain copy with the same
#      flushes), beside TagLib alone and that copy;
#   2. move_track_to_directory of 10 MB and 1 GB files (equal: a rename), and with a 10,000-track cache;
#   3. a batch move of 100 tracks in a 10,000-track library, one command each, and in a 40,000-track one
#      (target: within 10 x the floor, and a move's own cost the same at both sizes);
#   4. get_cover_art of a 500 KB picture.
# Inputs are generated once into the work dir (untagged: no ID3v2, no Vorbis comment fields).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run.sh BUILD_DIR WORK_DIR}
work=${2:?usage: run.sh BUILD_DIR WORK_DIR (scratch files go only there)}
bench=$build/bench/library_edit/bench_library_edit
[ -x "$bench" ] || { echo "build bench_library_edit first: ninja -C $build bench_library_edit" >&2; exit 1; }
mkdir -p "$work"
if [ ! -f "$work/ten.mp3" ]; then
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "anoisesrc=d=250:c=pink:r=44100:a=0.3" -ac 2 \
    -c:a libmp3lame -b:a 320k -id3v2_version 0 -write_xing 0 -map_metadata -1 "$work/ten.tmp.mp3"
  mv "$work/ten.tmp.mp3" "$work/ten.mp3"
fi
if [ ! -f "$work/fourteen.flac" ]; then
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "anoisesrc=d=75:c=pink:r=44100:a=0.3" -ac 2 \
    -c:a flac -map_metadata -1 -fflags +bitexact "$work/fourteen.tmp.flac"
  mv "$work/fourteen.tmp.flac" "$work/fourteen.flac"
fi
echo "== 1. update_track_metadata"
"$bench" metadata "$work" "$work/ten.mp3" 2>/dev/null
"$bench" metadata "$work" "$work/fourteen.flac" 2>/dev/null
echo
echo "== 2. move_track_to_directory"
"$bench" move "$work" 2>/dev/null
echo
echo "== 3. batch move"
"$bench" batch "$work" 7 10000 2>/dev/null
"$bench" batch "$work" 7 40000 2>/dev/null
echo
echo "== 4. get_cover_art"
"$bench" cover "$work" 2>/dev/null
