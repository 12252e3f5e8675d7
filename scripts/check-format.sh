#!/bin/sh
# Checks that the C and C++ lines changed since a base commit are formatted as
# .clang-format says: prints clang-format's diff and fails when they are not.
#
# The base, first that applies:
#   - ZARVO_FORMAT_BASE, when set (any commit-ish);
#   - the merge base of HEAD with origin/main, when that remote branch exists
#     and HEAD has commits it has not;
#   - HEAD~1 (the last commit; also in a clone of main itself, where the
#     merge base is HEAD and nothing would be checked). Without a parent
#     (shallow clone) nothing is compared, and the check says so.
# Only the changed lines are checked (git clang-format): files that have not
# been reformatted yet do not fail a commit that touches a few of their lines.
# The working tree is compared, so uncommitted edits count too.
set -eu
cd "$(dirname "$0")/.."

DIRS="util codec container frontend tests fuzz bench"
EXTENSIONS="c,h,cc,cpp,hpp"

if ! command -v clang-format >/dev/null 2>&1 || ! git clang-format -h >/dev/null 2>&1; then
  echo "check-format: clang-format and git-clang-format are needed (Debian package clang-format)" >&2
  exit 1
fi

if [ -n "${ZARVO_FORMAT_BASE:-}" ]; then
  base=$ZARVO_FORMAT_BASE
  why="ZARVO_FORMAT_BASE"
elif git rev-parse -q --verify origin/main >/dev/null &&
     mb=$(git merge-base HEAD origin/main) && [ "$mb" != "$(git rev-parse HEAD)" ]; then
  base=$mb
  why="merge base with origin/main"
else
  base=HEAD~1
  why="the last commit"
  if ! git rev-parse -q --verify HEAD~1 >/dev/null; then
    # A history of one commit, or a shallow clone: there is no change to
    # check unless a base is named.
    echo "check-format: HEAD has no parent here (shallow clone?): nothing to compare; set ZARVO_FORMAT_BASE to check"
    exit 0
  fi
fi
if ! base_sha=$(git rev-parse -q --verify "$base^{commit}"); then
  echo "check-format: base $base ($why) is not a commit" >&2
  exit 1
fi

# shellcheck disable=SC2086
files=$(git diff --name-only --diff-filter=ACMR "$base_sha" -- $DIRS |
        grep -E "\.($(echo "$EXTENSIONS" | tr , '|'))\$" || true)
n=$(printf '%s' "$files" | grep -c . || true)
echo "check-format: $n changed C/C++ file(s) since $(git rev-parse --short "$base_sha") ($why)"
[ "$n" -gt 0 ] || exit 0

# shellcheck disable=SC2086
out=$(git clang-format --diff --extensions "$EXTENSIONS" "$base_sha" -- $DIRS)
case "$out" in
  *"diff --git"*)
    printf '%s\n' "$out"
    echo "check-format: the changed lines above are not formatted; fix with: git clang-format $base_sha" >&2
    exit 1
    ;;
esac
echo "check-format: changed lines are formatted"
