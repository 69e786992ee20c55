#!/usr/bin/env bash
# What writing one round trip for the page costs, direct from the entry
# against through the records: bench/inspector/serialize.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: serialize.sh BUILD_DIR}" && pwd)
exec "$BUILD/bench/inspector/serialize_bench"
