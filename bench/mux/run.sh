#!/usr/bin/env bash
# Runs the multiplexer benchmark of a release build: bench/mux/run.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: run.sh BUILD_DIR}
exec timeout 600 "$BUILD/bench/mux/mux_bench"
