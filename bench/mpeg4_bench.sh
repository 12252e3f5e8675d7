#!/usr/bin/env bash
# Whole-process timing of the mpeg4 decoder paths against ffmpeg's decode:
#   bench/mpeg4_bench.sh [ZARVO] [DATA_DIR]
# Input: the 1280x720 MPEG-4 Part 2 stream with B-frames from
# bench/make_inputs.sh (made into DATA_DIR when missing). Each command
# runs RUNS times (default 5), interleaved with `ffmpeg -threads 1 -i FILE -f
# null -`; the best wall time of each is reported with its ratio to ffmpeg.
# Targets: replicate <= 0.4, mv export <= 1.0.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zarvo=${1:-$here/../build/zarvo}
data=${2:-/tmp/bench-data}
runs=${RUNS:-5}
make_sh=${MAKE_SH:-$here/make_inputs.sh}
f=$data/mpeg4_1280x720_10s_bframes.m4v
[[ -f $f ]] || bash "$make_sh" "$data" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

now() { date +%s.%N; }
printf '%-36s %-12s %9s %9s %7s\n' file run zarvo_s ffmpeg_s ratio
for run in replicate mv-export info-export mv-apply; do
  case $run in
    replicate) cmd=("$zarvo" "$f" "$tmp/out.m4v") ;;
    mv-export) cmd=("$zarvo" -f mv "$f" -e "$tmp/doc.json") ;;
    info-export) cmd=("$zarvo" -f info "$f" -e "$tmp/doc.json") ;;
    mv-apply)
      "$zarvo" -f mv "$f" -e "$tmp/mv.json" >/dev/null 2>&1
      cmd=("$zarvo" -f mv "$f" -a "$tmp/mv.json" "$tmp/out.m4v") ;;
  esac
  bz= bf=
  for ((i = 0; i < runs; i++)); do
    t0=$(now); "${cmd[@]}" >/dev/null 2>&1 || true; t1=$(now)
    t2=$(now); ffmpeg -nostdin -v error -threads 1 -i "$f" -f null - >/dev/null 2>&1; t3=$(now)
    bz=$(python3 -c "t=$t1-$t0; b='$bz'; print(t if not b or t < float(b) else b)")
    bf=$(python3 -c "t=$t3-$t2; b='$bf'; print(t if not b or t < float(b) else b)")
  done
  printf '%-36s %-12s %9.3f %9.3f %7.2f\n' "$(basename "$f")" "$run" "$bz" "$bf" "$(python3 -c "print($bz/$bf)")"
  rm -f "$tmp"/doc.json "$tmp"/out.m4v
done
