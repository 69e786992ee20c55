#!/usr/bin/env bash
# Runs the multiplexer benchmark of a release build: bench/mux/run.sh BUILD_DIR
# The benchmark is one thread; it is pinned to one CPU (baseline and
# multiplexer alike), because on a small machine the scheduler moving that
# thread between CPUs in the middle of a run makes the 100-stream figure
# jump between two levels from one run to the next. MUX_BENCH_PIN=0 leaves
# it unpinned.
set -euo pipefail
BUILD=${1:?usage: run.sh BUILD_DIR}
pin=()
if [ "${MUX_BENCH_PIN:-1}" != 0 ] && command -v taskset >/dev/null; then pin=(taskset -c 0); fi
exec timeout 600 "${pin[@]}" "$BUILD/bench/mux/mux_bench"
