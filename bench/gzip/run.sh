#!/usr/bin/env bash
# Throughput of the compressed connection against plain TCP on loopback.
# Usage: bench/gzip/run.sh BUILD_DIR [MiB-per-run]
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$BUILD/bench/gzip/gzip_bench" "${2:-256}"
