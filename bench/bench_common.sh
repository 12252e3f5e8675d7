# Shared pieces of the whole-process bench scripts (sourced; they set $tmp
# and $runs first).

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# time_one NAME CMD...: runs CMD once and appends its wall time to $tmp/NAME;
# the caller's loop interleaves the commands `runs` times.
time_one() {
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc >> "$tmp/$name"
}

# report NAME...: the median of each command and its ratio to ffmpeg's.
report() {
  local base t n
  base=$(median < "$tmp/ffmpeg")
  printf '%-28s %8s %8s\n' "command ($runs runs, median)" "seconds" "ratio"
  for n in ffmpeg "$@"; do
    t=$(median < "$tmp/$n")
    printf '%-28s %8.3f %8.2f\n' "$n" "$t" "$(echo "$t / $base" | bc -l)"
  done
}
