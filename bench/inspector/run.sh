#!/usr/bin/env bash
# What an open inspector page costs the agent: bench/inspector/run.sh BUILD_DIR
#
# tavrod, a local nginx and `tavro http` with its inspector on free 127.0.0.1
# ports, each pinned to a core of its own. A load generator of our own
# (pace.py, two processes on two cores of their own) sends RATE small
# requests per second through the tunnel, DUR seconds long, on 10 keep-alive
# connections, each request at its scheduled time whatever the answers do:
# the agent sees the same request rate and the same number of requests in
# every run, so the fixed costs of a wake-up are spread over as many requests
# in each. The agent's CPU time (user and system, all threads) comes from
# /proc. Three kinds of run alternate, REPS times each, in the order
# none-reader-page then page-reader-none: no page; a bare WebSocket client
# that reads the live feed and throws it away (the agent's own cost of the
# feed, without a browser's work on the machine); an Inspect page in Chromium,
# pinned to cores away from the others, receiving every round trip live. The
# page is held by open-page.mjs with no automation attached while it is
# measured, as a user's browser has it. Then one burst of BURST requests, all
# due at once on 50 connections, with a page open: the page must list every
# one of them a second after the last answer.
#
# What the ratio measures: the agent's CPU per captured request with a page
# open over without one (medians of the runs), at an equal, unsaturated
# request rate. It includes the agent's work for the page (serializing and
# sending every round trip) and what the browser's work on the same machine
# costs the agent's own sends, receives and wake-ups; the bare reader's ratio
# is the first part alone.
#
# Output: `name value unit` lines, `feed_cost_bare_reader=R`,
# `burst_rows_listed N of BURST`, then `inspect_page_cost=R`. Progress lines
# starting "#" on standard error show each run's lateness against its
# schedule (a run that fell far behind it does not compare like with like),
# the browser's CPU per request and how many round trips the page listed.
# Environment: DUR (8), REPS (3), RATE (3000), BURST (1000, 0 skips it);
# PERF_OUT=FILE records the agent with perf while the page is open.
# Needs nginx, node with web/node_modules (scripts/install-deps) and chromium.
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec /usr/bin/python3 "$(dirname "$0")/page_cost.py" "$BUILD"
