#!/bin/sh
# Builds the DLL again in a fresh folder and compares it with the windows
# build's, byte for byte: no build time or folder may get into it.
#   usage: reproducible.sh WINDOWS_BUILD_DIR
set -eu
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source_dir" -B "$work/again" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/again" --target Sharegauge >/dev/null
cmp "$build/Sharegauge.dll" "$work/again/Sharegauge.dll" ||
  { echo "FAIL: two builds of one commit gave different DLLs" >&2; exit 1; }
echo "reproducible: a second build gave the same Sharegauge.dll"
