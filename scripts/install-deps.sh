#!/bin/sh
# Installs the Debian packages zarvo needs to build, test and run its demo.
# As root: one `apt-get update`, then `apt-get install -y` of what is missing.
# Otherwise: names the missing packages and fails.
set -eu

# (libjson-c-dev is for the tests: json-c is the oracle of the document's
# printing and parsing; the program itself links no JSON library.)
PACKAGES="build-essential cmake pkg-config libjson-c-dev libgtest-dev libbenchmark-dev ffmpeg libjpeg-turbo-progs python3"
# Used when present, never required: numpy and Pillow speed up the Python
# kit's preview and give it GIFs and array views.
OPTIONAL="python3-numpy python3-pil"
# With --ci (.ci/run), also what the checks need: clang for the sanitizer
# build, clang-format for the format check, and libav's development files for
# the test that compares vectors with a reference decoder (skipped without
# them).
if [ "${1:-}" = "--ci" ]; then
  PACKAGES="$PACKAGES git clang clang-format libavformat-dev libavcodec-dev libavutil-dev"
fi

# A package counts as present when dpkg has it installed, or, for the tools,
# when the command is on PATH (a python3 or cmake from elsewhere will do).
present() {
  if command -v dpkg-query >/dev/null 2>&1 &&
     dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; then
    return 0
  fi
  case "$1" in
    build-essential) command -v c++ >/dev/null 2>&1 && command -v make >/dev/null 2>&1 ;;
    cmake) command -v cmake >/dev/null 2>&1 ;;
    pkg-config) command -v pkg-config >/dev/null 2>&1 ;;
    ffmpeg) command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 ;;
    libjpeg-turbo-progs) command -v cjpeg >/dev/null 2>&1 && command -v djpeg >/dev/null 2>&1 ;;
    python3) command -v python3 >/dev/null 2>&1 ;;
    libjson-c-dev) pkg-config --exists json-c 2>/dev/null ;;
    libgtest-dev) [ -e /usr/include/gtest/gtest.h ] ;;
    libbenchmark-dev) [ -e /usr/include/benchmark/benchmark.h ] ;;
    git) command -v git >/dev/null 2>&1 ;;
    clang) command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 ;;
    clang-format) command -v clang-format >/dev/null 2>&1 && command -v git-clang-format >/dev/null 2>&1 ;;
    libavformat-dev) pkg-config --exists libavformat 2>/dev/null ;;
    libavcodec-dev) pkg-config --exists libavcodec 2>/dev/null ;;
    libavutil-dev) pkg-config --exists libavutil 2>/dev/null ;;
    *) return 1 ;;
  esac
}

missing=""
for p in $PACKAGES; do
  present "$p" || missing="$missing $p"
done
optional=""
for p in $OPTIONAL; do
  present "$p" || optional="$optional $p"
done
as_root=false
[ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && as_root=true

if [ -z "$missing" ]; then
  # An optional package that cannot be installed changes nothing.
  if [ -n "$optional" ] && $as_root; then
    echo "Installing optional packages:$optional"
    { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $optional; } ||
      echo "Optional packages not installed:$optional (zarvo builds without them)" >&2
  fi
  exit 0
fi

if $as_root; then
  echo "Installing missing packages:$missing$optional"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
  if [ -n "$optional" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y $optional ||
      echo "Optional packages not installed:$optional (zarvo builds without them)" >&2
  fi
  exit 0
fi

echo "zarvo needs these Debian packages, which are not installed:$missing" >&2
echo "Install them as root with:  apt-get update && apt-get install -y$missing" >&2
exit 1
