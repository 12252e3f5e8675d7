#!/usr/bin/env bash
# Whole-process timing of the H.263+ decoder against ffmpeg's decode of the
# same file: bench/h263_bench.sh [ZARVO] [DATA_DIR] [RUNS]
# Makes a 1280x720 H.263+ AVI (custom picture format, UMV, AIC, deblocking,
# slice structured, alternative INTER VLC) in DATA_DIR when it is missing.
# Prints the median wall time of each command and its ratio to ffmpeg's.
set -euo pipefail
zarvo=${1:-build/zarvo}
data=${2:-/tmp/bench-data}
runs=${3:-5}
file="$data/h263p_1280x720_10s.avi"
if [ ! -f "$file" ]; then
  mkdir -p "$data"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i "testsrc2=s=1280x720:r=25,scroll=h=0.004:v=0.002,noise=alls=6:allf=t:all_seed=7" \
    -frames:v 250 -c:v h263p -flags +aic+loop+bitexact -umv 1 -aiv 1 -structured_slices 1 -ps 1400 \
    -g 25 -b:v 10M -maxrate 16M -bufsize 8M -threads 1 -f avi "$file"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

. "$(dirname "$0")/bench_common.sh"

for ((i = 0; i < runs; i++)); do
  time_one ffmpeg ffmpeg -nostdin -v error -threads 1 -i "$file" -f null -
  time_one replicate "$zarvo" "$file" "$tmp/out.avi"
  time_one export "$zarvo" "$file" -e "$tmp/default.json"
  time_one mv_apply "$zarvo" -f mv "$file" -a "$tmp/default.json" "$tmp/applied.avi"
  rm -f "$tmp/default.json"
done
cmp -s "$file" "$tmp/out.avi" || echo "WARNING: replicate output differs from the input" >&2

report replicate export mv_apply
