#!/usr/bin/env bash
# The agent's main job measured end to end on loopback: bench/e2e/run.sh BUILD_DIR
#
# Starts, on free 127.0.0.1 ports: nginx (own config in a temp dir) serving /small (100 bytes) and
# /big (BIG_MB MiB), an upload sink (e2e.py sink), tavrod, one agent (`tavro start --all`) with four
# HTTP tunnels (nginx and the sink, each with inspection on and off), a private sshd and one
# `ssh -R` client forwarding nginx and the sink. Then measures through each road (direct, tunnel with
# inspection, tunnel without inspection, ssh):
#   - RSS of the agent (and of the ssh client) holding CONNS keep-alive public connections that have
#     each been answered once (taken first, on fresh processes);
#   - wrk -t2 -c50 -d${DUR}s --latency on /small: requests/s, p50, p99, CPU of agent and server;
#   - one curl download of /big and one curl upload of BIG_MB MiB to the sink: MiB/s.
# Per road, the agent's (or ssh client's) CPU per request under wrk (ROAD.agent_cpu_per_req, us) and per
# GiB forwarded by the transfers, download and upload together (ROAD.agent_cpu_per_gib, s), and the
# same for the server side (tavrod, or sshd with its session processes: ROAD.server_cpu_per_gib, s).
# wrk runs are repeated REPS times and transfers XFERS times, interleaved; the median is printed.
#
# Output: `name value unit` lines, then one summary line:
#   rps_vs_ssh=R1 throughput_vs_ssh=R2 inspect_cost=R3 agent_rss_mb=M api_list_vs_root=A
#   agent_rss_after_mb=E store_budget_mb=B agent_rss_idle_mb=I agent_kb_per_conn=C ssh_kb_per_conn=S
#   R1 = tunnel requests/s (inspection on, the default) / ssh requests/s
#   R2 = geometric mean of (tunnel download / ssh download) and (tunnel upload / ssh upload),
#        tunnel with inspection on
#   R3 = tunnel requests/s with inspection on / with inspection off
#   M  = agent VmRSS in MiB with CONNS open connections
#   A  = api_list_vs_root: median latency of GET /api/requests/http?limit=100 (a full store) over that
#        of GET /api, both on the agent's local API while wrk loads the inspected tunnel
#   E  = agent VmRSS in MiB at the end of the run (the store full), 2 s after the last transfer;
#        B = the store's budget (inspect_db_size) in MiB: E should stay within B + 30
#   I  = agent VmRSS in MiB before any traffic; C, S = KiB of RSS per open connection of the agent
#        and of the ssh client (RSS with CONNS connections less the idle RSS, over CONNS)
# Progress and per-repetition figures go to stderr, prefixed '#'.
#
# Environment: DUR (wrk seconds, 5), REPS (3), XFERS (7), BIG_MB (64), CONNS (1000),
#   INSPECT_DB_SIZE (the agent's inspect_db_size; its default when unset),
#   CIPHER (aes128-gcm@openssh.com), SSH_MODE (tty, the default: `ssh -tt -R ... sleep`, which makes
#   sshd set TCP_NODELAY on its side of the connection, as a well-configured user has it; N: `ssh -N -R`,
#   Nagle-bound), KEEP=1 keeps the temp dir,
#   HOLD=SECONDS starts everything, prints the targets (JSON) and keeps them up that long instead of
#   measuring (for profiling by hand: perf record -p AGENT_PID while running wrk against a target),
#   AGENT_CPUS=LIST runs the agent under `taskset -c LIST` (0,1 or 0-3: what the agent does with two
#   or four cores; the other processes stay unpinned); the run prints agent.cpus, the number of cores
#   the agent may use, pinned or not,
#   NGINX_WORKERS (nginx worker processes, 1) and WRK_THREADS (wrk -t, 2): the direct road's
#   ceiling; with the defaults it is about that of ssh, so a tunnel faster than ssh needs more of both,
#   PERF_OUT=FILE records a profile of the agent (perf record) during the first wrk repetition
#   on the inspected tunnel; bench/e2e/cpu_split.py FILE splits it by the agent's parts.
# Needs nginx, wrk, curl, openssh-server and openssh-client (scripts/install-deps), and root or an
# existing /run/sshd (sshd's privilege separation directory; made and removed here when missing).
# Everything started here is stopped by PID on exit; nothing leaves loopback.
set -euo pipefail
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
TAVRO="$BUILD/src/tavro/tavro"
TAVROD="$BUILD/src/tavrod/tavrod"
PY=/usr/bin/python3
DUR=${DUR:-5}
REPS=${REPS:-3}
XFERS=${XFERS:-7}
BIG_MB=${BIG_MB:-64}
CONNS=${CONNS:-1000}
CIPHER=${CIPHER:-aes128-gcm@openssh.com}
SSH_MODE=${SSH_MODE:-tty}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
SSHD=$(command -v sshd || echo /usr/sbin/sshd)

for exe in "$TAVRO" "$TAVROD" "$NGINX" "$SSHD" "$(command -v wrk)" "$(command -v curl)" \
    "$(command -v ssh)" "$(command -v ssh-keygen)"; do
  [ -x "$exe" ] || { echo "e2e: missing ${exe:-a tool} (scripts/install-deps installs the tools)" >&2; exit 2; }
done
AGENT_CPUS=${AGENT_CPUS:-}
NGINX_WORKERS=${NGINX_WORKERS:-1}
WRK_THREADS=${WRK_THREADS:-2}
[[ $NGINX_WORKERS =~ ^[0-9]+$ && $WRK_THREADS =~ ^[0-9]+$ ]] && ((NGINX_WORKERS >= 1 && NGINX_WORKERS <= 16 &&
  WRK_THREADS >= 1 && WRK_THREADS <= 16)) || { echo "e2e: NGINX_WORKERS and WRK_THREADS 1-16" >&2; exit 2; }
[[ -z $AGENT_CPUS || $AGENT_CPUS =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] ||
  { echo "e2e: AGENT_CPUS is a CPU list such as 0,1 or 0-3" >&2; exit 2; }
pin=()
[ -n "$AGENT_CPUS" ] && pin=(taskset -c "$AGENT_CPUS")
if [ -n "${PERF_OUT:-}" ]; then
  command -v perf >/dev/null || { echo "e2e: PERF_OUT needs perf (linux-perf)" >&2; exit 2; }
  PERF_OUT=$(realpath -m "$PERF_OUT")
fi
((DUR > 0 && DUR <= 120 && REPS > 0 && REPS <= 10 && XFERS > 0 && XFERS <= 50 && BIG_MB > 0 &&
  BIG_MB <= 4096 && CONNS > 0 && CONNS <= 10000)) ||
  { echo "e2e: DUR 1-120, REPS 1-10, XFERS 1-50, BIG_MB 1-4096, CONNS 1-10000" >&2; exit 2; }

# Every public connection costs descriptors in tavrod, the agent, nginx and the ssh pair.
want=$((4 * CONNS + 1024))
if (($(ulimit -n) < want)); then ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)"; fi

T=$(mktemp -d /tmp/tavro-e2e.XXXXXX)
chmod 755 "$T"
pids=()
made_run_sshd=0
cleanup() {
  local rc=$? i pid
  trap - EXIT INT TERM HUP
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    # The agent ends cleanly on SIGINT; the others on SIGTERM.
    if [ "$pid" = "${AGENT_PID:-}" ]; then kill -INT "$pid" 2>/dev/null || continue
    else kill -TERM "$pid" 2>/dev/null || continue; fi
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ((made_run_sshd)) && rm -rf /run/sshd
  if [ "${KEEP:-0}" = 1 ]; then echo "# kept $T" >&2; else rm -rf "$T"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

note() { echo "# $*" >&2; }
start() {  # start NAME CMD...: background process, output in $T/NAME.log
  local name=$1
  shift
  "$@" >"$T/$name.log" 2>&1 </dev/null &
  LAST=$!
  pids+=("$LAST")
}
free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {  # wait_http PORT HOST PATH: until a GET answers 200 (30 s)
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H "Host: $2" "http://127.0.0.1:$1$3")" = 200 ] &&
      return 0
    sleep 0.1
  done
  note "no answer from 127.0.0.1:$1$3 (Host $2)"
  tail -n 20 "$T"/*.log >&2 || true
  return 1
}

note "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $("$NGINX" -v 2>&1); $(ssh -V 2>&1)"

# Content: 100 bytes and BIG_MB MiB of incompressible bytes; the big file is also the upload body.
mkdir -p "$T/www"
head -c 100 /dev/urandom >"$T/www/small"
head -c $((BIG_MB << 20)) /dev/urandom >"$T/www/big"
chmod 644 "$T/www/small" "$T/www/big"

NGINX_PORT=$(free_port)
cat >"$T/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
daemon off;
pid $T/nginx.pid;
error_log $T/nginx_error.log error;
events { worker_connections $((CONNS * 2 + 1024)); }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $T/nginx_body;
  proxy_temp_path $T/nginx_proxy;
  fastcgi_temp_path $T/nginx_fastcgi;
  uwsgi_temp_path $T/nginx_uwsgi;
  scgi_temp_path $T/nginx_scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT default_server;
    root $T/www;
  }
}
EOF
start nginx "$NGINX" -e "$T/nginx_error.log" -p "$T" -c "$T/nginx.conf"
SINK_PORT=$(free_port)
start sink "$PY" "$HERE/e2e.py" sink "$SINK_PORT"
wait_http "$NGINX_PORT" "127.0.0.1:$NGINX_PORT" /small
wait_http "$SINK_PORT" "127.0.0.1:$SINK_PORT" /sink

# tavrod on free ports; its first stdout line names them. Every client here comes from one address, so
# the per-address shares are lifted to the whole.
"$TAVROD" --tunnel-addr 127.0.0.1:0 --http-addr 127.0.0.1:0 --https-addr 127.0.0.1:0 --tls-addr 127.0.0.1:0 \
  --control-addr 127.0.0.1:0 --state-dir "$T/tavrod" --log "$T/tavrod.log" --log-level warn \
  --max-streams 100000 --max-streams-per-ip 100000 --max-public-conns-per-ip 100000 \
  >"$T/tavrod.out" 2>&1 </dev/null &
TAVROD_PID=$!
pids+=("$TAVROD_PID")
ready=""
for _ in $(seq 300); do
  ready=$(head -n 1 "$T/tavrod.out" 2>/dev/null || true)
  [[ $ready == "tavrod ready "*" ca="* ]] && break
  ready=""
  sleep 0.1
done
[ -n "$ready" ] || { note "tavrod did not start"; cat "$T/tavrod.out" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$ready"; }
TUNNEL_ADDR=$(field tunnel)
PUB_HTTP=$(field http)
PUB_HTTP_PORT=${PUB_HTTP##*:}
CA=$(field ca)
note "tavrod pid $TAVROD_PID: $ready"

# The agent: nothing but loopback (no update checks, loopback resolvers). A web address keeps the
# inspection store on, as a user has it.
WEB_PORT=$(free_port)
cat >"$T/tavro.yml" <<EOF
server_addr: $TUNNEL_ADDR
root_cas: $CA
update: false
${INSPECT_DB_SIZE:+inspect_db_size: $INSPECT_DB_SIZE}
web_addr: 127.0.0.1:$WEB_PORT
json_resolver_url: https://127.0.0.1:9/servers.json
dns_resolver_ips: [127.0.0.1]
tunnels:
  webi: {proto: http, addr: "127.0.0.1:$NGINX_PORT", subdomain: webi, bind_tls: "false"}
  webn: {proto: http, addr: "127.0.0.1:$NGINX_PORT", subdomain: webn, bind_tls: "false", inspect: false}
  sinki: {proto: http, addr: "127.0.0.1:$SINK_PORT", subdomain: sinki, bind_tls: "false"}
  sinkn: {proto: http, addr: "127.0.0.1:$SINK_PORT", subdomain: sinkn, bind_tls: "false", inspect: false}
EOF
TAVRO_UPDATE_URL=https://127.0.0.1:9 start agent "${pin[@]}" "$TAVRO" start --all --config "$T/tavro.yml" \
  --log "$T/tavro-agent.log" --log-level warn --log-format logfmt
AGENT_PID=$LAST
for n in webi webn; do wait_http "$PUB_HTTP_PORT" "$n.localhost:$PUB_HTTP_PORT" /small; done
for n in sinki sinkn; do wait_http "$PUB_HTTP_PORT" "$n.localhost:$PUB_HTTP_PORT" /sink; done
AGENT_NCPUS=$(taskset -cp "$AGENT_PID" | sed 's/.*: //' | "$PY" -c '
import sys
n = 0
for part in sys.stdin.read().strip().split(","):
    lo, _, hi = part.partition("-")
    n += int(hi or lo) - int(lo) + 1
print(n)')
note "agent pid $AGENT_PID, tunnels up, ${AGENT_CPUS:+pinned to CPUs $AGENT_CPUS, }$AGENT_NCPUS cores"

# A private sshd: own host key, authorized_keys and config in the temp dir; no system service touched.
ssh-keygen -q -t ed25519 -N '' -f "$T/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$T/client_key"
cp "$T/client_key.pub" "$T/authorized_keys"
if [ ! -d /run/sshd ]; then
  mkdir -p /run/sshd 2>/dev/null || { note "sshd needs /run/sshd: run as root"; exit 2; }
  chmod 755 /run/sshd
  made_run_sshd=1
fi
SSHD_PORT=$(free_port)
cat >"$T/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $T/host_key
PidFile $T/sshd.pid
AuthorizedKeysFile $T/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding remote
GatewayPorts no
X11Forwarding no
PrintMotd no
LogLevel ERROR
Ciphers $CIPHER
EOF
"$SSHD" -t -f "$T/sshd_config"
start sshd "$SSHD" -D -e -f "$T/sshd_config"
SSHD_PID=$LAST
for _ in $(seq 100); do
  "$PY" -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.5).close()' \
    "$SSHD_PORT" 2>/dev/null && break
  sleep 0.1
done
SSH_WEB=$(free_port)
SSH_SINK=$(free_port)
case $SSH_MODE in
  N) session=(-N -T); remote=() ;;
  tty) session=(-tt); remote=(sleep 3600) ;;
  *) note "SSH_MODE is N or tty"; exit 2 ;;
esac
start ssh ssh -F /dev/null "${session[@]}" -c "$CIPHER" -i "$T/client_key" -p "$SSHD_PORT" \
  -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o ExitOnForwardFailure=yes -o Compression=no -o ControlPath=none \
  -R "127.0.0.1:$SSH_WEB:127.0.0.1:$NGINX_PORT" -R "127.0.0.1:$SSH_SINK:127.0.0.1:$SINK_PORT" \
  "$(id -un)@127.0.0.1" "${remote[@]}"
SSH_PID=$LAST
wait_http "$SSH_WEB" "127.0.0.1:$SSH_WEB" /small
wait_http "$SSH_SINK" "127.0.0.1:$SSH_SINK" /sink
note "sshd pid $SSHD_PID, ssh pid $SSH_PID ($SSH_MODE, $CIPHER)"

tgt() { printf '{"host": "127.0.0.1", "port": %d, "hosthdr": "%s"}' "$1" "$2"; }
cat >"$T/spec.json" <<EOF
{"dur": $DUR, "reps": $REPS, "xfers": $XFERS, "conns": $CONNS, "big_bytes": $((BIG_MB << 20)),
 "upload_file": "$T/www/big", "agent_pid": $AGENT_PID, "tavrod_pid": $TAVROD_PID,
 "ssh_pid": $SSH_PID, "sshd_pid": $SSHD_PID, "web": "127.0.0.1:$WEB_PORT",
 "inspect_db_size": ${INSPECT_DB_SIZE:-52428800},
 "agent_cpus": $AGENT_NCPUS, "perf_out": "${PERF_OUT:-}", "wrk_threads": $WRK_THREADS,
 "targets": {
  "direct": $(tgt "$NGINX_PORT" "127.0.0.1:$NGINX_PORT"),
  "direct_sink": $(tgt "$SINK_PORT" "127.0.0.1:$SINK_PORT"),
  "tunnel": $(tgt "$PUB_HTTP_PORT" "webi.localhost:$PUB_HTTP_PORT"),
  "tunnel_sink": $(tgt "$PUB_HTTP_PORT" "sinki.localhost:$PUB_HTTP_PORT"),
  "tunnel_noinspect": $(tgt "$PUB_HTTP_PORT" "webn.localhost:$PUB_HTTP_PORT"),
  "tunnel_noinspect_sink": $(tgt "$PUB_HTTP_PORT" "sinkn.localhost:$PUB_HTTP_PORT"),
  "ssh": $(tgt "$SSH_WEB" "127.0.0.1:$SSH_WEB"),
  "ssh_sink": $(tgt "$SSH_SINK" "127.0.0.1:$SSH_SINK")}}
EOF
if [ -n "${HOLD:-}" ]; then
  cat "$T/spec.json"
  note "holding for $HOLD s; Ctrl+C ends it"
  sleep "$HOLD" &
  pids+=($!)
  wait $!
  exit 0
fi
# In the background and waited for, so that a signal reaches the trap at once. Bounded in time.
timeout $((REPS * 4 * (DUR + 60) + XFERS * 8 * 150 + 300)) "$PY" "$HERE/e2e.py" measure --spec "$T/spec.json" &
MEASURE=$!
pids+=("$MEASURE")
wait "$MEASURE"
unset 'pids[-1]'
note "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for pid in "$AGENT_PID" "$TAVROD_PID" "$SSH_PID"; do
  kill -0 "$pid" 2>/dev/null || { note "process $pid ended during the run"; exit 1; }
done
