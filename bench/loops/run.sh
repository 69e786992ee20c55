#!/usr/bin/env bash
# The cost of handing work between two event loops, against one loop: bench/loops/run.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec timeout 300 "$BUILD/bench/loops/loops_bench"
