#!/usr/bin/env bash
# What an open inspector page costs the agent: bench/inspector/run.sh BUILD_DIR
#
# tavrod, a local nginx and `tavro http` with its inspector on free 127.0.0.1
# ports, each pinned to a core of its own. A load generator of our own
# (pace.py, on its own core) sends RATE small requests per second through the
# tunnel, DUR seconds long, on 10 keep-alive connections, each request at its
# scheduled time whatever the answers do: the agent sees the same request
# rate and the same number of requests whether a page is open or not, so the
# fixed costs of a wake-up are spread over as many requests in both runs. The
# agent's CPU time (user and system, all threads) comes from /proc. Runs
# without and with an Inspect page open in Chromium (pinned to cores away from
# the others; the page receives every round trip live) alternate in ABBA order,
# REPS times each. The page is opened by open-page.mjs with no automation
# attached while it is open, as a user's browser has it. Then one burst of BURST requests, all due at once on 50
# connections, with a page open: the page must list every one of them a
# second after the last answer.
#
# What the ratio measures: the agent's CPU per captured request with a page
# open over without one (medians of the runs), at an equal, unsaturated
# request rate. It includes the page's direct work (serializing and sending
# every round trip) and what the busier machine costs the agent's own sends
# and receives.
#
# Output: `name value unit` lines, `burst_rows_listed N of BURST`, then
# `inspect_page_cost=R`. Progress lines starting "#" on standard error show
# each run's lateness against its schedule (a run that fell behind it was
# saturated and does not compare like with like) and how many round trips the
# page listed.
# Environment: DUR (8), REPS (3), RATE (3000), BURST (1000, 0 skips it);
# PERF_OUT=FILE records the agent with perf while the page is open.
# Needs nginx, node with web/node_modules (scripts/install-deps) and chromium.
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec /usr/bin/python3 "$(dirname "$0")/page_cost.py" "$BUILD"
