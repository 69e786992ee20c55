"""Counts the agent's instructions per request with callgrind (see run.sh)."""
import argparse
import base64
import concurrent.futures
import http.client
import http.server
import os
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

BODY = b"x" * 100


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class Service(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def note(msg):
    print("# " + msg, file=sys.stderr, flush=True)


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_page(web_port):
    """The live feed as an open Inspect page receives it: a WebSocket on /_ws of the page's
    own origin, read and thrown away by a thread until the agent closes it."""
    for _ in range(600):
        try:
            s = socket.create_connection(("127.0.0.1", web_port), timeout=60)
            break
        except OSError:
            time.sleep(0.2)
    else:
        raise SystemExit("instr: no inspector")
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /_ws HTTP/1.1\r\nHost: 127.0.0.1:{web_port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Origin: http://127.0.0.1:{web_port}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit("instr: the inspector refused the WebSocket: " + head[:80].decode(errors="replace"))
    s.settimeout(None)

    def drain():
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    return s


def count(build, local_port, n_inspected, n_plain, tmp, page=False):
    """Total instructions of one agent run serving the given requests, with an Inspect page's
    live feed open when page is set."""
    d = tempfile.mkdtemp(dir=tmp)
    web_port = free_port()
    out = open(os.path.join(d, "tavrod.out"), "w")
    tavrod = subprocess.Popen(
        [os.path.join(build, "src/tavrod/tavrod"), "--tunnel-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0",
         "--https-addr", "127.0.0.1:0", "--tls-addr", "127.0.0.1:0", "--control-addr", "127.0.0.1:0",
         "--state-dir", os.path.join(d, "tavrod"), "--log", os.path.join(d, "tavrod.log"), "--log-level", "warn"],
        stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    agent = None
    try:
        ready = ""
        for _ in range(300):
            with open(os.path.join(d, "tavrod.out")) as f:
                ready = f.readline()
            if ready.startswith("tavrod ready ") and " ca=" in ready:
                break
            time.sleep(0.1)
        else:
            raise SystemExit("instr: tavrod did not start")
        fields = dict(kv.split("=", 1) for kv in ready.split()[2:] if "=" in kv)
        pub = int(fields["http"].rsplit(":", 1)[1])
        cfg = os.path.join(d, "tavro.yml")
        with open(cfg, "w") as f:
            f.write(f"""server_addr: {fields['tunnel']}
root_cas: {fields['ca']}
update: false
web_addr: 127.0.0.1:{web_port}
json_resolver_url: https://127.0.0.1:9/servers.json
dns_resolver_ips: [127.0.0.1]
tunnels:
  webi: {{proto: http, addr: "127.0.0.1:{local_port}", subdomain: webi, bind_tls: "false"}}
  webn: {{proto: http, addr: "127.0.0.1:{local_port}", subdomain: webn, bind_tls: "false", inspect: false}}
""")
        cg = os.path.join(d, "callgrind.out")
        agent = subprocess.Popen(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg, os.path.join(build, "src/tavro/tavro"),
             "start", "--all", "--config", cfg, "--log", os.path.join(d, "agent.log"), "--log-level", "warn",
             "--log-format", "logfmt"],
            env=dict(os.environ, TAVRO_UPDATE_URL="https://127.0.0.1:9"), stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(d, "agent.out"), "w"), stderr=subprocess.STDOUT)
        feed = None
        for host, n in (("webi", n_inspected), ("webn", n_plain)):
            hdr = {"Host": f"{host}.localhost:{pub}"}
            conn = None
            for _ in range(600):  # until the tunnel answers (the agent starts slowly under valgrind)
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", pub, timeout=60)
                    conn.request("GET", "/small", headers=hdr)
                    r = conn.getresponse()
                    if r.status == 200 and r.read() == BODY:
                        break
                    conn.close()
                except OSError:
                    pass
                conn = None
                time.sleep(0.2)
            if conn is None:
                raise SystemExit(f"instr: tunnel {host} did not answer")
            if page and feed is None:
                feed = open_page(web_port)
            for _ in range(n):
                conn.request("GET", "/small", headers=hdr)
                r = conn.getresponse()
                if r.read() != BODY:
                    raise SystemExit(f"instr: wrong answer through {host}")
            conn.close()
        if feed is not None:
            time.sleep(0.5)  # the last publish window
        agent.send_signal(signal.SIGINT)
        agent.wait(timeout=120)
        total = None
        with open(cg) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
        if total is None:
            raise SystemExit("instr: no callgrind totals")
        return total
    finally:
        if agent is not None:
            stop(agent)
        stop(tavrod)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--base")
    ap.add_argument("--reqs", type=int, default=400)
    ap.add_argument("--page", action="store_true")
    a = ap.parse_args()
    if not 10 <= a.reqs <= 20000:
        raise SystemExit("instr: REQS 10-20000")
    svc = Service(("127.0.0.1", 0), Handler)
    threading.Thread(target=svc.serve_forever, daemon=True).start()
    port = svc.server_address[1]
    builds = {"new": a.build}
    if a.base:
        builds["base"] = a.base
    r = a.reqs
    per = {}
    loads = [(r, r, False), (5 * r, r, False), (r, 5 * r, False)]
    if a.page:
        loads += [(r, r, True), (5 * r, r, True)]
    totals = {k: {} for k in builds}
    with tempfile.TemporaryDirectory(prefix="tavro-instr.") as tmp:
        # The counts do not depend on what else runs, so every run goes at once.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(builds) * len(loads)) as pool:
            runs = {(k, load): pool.submit(count, b, port, load[0], load[1], tmp, load[2])
                    for k, b in builds.items() for load in loads}
            for (k, load), f in runs.items():
                totals[k][load] = f.result()
                note(f"{k} inspected {load[0]} plain {load[1]}{' page open' if load[2] else ''}: "
                     f"{totals[k][load]} instructions")
    svc.shutdown()
    for k in builds:
        t = totals[k]
        per[k] = [(t[(5 * r, r, False)] - t[(r, r, False)]) / (4 * r),
                  (t[(r, 5 * r, False)] - t[(r, r, False)]) / (4 * r)]
        tag = "" if k == "new" else "base."
        print(f"{tag}tunnel.instr_per_req {per[k][0]:.0f} instructions")
        print(f"{tag}tunnel_noinspect.instr_per_req {per[k][1]:.0f} instructions")
        print(f"{tag}agent.instr_startup {t[(r, r, False)] - r * (per[k][0] + per[k][1]):.0f} instructions")
        if a.page:
            per[k].append((t[(5 * r, r, True)] - t[(r, r, True)]) / (4 * r))
            print(f"{tag}tunnel.instr_per_req_page_open {per[k][2]:.0f} instructions")
            print(f"{tag}page_cost {per[k][2] / per[k][0]:.3f} ratio")
    if "base" in per:
        line = (f"instr_inspected_vs_base={per['new'][0] / per['base'][0]:.3f} "
                f"instr_plain_vs_base={per['new'][1] / per['base'][1]:.3f}")
        if a.page:
            line += f" instr_page_open_vs_base={per['new'][2] / per['base'][2]:.3f}"
        print(line)
    elif a.page:
        print(f"instr_page_cost={per['new'][2] / per['new'][0]:.3f}")


if __name__ == "__main__":
    main()
