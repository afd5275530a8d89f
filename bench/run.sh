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
  cmake --build "$build" --target sharegauge_bench_reads sharegauge_bench_pollers
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ -n "$smoke" ]; then
  "$build/bench/sharegauge_bench_reads" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
    --benchmark_format=json --benchmark_out="$out/reads.json" >/dev/null
  "$build/bench/sharegauge_bench_pollers" --smoke >"$out/pollers.jsonl"
  python3 "$here/report.py" "$out/reads.json" "$out/pollers.jsonl" >"$build/BENCHMARKS-smoke.md"
  echo "benchmark smoke run: report in $build/BENCHMARKS-smoke.md"
else
  # Repetitions interleaved at random, so that a noisy spell on the shared
  # machine does not land on one figure alone.
  "$build/bench/sharegauge_bench_reads" --benchmark_repetitions=8 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$out/reads.json" >/dev/null
  "$build/bench/sharegauge_bench_pollers" >"$out/pollers.jsonl"
  python3 "$here/report.py" "$out/reads.json" "$out/pollers.jsonl" >"$here/../BENCHMARKS.md"
  echo "wrote BENCHMARKS.md"
fi
