#!/usr/bin/env bash
# Runs the multiplexer benchmark of a release build: bench/mux/run.sh BUILD_DIR
# The benchmark pins its loops to CPUs itself (one loop: one CPU; two loops:
# one CPU each), because on a small machine the scheduler moving a loop's
# thread between CPUs in the middle of a run makes the 100-stream figure
# jump between two levels from one run to the next. MUX_BENCH_PIN=0 leaves
# the threads unpinned.
set -euo pipefail
BUILD=${1:?usage: run.sh BUILD_DIR}
exec timeout 600 "$BUILD/bench/mux/mux_bench"
