#!/usr/bin/env bash
# Logger throughput against plain fprintf of the same lines.
# Usage: bench/log/run.sh BUILD_DIR [records-per-run]
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$BUILD/bench/log/log_bench" "${2:-200000}"
