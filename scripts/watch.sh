#!/usr/bin/env bash
# Builds sharegauge-watch and the library, then watches the given paths, or
# every network volume when none is given. Ctrl-C stops it. The build speaks
# on stderr, so that the watcher's output alone is on stdout (`--json | jq`).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake ninja-build g++ make >&2
# The library and the watcher alone: the Python module and the collectd plugin are not run here.
cmake -S . -B build/watch -G Ninja -DCMAKE_BUILD_TYPE=Release -DSHAREGAUGE_BUILD_TESTS=OFF \
  -DSHAREGAUGE_BUILD_PYTHON=OFF -DSHAREGAUGE_BUILD_COLLECTD=OFF >/dev/null
cmake --build build/watch >&2
exec build/watch/sharegauge-watch "$@"
