#!/usr/bin/env bash
# The agent's instructions per request, counted, not timed: bench/instr/run.sh BUILD_DIR [BASE_BUILD_DIR]
#
# Runs the agent under callgrind (valgrind) with tavrod and a keep-alive HTTP client on 127.0.0.1,
# for three fixed workloads (R requests each through an inspected and a plain HTTP tunnel, then 5R
# through one of them), and prints the user-space instructions one more request costs on each road.
# The counts repeat to within a fraction of a percent whatever the machine's load, so two builds can
# be told apart by a few percent where timed runs on a shared machine cannot; they leave out kernel
# time, cache misses and waiting, which the timed benchmarks (bench/e2e) keep measuring.
# With BASE_BUILD_DIR the base build runs too (all runs at once: counts do not depend on load), and
# the ratios new/base are printed.
#
# PAGE=1 adds two runs with an Inspect page's live feed open (a WebSocket on /_ws, read by the
# bench): the inspected road's count with the page open, and page_cost, that over the count without.
# Output: `name value unit` lines, then `instr_inspected_vs_base=R instr_plain_vs_base=R` (and
# `instr_page_open_vs_base=R`) with a base, or `instr_page_cost=R` with PAGE=1 and no base.
# Environment: REQS (R, 400), PAGE (0). Needs valgrind (scripts/install-deps).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR [BASE_BUILD_DIR]}" && pwd)
ARGS=(--build "$BUILD")
if [ -n "${2:-}" ]; then ARGS+=(--base "$(cd "$2" && pwd)"); fi
if [ "${PAGE:-0}" = 1 ]; then ARGS+=(--page); fi
command -v valgrind >/dev/null || { echo "instr: missing valgrind (scripts/install-deps installs it)" >&2; exit 2; }
exec /usr/bin/python3 "$HERE/instr.py" "${ARGS[@]}" --reqs "${REQS:-400}"
