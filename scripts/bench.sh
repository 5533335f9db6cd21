#!/usr/bin/env bash
# Sets up, builds the optimised benchmark binary and runs every benchmark
# (about two and a half minutes, boardsim under load among them). Extra arguments go to the benchmark, e.g.
# --benchmark_filter=compare. BENCH_CPU=N runs it, boards and all, on CPU N
# alone, which takes the cross-CPU wake-ups out of the figures.
# Then the Python binding's benchmark (bench/python_bench.py).
# Writes build/bench/results.json (every figure), build/bench/summary.md and
# build/bench/python_summary.md (the tables of docs/performance.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake --preset bench
cmake --build --preset bench -j "$(nproc)"
pin=()
[ -n "${BENCH_CPU:-}" ] && pin=(taskset -c "$BENCH_CPU")
"${pin[@]}" build/bench/bench/boardlink_bench \
  --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
  --benchmark_out=build/bench/results.json --benchmark_out_format=json \
  --summary_out=build/bench/summary.md "$@"
"${pin[@]}" /usr/bin/python3 bench/python_bench.py \
  --boardsim build/bench/tools/boardsim/boardsim --reads build/bench/bench/libboardlink_python_reads.so \
  --library build/bench/src/libboardlink.so.1 --summary-out build/bench/python_summary.md
