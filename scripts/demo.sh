#!/usr/bin/env bash
# The agent's main job on one machine: a local web service, our own tunnel
# server (tavrod) on loopback, and `tavro http` exposing the service through
# it. Prints the public URL and fetches the page through the tunnel. Runs
# until Ctrl+C when started from a terminal; otherwise stops after the check.
# Nothing here talks to anything but 127.0.0.1.
set -euo pipefail
BUILD=$(cd "${1:-build/release}" && pwd)
TAVRO="$BUILD/src/tavro/tavro"
TAVROD="$BUILD/src/tavrod/tavrod"
PY=/usr/bin/python3

D=$(mktemp -d /tmp/tavro-demo.XXXXXX)
pids=()
cleanup() {
  # Ctrl+C for our programs (a clean shutdown); the web server, started in
  # the background of a script, ignores SIGINT, so it gets SIGTERM. Nothing
  # is waited for longer than 10 s.
  for p in "${pids[@]}"; do
    if [ "$p" = "${web_pid:-}" ]; then kill -TERM "$p" 2>/dev/null || true; else kill -INT "$p" 2>/dev/null || true; fi
  done
  for _ in $(seq 100); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$D"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for FILE PATTERN SECONDS
  for _ in $(seq 1 $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: timed out waiting for '$2' in $1" >&2; cat "$1" >&2 || true; return 1
}

WEB=$(free_port); UI=$(free_port); TUN=$(free_port); HTTP=$(free_port); HTTPS=$(free_port); TLS=$(free_port); CTL=$(free_port)

echo "== local web service on 127.0.0.1:$WEB"
mkdir -p "$D/www"
echo "<h1>Hello from the local service behind the tunnel</h1>" > "$D/www/index.html"
"$PY" -m http.server --bind 127.0.0.1 --directory "$D/www" "$WEB" > "$D/web.log" 2>&1 &
web_pid=$!
pids+=("$web_pid")

echo "== tavrod (tunnel server) on 127.0.0.1:$TUN"
"$TAVROD" --state-dir "$D/tavrod" --tunnel-addr "127.0.0.1:$TUN" --http-addr "127.0.0.1:$HTTP" \
  --https-addr "127.0.0.1:$HTTPS" --tls-addr "127.0.0.1:$TLS" --control-addr "127.0.0.1:$CTL" \
  > "$D/tavrod.log" 2>&1 &
pids+=($!)
wait_for "$D/tavrod.log" "ready" 30

cat > "$D/tavro.yml" <<YML
server_addr: 127.0.0.1:$TUN
root_cas: $D/tavrod/ca.crt
update: false
web_addr: 127.0.0.1:$UI
json_resolver_url: https://127.0.0.1:9/servers.json
dns_resolver_ips: [127.0.0.1]
YML

echo "== tavro http $WEB -subdomain=demo"
TAVRO_UPDATE_URL=https://127.0.0.1:9 "$TAVRO" http "$WEB" -subdomain=demo --config "$D/tavro.yml" \
  --log "$D/tavro.log" --log-format logfmt &
pids+=($!)

URL="http://demo.localhost:$HTTP"
for _ in $(seq 1 100); do
  if curl -fsS -H "Host: demo.localhost:$HTTP" "http://127.0.0.1:$HTTP/" -o "$D/page.html" 2>/dev/null; then break; fi
  sleep 0.2
done
echo
echo "Public URL:  $URL   (and https://demo.localhost:$HTTPS, CA $D/tavrod/ca.crt)"
echo "Inspector:   http://127.0.0.1:$UI   (every request through the tunnel, live)"
echo "Fetched through the tunnel:"
cat "$D/page.html"
echo
if [ -t 0 ]; then
  echo "Try: curl $URL/   -- Ctrl+C ends everything."
  wait "${pids[2]}" || true
fi
