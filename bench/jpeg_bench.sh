#!/usr/bin/env bash
# Whole-process timing of the mjpeg decoder paths against ffmpeg's decode:
#   bench/jpeg_bench.sh [ZARVO] [DATA_DIR]
# Inputs come from bench/make_inputs.sh (made into DATA_DIR when missing):
# the 4000x3000 baseline JPEG and the 1280x720 MJPEG AVI. Each command runs
# RUNS times (default 5) side by side with `ffmpeg -threads 1 -i FILE -f null -`;
# the best wall time of each is reported with its ratio to ffmpeg.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zarvo=${1:-$here/../build/zarvo}
data=${2:-/tmp/bench-data}
runs=${RUNS:-5}
make_sh=${MAKE_SH:-$here/make_inputs.sh}
if [[ ! -f $data/baseline_4000x3000.jpg || ! -f $data/mjpeg_1280x720_5s.avi ]]; then
  bash "$make_sh" "$data" >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One wall time in seconds of "$@".
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}

printf '%-28s %-16s %9s %9s %7s\n' file run zarvo_s ffmpeg_s ratio
for f in "$data/baseline_4000x3000.jpg" "$data/mjpeg_1280x720_5s.avi"; do
  ext=${f##*.}
  for run in replicate export q_dct-export; do
    case $run in
      replicate) cmd=("$zarvo" "$f" "$tmp/out.$ext") ;;
      export) cmd=("$zarvo" "$f" -e "$tmp/doc.json") ;;
      q_dct-export) cmd=("$zarvo" -f q_dct "$f" -e "$tmp/doc.json") ;;
    esac
    n=$runs
    [[ $run == q_dct-export ]] && n=1
    # zarvo and ffmpeg alternate, so both see the same machine load; the
    # best time of each counts.
    zs=() fs=()
    for ((i = 0; i < n; i++)); do
      zs+=("$(wall "${cmd[@]}")")
      fs+=("$(wall ffmpeg -nostdin -v error -threads 1 -i "$f" -f null -)")
      rm -f "$tmp"/doc.json "$tmp"/out.*
    done
    z=$(printf '%s\n' "${zs[@]}" | sort -g | head -1)
    ff=$(printf '%s\n' "${fs[@]}" | sort -g | head -1)
    printf '%-28s %-16s %9.3f %9.3f %7.2f\n' "$(basename "$f")" "$run" "$z" "$ff" "$(python3 -c "print($z/$ff)")"
  done
done
