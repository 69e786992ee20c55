#!/usr/bin/env bash
# Throughput of TlsConn over loopback TCP against a socket-bound Asio TLS
# stream, both in the same process.
# Usage: bench/tls/run.sh BUILD_DIR [MiB-per-run]
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$BUILD/bench/tls/tls_bench" "${2:-512}"
