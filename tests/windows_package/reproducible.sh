#!/bin/sh
# Builds the Windows release again in a fresh folder and compares the DLL,
# the program and the zip with the windows build's, byte for byte: no build
# time or folder may get into them.
#   usage: reproducible.sh WINDOWS_BUILD_DIR
set -eu
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# With the compiler that made the first.
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake -S "$source_dir" -B "$work/again" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/again" >/dev/null
for file in Sharegauge.dll sharegauge-watch.exe; do
  cmp "$build/$file" "$work/again/$file" || { echo "FAIL: two builds of one commit gave different $file" >&2; exit 1; }
done
(cd "$build" && cpack -G ZIP -B "$work/first" >/dev/null)
(cd "$work/again" && cpack -G ZIP -B "$work/second" >/dev/null)
cmp "$work/first/"*.zip "$work/second/"*.zip || { echo "FAIL: two builds of one commit gave different zips" >&2; exit 1; }
echo "reproducible: a second build gave the same Sharegauge.dll, sharegauge-watch.exe and release zip"
