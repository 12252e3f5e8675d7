#!/usr/bin/env bash
# Speed of python/mvpreview.py at 720p, in frames drawn per second:
#   bench/mvpreview_bench.sh [ZARVO] [PYTHON]
# Makes a 1280x720 MPEG-4 clip with B-frames and quarter-sample vectors
# (FRAMES frames, default 229), exports its vectors, and times one preview of
# every frame in three ways: over the picture decoded by ffmpeg, on the dark
# background, and (with STDLIB=1) on the standard-library path. PYTHON
# (default python3) needs numpy for the fast path. Target: >= 20 frames/s.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zarvo=${1:-$here/../build/zarvo}
python=${2:-python3}
frames=${FRAMES:-229}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=25,scroll=h=0.003:v=0.002" -frames:v "$frames" \
  -c:v mpeg4 -bf 2 -flags +qpel+mv4 -q:v 4 -f m4v "$tmp/clip.m4v"
"$zarvo" -hide_banner -v error -f info -f mv "$tmp/clip.m4v" -e "$tmp/clip.json"
"$python" -c 'import numpy' 2>/dev/null || echo "note: $python has no numpy; the standard-library path is timed" >&2

now() { date +%s.%N; }
run() {
  local name=$1; shift
  local t0 t1
  rm -rf "$tmp/out"
  t0=$(now)
  "$python" "$here/../python/mvpreview.py" "$tmp/clip.json" -o "$tmp/out" "$@" >/dev/null
  t1=$(now)
  printf '%-22s %6d frames %8.2f s %8.1f frames/s\n' "$name" "$frames" "$(echo "$t1 - $t0" | bc)" \
    "$(echo "$frames / ($t1 - $t0)" | bc -l)"
}
run "over the picture" --video "$tmp/clip.m4v"
run "dark background" --no-video
if [[ ${STDLIB:-0} = 1 ]]; then run "standard library" --no-video --stdlib; fi
