#!/usr/bin/env bash
# The agent under load and faults: bench/soak/run.sh BUILD_DIR (`make soak` uses the release build).
# See soak.py for what runs, what is printed and the environment it reads (SOAK_MINUTES, default 10).
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
for exe in "$BUILD/src/tavro/tavro" "$BUILD/src/tavrod/tavrod" "$(command -v nginx || echo /usr/sbin/nginx)" \
    "$(command -v wrk)"; do
  [ -x "$exe" ] || { echo "soak: missing ${exe:-a tool} (scripts/install-deps installs the tools)" >&2; exit 2; }
done
exec /usr/bin/python3 "$HERE/soak.py" "$BUILD"
