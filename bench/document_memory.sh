#!/usr/bin/env bash
# Peak memory of export and apply with the largest documents:
#   bench/document_memory.sh [ZARVO] [DATA_DIR]
# Uses the 1280x720 MPEG-2 stream of bench/make_inputs.sh (made into
# DATA_DIR when missing) and the same stream concatenated twice. For each it
# exports q_dct, applies that document, and prints the peak resident set size
# (from /usr/bin/time -v), the wall time and the document's size.
set -euo pipefail
zarvo=${1:-build/zarvo}
data=${2:-/tmp/bench-data}
file="$data/mpeg2_1280x720_10s_bframes.m2v"
if [ ! -f "$file" ]; then
  script_dir=$(cd "$(dirname "$0")" && pwd)
  bash "$script_dir/make_inputs.sh" "$data"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat "$file" "$file" > "$tmp/double.m2v"

measure() {
  local label=$1; shift
  /usr/bin/time -v "$@" >/dev/null 2>"$tmp/time.txt" || { tail -5 "$tmp/time.txt" >&2; exit 1; }
  local rss wall
  rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$tmp/time.txt")
  wall=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$tmp/time.txt")
  printf '%-28s peak RSS %8.1f MB   wall %s\n' "$label" "$(echo "$rss / 1024" | bc -l)" "$wall"
}

for input in "$file" "$tmp/double.m2v"; do
  name=$(basename "$input")
  measure "export q_dct $name" "$zarvo" "$input" -f q_dct -e "$tmp/doc.json"
  printf '%-28s document %d bytes\n' "" "$(stat -c %s "$tmp/doc.json")"
  measure "apply q_dct $name" "$zarvo" "$input" -f q_dct -a "$tmp/doc.json" "$tmp/out.m2v"
  cmp -s "$tmp/out.m2v" "$input" || echo "apply of the unchanged document did not reproduce $name" >&2
  measure "replicate $name" "$zarvo" "$input" "$tmp/out.m2v"
done
