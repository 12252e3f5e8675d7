#!/usr/bin/env bash
# Whole-process rows of the heavy documents, side by side with ffmpeg's decode
# of the same input (`ffmpeg -nostdin -v error -threads 1 -i F -f null -`):
#   bench/documents_bench.sh ZARVO [ZARVO2 ...]
# Environment: RUNS (default 3), DATA (default /tmp/bench-data), ROWS (a
# space-separated list of row names to run; default all), MAKE_SH (the maker of
# the bench inputs, run when DATA lacks them; default bench/make_inputs.sh).
# Each row runs RUNS times, ffmpeg and every binary interleaved so that all see
# the same machine load. Printed per row: ffmpeg's median wall time and peak
# resident memory, then per binary its median wall time, the ratio to ffmpeg
# and its peak memory (the largest of the runs). Apply rows apply a document
# exported (untimed) by the first binary, so every binary reads the same text.
# The "huge" rows use a 4624x3472 JPEG made here: its q_dct document is one
# frame entry of about 177 MB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -ge 1 ]] || { sed -n '2,14p' "$0" >&2; exit 1; }
bins=()
for b in "$@"; do
  [[ -x $b ]] || { echo "not an executable: $b" >&2; exit 1; }
  bins+=("$(cd "$(dirname "$b")" && pwd)/$(basename "$b")")
done
runs=${RUNS:-3}
data=${DATA:-/tmp/bench-data}
only=${ROWS:-}
make_sh=${MAKE_SH:-$here/make_inputs.sh}
measure=$here/measure.py

mj=$data/mjpeg_1280x720_5s.avi
jp=$data/baseline_4000x3000.jpg
m2=$data/mpeg2_1280x720_10s_bframes.m2v
m4=$data/mpeg4_1280x720_10s_bframes.m4v
huge=$data/huge_4624x3472.jpg
if [[ ! -f $mj || ! -f $jp || ! -f $m2 || ! -f $m4 ]]; then
  [[ -f $make_sh ]] || { echo "inputs missing in $data and no maker $make_sh" >&2; exit 1; }
  bash "$make_sh" "$data" >/dev/null
fi
if [[ ! -f $huge ]]; then
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i "testsrc2=s=4624x3472:r=25,noise=alls=30:allf=u:all_seed=8" -frames:v 1 \
    -c:v ppm -f image2 "$data/_huge.ppm"
  cjpeg -quality 95 -outfile "$huge" "$data/_huge.ppm"
  rm -f "$data/_huge.ppm"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
maxof() { sort -g | tail -1; }

# One run of "$@": appends "seconds kB" to the file $1 (FAIL on a failed run).
one() {
  local log=$1; shift
  local r
  if r=$("$measure" "$@"); then echo "$r" >>"$log"; else echo "FAIL FAIL" >>"$log"; fi
}

printf '%-22s %9s %7s' row ffmpeg_s ff_MB
for ((b = 0; b < ${#bins[@]}; b++)); do printf ' | %8s %6s %7s' "z$b"_s ratio MB; done
printf '\n'

# row NAME INPUT ARGS...: ARGS are zarvo's; @IN, @DOC, @OUT are replaced by
# the input, the row's document and an output file in the scratch directory.
row() {
  local name=$1 input=$2; shift 2
  if [[ -n $only && " $only " != *" $name "* ]]; then return; fi
  local ext=${input##*.} i b a args
  rm -f "$tmp"/*.log
  for ((i = 0; i < runs; i++)); do
    one "$tmp/ff.log" ffmpeg -nostdin -v error -threads 1 -i "$input" -f null -
    for ((b = 0; b < ${#bins[@]}; b++)); do
      args=()
      for a in "$@"; do
        a=${a//@IN/$input}; a=${a//@DOC/$tmp/doc.json}; a=${a//@OUT/$tmp/out.$ext}
        args+=("$a")
      done
      one "$tmp/z$b.log" "${bins[$b]}" "${args[@]}"
      if [[ $name == *replicate* ]] && ! cmp -s "$input" "$tmp/out.$ext"; then
        echo "WARNING: $name: ${bins[$b]} did not reproduce $(basename "$input")" >&2
      fi
      rm -f "$tmp/out.$ext" "$tmp/export.json"
    done
  done
  local ft fm t m
  ft=$(cut -d' ' -f1 "$tmp/ff.log" | median)
  fm=$(cut -d' ' -f2 "$tmp/ff.log" | maxof)
  printf '%-22s %9.3f %7.1f' "$name" "$ft" "$(echo "$fm / 1024" | bc -l)"
  for ((b = 0; b < ${#bins[@]}; b++)); do
    if grep -q FAIL "$tmp/z$b.log"; then printf ' | %8s %6s %7s' FAIL - -; continue; fi
    t=$(cut -d' ' -f1 "$tmp/z$b.log" | median)
    m=$(cut -d' ' -f2 "$tmp/z$b.log" | maxof)
    printf ' | %8.3f %6.2f %7.1f' "$t" "$(echo "$t / $ft" | bc -l)" "$(echo "$m / 1024" | bc -l)"
  done
  printf '\n'
}

# doc FEATURE INPUT: the document the apply rows read, exported by the first
# binary (not timed); FEATURE "" is the default selection.
doc() {
  rm -f "$tmp/doc.json"
  local sel=()
  [[ -n $1 ]] && sel=(-f "$1")
  "${bins[0]}" "${sel[@]}" "$2" -e "$tmp/doc.json" >/dev/null 2>&1 ||
    { echo "export of the $1 document of $2 failed" >&2; exit 1; }
}
want() {
  [[ -z $only ]] && return 0
  local n
  for n in "$@"; do [[ " $only " == *" $n "* ]] && return 0; done
  return 1
}

row mjpeg_replicate "$mj" @IN @OUT
row mjpeg_qdct_export "$mj" -f q_dct @IN -e "$tmp/export.json"
if want mjpeg_qdct_apply; then doc q_dct "$mj"; row mjpeg_qdct_apply "$mj" -f q_dct @IN -a @DOC @OUT; fi
row jpeg12mp_replicate "$jp" @IN @OUT
row jpeg12mp_qdct_export "$jp" -f q_dct @IN -e "$tmp/export.json"
if want jpeg12mp_qdct_apply; then doc q_dct "$jp"; row jpeg12mp_qdct_apply "$jp" -f q_dct @IN -a @DOC @OUT; fi
row mpeg2_replicate "$m2" @IN @OUT
row mpeg2_default_export "$m2" @IN -e "$tmp/export.json"
row mpeg2_qdct_export "$m2" -f q_dct @IN -e "$tmp/export.json"
if want mpeg2_qdct_apply; then doc q_dct "$m2"; row mpeg2_qdct_apply "$m2" -f q_dct @IN -a @DOC @OUT; fi
row mpeg4_replicate "$m4" @IN @OUT
if want mpeg4_mv_apply; then doc mv "$m4"; row mpeg4_mv_apply "$m4" -f mv @IN -a @DOC @OUT; fi
row mpeg4_qdct_export "$m4" -f q_dct @IN -e "$tmp/export.json"
if want mpeg4_qdct_apply; then doc q_dct "$m4"; row mpeg4_qdct_apply "$m4" -f q_dct @IN -a @DOC @OUT; fi
row huge_qdct_export "$huge" -f q_dct @IN -e "$tmp/export.json"
if want huge_qdct_apply; then doc q_dct "$huge"; row huge_qdct_apply "$huge" -f q_dct @IN -a @DOC @OUT; fi
