#!/usr/bin/env bash
# What an open inspector page costs the agent: bench/inspector/run.sh BUILD_DIR
#
# tavrod, a local HTTP service and `tavro http` with its inspector on free
# 127.0.0.1 ports, each pinned to cores of its own; wrk drives small requests
# through the tunnel at a paced rate (10 connections, PACE_MS between
# requests) while the agent's CPU time is read from /proc. Runs without and with an Inspect page
# open in Chromium (which then receives every round trip live) alternate,
# REPS times each, DUR seconds each.
#
# Output: `name value unit` lines, then `inspect_page_cost=R`, where R is the
# agent's CPU per request with the page open over without it (medians).
# Environment: DUR (5), REPS (3), PACE_MS (2), PERF_OUT=FILE records the agent
# with perf while the page is open.
# Needs nginx, wrk, node with web/node_modules (scripts/install-deps) and chromium.
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec /usr/bin/python3 "$(dirname "$0")/page_cost.py" "$BUILD"
