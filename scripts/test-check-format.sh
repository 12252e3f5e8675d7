#!/bin/sh
# Self-test of scripts/check-format.sh in a scratch repository: which commits
# it checks (ZARVO_FORMAT_BASE, merge base with origin/main, HEAD~1) and that
# it passes formatted changes to files not yet reformatted and fails, with the
# diff, unformatted changes to any file.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fails=0
# expect NAME WANTED_STATUS PATTERN [ENV...]: runs the check in $repo with the
# environment assignments given; the status must be WANTED_STATUS and the
# output must contain PATTERN (a fixed string; "" for any).
expect() {
  name=$1 want=$2 pattern=$3
  shift 3
  status=0
  (cd "$repo" && env "$@" sh scripts/check-format.sh) >"$tmp/out" 2>&1 || status=$?
  if [ "$status" != "$want" ] || ! grep -qF -- "$pattern" "$tmp/out"; then
    echo "FAIL: $name: status $status (wanted $want), output:"
    sed 's/^/    /' "$tmp/out"
    fails=$((fails + 1))
  else
    echo "ok: $name"
  fi
}

commit() { git -C "$repo" add -A && git -C "$repo" commit -q -m "$1"; }

# The base: one file as clang-format leaves it, one that it would reformat.
repo=$tmp/origin
mkdir -p "$repo/scripts" "$repo/codec"
git init -q "$repo"
git -C "$repo" config user.email ci@localhost
git -C "$repo" config user.name ci
cp "$here/.clang-format" "$repo/"
cp "$here/scripts/check-format.sh" "$repo/scripts/"
printf 'int formatted(int a) { return a + 1; }\n' >"$repo/codec/formatted.cpp"
printf 'int   unformatted( int a ){\nreturn a+1 ;}\n' >"$repo/codec/unformatted.cpp"
commit base
git -C "$repo" branch -M main
expect "a history of one commit: nothing to compare, said so" 0 "HEAD has no parent"

# Formatted lines added to both files: passes, although one file as a whole
# is not formatted.
cat >>"$repo/codec/formatted.cpp" <<'EOF'
int added_a(int b) { return b * 2; }
EOF
cat >>"$repo/codec/unformatted.cpp" <<'EOF'
int added_b(int b) { return b * 2; }
EOF
commit formatted-lines
expect "formatted lines in a formatted and an unformatted file" 0 "2 changed C/C++ file(s)"
expect "without a remote the base is the last commit" 0 "(the last commit)"

# Unformatted lines added to both files: fails and shows both diffs.
printf 'int  bad_a (int c){return c;}\n' >>"$repo/codec/formatted.cpp"
printf 'int  bad_b (int c){return c;}\n' >>"$repo/codec/unformatted.cpp"
commit unformatted-lines
expect "unformatted lines in the formatted file" 1 "+++ b/codec/formatted.cpp"
expect "unformatted lines in the unformatted file" 1 "+++ b/codec/unformatted.cpp"
expect "the diff shows the formatter's line" 1 "+int bad_b(int c) { return c; }"
expect "ZARVO_FORMAT_BASE picks the commits checked" 0 "0 changed C/C++ file(s)" ZARVO_FORMAT_BASE=HEAD
expect "a base that is no commit fails" 1 "is not a commit" ZARVO_FORMAT_BASE=no-such-commit

# Uncommitted edits count.
printf 'int  bad_c (int c){return c;}\n' >>"$repo/codec/formatted.cpp"
expect "uncommitted unformatted lines" 1 "+int bad_c(int c) { return c; }" ZARVO_FORMAT_BASE=HEAD
git -C "$repo" checkout -q -- codec/formatted.cpp

# A clone whose branch is ahead of origin/main: the merge base is the base,
# so an unformatted commit before the last one is still checked ...
git clone -q "$repo" "$tmp/clone"
repo=$tmp/clone
git -C "$repo" config user.email ci@localhost
git -C "$repo" config user.name ci
git -C "$repo" update-ref refs/remotes/origin/main HEAD~2
printf '// a formatted last commit\n' >>"$repo/codec/formatted.cpp"
commit last-is-formatted
expect "a branch ahead of origin/main: every commit since the merge base" 1 "(merge base with origin/main)"
# ... and a clone of main itself, where the merge base is HEAD, checks its
# last commit.
git -C "$repo" update-ref refs/remotes/origin/main HEAD
expect "HEAD at origin/main: the last commit" 0 "(the last commit)"

[ "$fails" = 0 ] || { echo "check-format self-test: $fails case(s) failed"; exit 1; }
echo "check-format self-test: all cases as expected"
