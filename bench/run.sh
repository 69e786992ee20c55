#!/usr/bin/env bash
# Runs every benchmark script bench/*/run.sh against a release build.
set -euo pipefail
BUILD=$(cd "${1:-build/release}" && pwd)
cd "$(dirname "$0")"
for s in */run.sh; do
  echo "== ${s%/run.sh}"
  bash "$s" "$BUILD"
done
