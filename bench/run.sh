#!/bin/sh
# Runs the benchmarks and writes BENCHMARKS.md at the top of the project.
#   bench/run.sh [BUILD_DIR]            full run (a few minutes), build/linux by default
#   bench/run.sh --smoke BUILD_DIR      tiny counts, report into BUILD_DIR: proves they still run
set -eu
here=$(cd "$(dirname "$0")" && pwd)
smoke=""
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
build=${1:-$here/../build/linux}

if [ ! -x "$build/bench/sharegauge_bench_reads" ]; then
  cmake --preset linux -S "$here/.." >/dev/null
  cmake --build "$build" --target sharegauge_bench_reads sharegauge_bench_pollers sharegauge_bench_loaded_reads \
    sharegauge_bench_scale sharegauge-watch sharegauge_bench_fuse
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
windows=${SHAREGAUGE_WINDOWS_BUILD_DIR:-$here/../build/windows}
wine64=/usr/lib/wine/wine64

# The Windows read benchmark under Wine, in a prefix of its own, where the
# Windows build and Wine are: into $out/wine.jsonl.
wine_reads() {
  bench_exe=$windows/bench/windows/sharegauge_wine_read_bench.exe
  if [ ! -x "$wine64" ] || [ ! -f "$bench_exe" ]; then
    echo "no Windows build at $windows or no Wine: the reads under Wine are left out" >&2
    return 0
  fi
  prefix=$out/wineprefix
  WINEPREFIX=$prefix WINEDEBUG=-all "$wine64" wineboot -i >/dev/null 2>&1
  WINEPREFIX=$prefix WINEDEBUG=-all "$wine64" "$bench_exe" "Z:$(printf '%s' "$(cd "$windows" && pwd)" | tr / '\\')" \
    "$@" >"$out/wine.jsonl"
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
}

# disk_usage of the Python package against its neighbours: into $out/python.jsonl.
python_calls() {
  if [ ! -d "$build/python/sharegauge" ] || ! /usr/bin/python3 -c 'import psutil' 2>/dev/null; then
    echo "no Python module in $build or no psutil: the Python calls are left out" >&2
    return 0
  fi
  PYTHONPATH=$build/python /usr/bin/python3 "$here/python_disk_usage.py" "$@" / >"$out/python.jsonl"
}

# A FUSE path's poll through the helper process: into $out/fuse.jsonl.
fuse_polls() {
  if [ ! -x "$build/bench/sharegauge_bench_fuse" ] || [ ! -e /dev/fuse ]; then
    echo "no FUSE benchmark in $build or no /dev/fuse: a FUSE path's poll is left out" >&2
    return 0
  fi
  "$build/bench/sharegauge_bench_fuse" "$@" >"$out/fuse.jsonl"
}

if [ -n "$smoke" ]; then
  "$build/bench/sharegauge_bench_reads" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
    --benchmark_format=json --benchmark_out="$out/reads.json" >/dev/null
  "$build/bench/sharegauge_bench_loaded_reads" --smoke >"$out/pollers.jsonl"
  "$build/bench/sharegauge_bench_pollers" --smoke >>"$out/pollers.jsonl"
  "$build/bench/sharegauge_bench_scale" --smoke >"$out/scale.jsonl"
  wine_reads --smoke
  python_calls --smoke
  fuse_polls --smoke
  python3 "$here/report.py" "$out/reads.json" "$out/pollers.jsonl" "$out/scale.jsonl" "$out/wine.jsonl" "$out/python.jsonl" \
    "$out/fuse.jsonl" >"$build/BENCHMARKS-smoke.md"
  echo "benchmark smoke run: report in $build/BENCHMARKS-smoke.md"
else
  # Repetitions interleaved at random, so that a noisy spell on the shared
  # machine does not land on one figure alone.
  "$build/bench/sharegauge_bench_reads" --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$out/reads.json" >/dev/null
  "$build/bench/sharegauge_bench_loaded_reads" >"$out/pollers.jsonl"
  "$build/bench/sharegauge_bench_pollers" >>"$out/pollers.jsonl"
  # 100,000 threads need more pids and memory maps than a machine allows by
  # default; the limits are machine-wide, so they are raised for this run
  # only (as root; elsewhere the sizes they do not allow are skipped).
  pid_max=$(cat /proc/sys/kernel/pid_max) map_count=$(cat /proc/sys/vm/max_map_count)
  restore() { sysctl -q -w kernel.pid_max="$pid_max" vm.max_map_count="$map_count" 2>/dev/null || true; }
  trap 'restore; rm -rf "$out"' EXIT
  sysctl -q -w kernel.pid_max=262144 vm.max_map_count=1048576 2>/dev/null || true
  "$build/bench/sharegauge_bench_scale" >"$out/scale.jsonl"
  restore
  wine_reads
  python_calls
  fuse_polls
  python3 "$here/report.py" "$out/reads.json" "$out/pollers.jsonl" "$out/scale.jsonl" "$out/wine.jsonl" "$out/python.jsonl" \
    "$out/fuse.jsonl" >"$here/../BENCHMARKS.md"
  echo "wrote BENCHMARKS.md"
fi
