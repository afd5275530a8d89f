#!/bin/sh
# Installs a build into a fresh prefix and builds a C consumer against it,
# once through find_package and once through pkg-config, and once more from
# the source tree through add_subdirectory; each must read a real directory.
# usage: run.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/sharegauge.h "$libdir/libSharegauge.so" "$libdir/libSharegauge.so.1" \
    "$libdir/cmake/Sharegauge/SharegaugeConfig.cmake" "$libdir/cmake/Sharegauge/SharegaugeConfigVersion.cmake" \
    "$libdir/pkgconfig/sharegauge.pc"; do
  [ -e "$prefix/$file" ] || { echo "FAIL: install lacks $file" >&2; exit 1; }
done

cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" "$work"

PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$here/main.c" -o "$work/pkg-consumer" \
  $(pkg-config --cflags --libs sharegauge) -lm -Wl,-rpath,"$prefix/$libdir"
"$work/pkg-consumer" "$work"
# The installed sharegauge-watch finds the installed library by itself.
"$prefix/bin/sharegauge-watch" --json --count 1 "$work" | grep -q '"path":' ||
  { echo "FAIL: installed sharegauge-watch did not run" >&2; exit 1; }

cmake -S "$here/subproject" -B "$work/subproject" -G Ninja -DSHAREGAUGE_SOURCE_DIR="$here/../.." >/dev/null
cmake --build "$work/subproject" >/dev/null
"$work/subproject/consumer" "$work"
echo "consumer: find_package, pkg-config and add_subdirectory builds all read $work; installed sharegauge-watch runs"
