#!/bin/sh
# The Windows release as its users get it. Packs the windows build with cpack,
# unpacks the zip into a fresh folder, builds a C consumer against it through
# its CMake package (mingw-w64), runs that under Wine, and reads the MSVC
# import library's imports.
#   usage: run.sh WINDOWS_BUILD_DIR WINE64 WINEPREFIX
set -eu
build=$1 wine64=$2 prefix=$3
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G ZIP -B "$work/pack" >/dev/null)
# The header's version, which the build takes as its own.
version=$(sed -n 's/^#define SHAREGAUGE_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
  "$source_dir/include/sharegauge.h" | paste -sd.)
zip=$work/pack/Sharegauge-$version-win64.zip
[ -f "$zip" ] || fail "cpack made no $(basename "$zip")"
mkdir "$work/unpacked"
(cd "$work/unpacked" && python3 -m zipfile -e "$zip" .)
for file in bin/Sharegauge.dll bin/sharegauge-watch.exe include/sharegauge.h lib/libSharegauge.dll.a \
    lib/Sharegauge.lib lib/cmake/Sharegauge/SharegaugeConfig.cmake README.md LICENSE; do
  [ -f "$work/unpacked/$file" ] || fail "the zip lacks $file"
done

# Sharegauge.lib: an import library naming the three functions of Sharegauge.dll.
imports=$(llvm-readobj "$work/unpacked/lib/Sharegauge.lib" |
  awk '/^File: /{file=$2} /^Symbol: __imp_/{sub("__imp_", "", $2); print file, $2}' | sort | tr '\n' ' ')
[ "$imports" = "Sharegauge.dll AddNetworkDrive Sharegauge.dll CheckNetworkDrive Sharegauge.dll CleanupAllNetworkDrives " ] ||
  fail "Sharegauge.lib imports '$imports'"

# An MSVC consumer's package names Sharegauge.lib, a MinGW one libSharegauge.dll.a.
implibs=$(cmake -S "$source_dir/tests/windows_package/msvc_consumer" -B "$work/msvc_consumer" \
  -DSharegauge_DIR="$work/unpacked/lib/cmake/Sharegauge" | sed -n 's/^-- import library: //p')
[ -n "$implibs" ] && ! printf '%s\n' "$implibs" | grep -qv '/lib/Sharegauge\.lib$' ||
  fail "an MSVC consumer gets '$implibs'"

# A consumer built from the unpacked folder alone, run under Wine beside the DLL.
# (The cross toolchain searches only its own root for packages: hence _DIR.)
cmake -S "$source_dir/tests/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXE_LINKER_FLAGS=-static -DSharegauge_DIR="$work/unpacked/lib/cmake/Sharegauge" >/dev/null
cmake --build "$work/consumer" >/dev/null
cp "$work/unpacked/bin/Sharegauge.dll" "$work/consumer/"
folder=$(printf 'Z:%s\\' "$work" | tr / '\\')
out=$(WINEPREFIX=$prefix WINEDEBUG=-all "$wine64" "$work/consumer/consumer.exe" "$folder") ||
  fail "the consumer did not read $folder: $out"
echo "$out" | grep -q 'GiB free' || fail "the consumer said '$out'"
echo "windows package: $(basename "$zip") unpacks, links a consumer that reads $folder under Wine; Sharegauge.lib imports the three functions"
