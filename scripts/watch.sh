#!/usr/bin/env bash
# Builds sharegauge-watch and the library, then watches the given paths, or
# every network volume when none is given. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake ninja-build g++ make
cmake -S . -B build/watch -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHAREGAUGE_BUILD_TESTS=OFF >/dev/null
cmake --build build/watch
exec build/watch/sharegauge-watch "$@"
