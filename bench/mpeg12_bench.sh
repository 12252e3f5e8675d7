#!/usr/bin/env bash
# Whole-process timing of the MPEG-2 decoder against ffmpeg's decode of the
# same file: bench/mpeg12_bench.sh [ZARVO] [DATA_DIR] [RUNS]
# Makes the inputs with bench/make_inputs.sh when they are missing.
# Prints the median wall time of each command and its ratio to ffmpeg's.
set -euo pipefail
zarvo=${1:-build/zarvo}
data=${2:-/tmp/bench-data}
runs=${3:-5}
file="$data/mpeg2_1280x720_10s_bframes.m2v"
if [ ! -f "$file" ]; then
  maker=${ZARVO_BENCH_MAKE:-$(dirname "$0")/make_inputs.sh}
  [ -x "$maker" ] || { echo "no input $file and no $maker to make it" >&2; exit 1; }
  "$maker" "$data"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

. "$(dirname "$0")/bench_common.sh"

for ((i = 0; i < runs; i++)); do
  time_one ffmpeg ffmpeg -nostdin -v error -threads 1 -i "$file" -f null -
  time_one replicate "$zarvo" "$file" "$tmp/out.m2v"
  time_one export "$zarvo" "$file" -e "$tmp/default.json"
  time_one q_dct "$zarvo" -f q_dct "$file" -e "$tmp/q_dct.json"
  rm -f "$tmp/q_dct.json" "$tmp/default.json"
done
cmp -s "$file" "$tmp/out.m2v" || echo "WARNING: replicate output differs from the input" >&2

report replicate export q_dct
