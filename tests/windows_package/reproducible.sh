#!/bin/sh
# Builds the DLL again in a fresh folder and compares it with the windows
# build's, byte for byte: no build time or folder may get into it.
#   usage: reproducible.sh WINDOWS_BUILD_DIR
set -eu
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# With the compiler that made the first.
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake -S "$source_dir" -B "$work/again" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/again" --target Sharegauge >/dev/null
cmp "$build/Sharegauge.dll" "$work/again/Sharegauge.dll" ||
  { echo "FAIL: two builds of one commit gave different DLLs" >&2; exit 1; }
echo "reproducible: a second build gave the same Sharegauge.dll"
