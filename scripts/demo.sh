#!/usr/bin/env bash
# The agent's main job on one machine. Grows as the tunnel programs land.
set -euo pipefail
BUILD=${1:-build/release}
"$BUILD/src/tavro/tavro" help
"$BUILD/src/tavro/tavro" version
