#!/usr/bin/python3
"""The agent under load and faults for SOAK_MINUTES: bench/soak/run.sh BUILD_DIR (or `make soak`).

Starts on free 127.0.0.1 ports: nginx (/small, 100 bytes; /big, BIG_MB MiB), a TCP echo service,
tavrod with its control endpoint, and one agent with three tunnels: `web` (http, inspection off),
`insp` (http, inspection on) and `echo` (tcp). Then, until the time is up:
  - wrk on both HTTP tunnels (WRK_CONNS connections each, in 30 s runs);
  - probes: each tunnel asked in turn, one request at a time, every answer checked;
  - large transfers: /big through both HTTP tunnels and ECHO_MB MiB through the echo tunnel, checked
    by length and digest;
  - every 20-40 s one fault, in turn: the agent's connection dropped, its heartbeats silenced,
    GOAWAY (the session stays up and the tunnels must go on answering), the next re-bind refused
    once (and the connection dropped), nginx restarted, the echo service restarted.
Prints `name value unit` lines: requests done and failed (probes and transfers, and how many of
the failed were in flight at a fault or during its recovery), wrk's requests and errors,
reconnects, re-binds, time to recover after each fault (p50/p99), and the agent's RSS and open
descriptors sampled every 10 s (start, max, end; start is taken after WARMUP seconds, once the
inspection store has filled). Exits 1 when a tunnel was not re-bound within REBIND_DEADLINE
seconds, when a request failed that was not in flight at a fault, or when RSS grew by more than
RSS_ALLOW_MB or descriptors by more than FD_ALLOW from start to end.

Environment: SOAK_MINUTES (10), BIG_MB (16), ECHO_MB (4), WRK_CONNS (8), WARMUP (60),
REBIND_DEADLINE (60), RSS_ALLOW_MB (32), FD_ALLOW (16), INSPECT_DB_SIZE (8 MiB),
TAVROD_CONTROL_TOKEN (the control endpoint's bearer token; by default the one tavrod writes into its
state directory), TAVROD_ARGS (more
tavrod flags), SEED (random seed of the fault times), KEEP=1 keeps the temp dir.
Every load loop is bounded in count and time; only loopback addresses are used; everything started
here is stopped by its process id.
"""
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

MiB = 1 << 20


def note(*a):
    print("#", *a, file=sys.stderr, flush=True)


def env_int(name, default, lo, hi):
    v = int(os.environ.get(name, default))
    if not lo <= v <= hi:
        raise SystemExit("soak: %s must be %d-%d" % (name, lo, hi))
    return v


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the echo service

class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            b = c.recv(65536)
            if not b:
                return
            c.sendall(b)


class EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def echo_main(port):
    with EchoServer(("127.0.0.1", port), EchoHandler) as srv:
        srv.serve_forever()


# ---------------------------------------------------------------- processes

class Procs:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = {}

    def start(self, name, argv, env=None):
        log = open(os.path.join(self.tmp, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env)
        self.procs[name] = p
        return p

    def stop(self, name, sig=signal.SIGTERM):
        p = self.procs.pop(name, None)
        if not p:
            return
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def stop_all(self):
        for name in reversed(list(self.procs)):
            self.stop(name, signal.SIGINT if name == "agent" else signal.SIGTERM)


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if cond():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("soak: no %s within %d s" % (what, timeout))


# ---------------------------------------------------------------- requests

def http_get(port, host, path, timeout):
    """One request on a fresh connection: (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path.encode(), host.encode()))
        data = bytearray()
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            data += b
    head, sep, body = bytes(data).partition(b"\r\n\r\n")
    if not sep:
        raise OSError("no complete response head (%d bytes)" % len(data))
    m = re.match(rb"HTTP/1\.1 (\d+)", head)
    if not m:
        raise OSError("malformed status line")
    lm = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    if lm and int(lm.group(1)) != len(body):
        raise OSError("body of %d bytes, %s announced" % (len(body), lm.group(1).decode()))
    return int(m.group(1)), body


def echo_round(port, payload, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        back = bytearray()

        def reader():
            try:
                while len(back) < len(payload):
                    b = s.recv(1 << 20)
                    if not b:
                        break
                    back.extend(b)
            except OSError:
                pass  # the short echo is the failure the caller reports

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        s.sendall(payload)
        t.join(timeout)
    if bytes(back) != payload:
        raise OSError("echo returned %d of %d bytes%s" % (len(back), len(payload),
                                                          "" if len(back) < len(payload) else ", changed"))


class Soak:
    def __init__(self, build, tmp):
        self.tmp = tmp
        self.procs = Procs(tmp)
        self.tavro = os.path.join(build, "src/tavro/tavro")
        self.tavrod = os.path.join(build, "src/tavrod/tavrod")
        self.minutes = env_int("SOAK_MINUTES", 10, 1, 24 * 60)
        self.big_mb = env_int("BIG_MB", 16, 1, 1024)
        self.echo_mb = env_int("ECHO_MB", 4, 1, 256)
        self.wrk_conns = env_int("WRK_CONNS", 8, 1, 200)
        self.warmup = env_int("WARMUP", 60, 0, 3600)
        self.rebind_deadline = env_int("REBIND_DEADLINE", 60, 5, 600)
        self.rss_allow = env_int("RSS_ALLOW_MB", 32, 1, 4096)
        self.fd_allow = env_int("FD_ALLOW", 16, 1, 100000)
        self.inspect_db = env_int("INSPECT_DB_SIZE", 8 * MiB, 1, 1 << 40)
        self.token = os.environ.get("TAVROD_CONTROL_TOKEN", "")
        self.rng = random.Random(int(os.environ.get("SEED", "26")))
        self.lock = threading.Lock()
        self.records = []  # (kind, start, end, ok, why)
        self.faults = []  # dicts: kind, t0, t1 (recovered or None)
        self.stopping = threading.Event()
        self.wrk = {"requests": 0, "errors": 0, "non2xx": 0, "runs": 0}
        self.samples = []  # (t, rss MiB, fds)
        self.problems = []

    # ------------------------------------------------------------ set-up

    def start_nginx(self):
        self.procs.start("nginx", [shutil.which("nginx") or "/usr/sbin/nginx", "-e",
                                   os.path.join(self.tmp, "nginx_error.log"), "-p", self.tmp, "-c",
                                   os.path.join(self.tmp, "nginx.conf")])
        wait_for(lambda: http_get(self.nginx_port, "x", "/small", 2)[0] == 200, 30, "nginx")

    def start_echo(self):
        self.procs.start("echo", [sys.executable, os.path.abspath(__file__), "echo", str(self.echo_port)])
        wait_for(lambda: socket.create_connection(("127.0.0.1", self.echo_port), 1).close() is None, 30,
                 "echo service")

    def setup(self):
        www = os.path.join(self.tmp, "www")
        os.makedirs(www)
        with open(os.path.join(www, "small"), "wb") as f:
            f.write(os.urandom(100))
        big = os.urandom(self.big_mb * MiB)
        self.big_digest = hashlib.sha256(big).hexdigest()
        with open(os.path.join(www, "big"), "wb") as f:
            f.write(big)
        del big
        self.nginx_port = free_port()
        with open(os.path.join(self.tmp, "nginx.conf"), "w") as f:
            f.write("""worker_processes 1;
daemon off;
pid %(t)s/nginx.pid;
error_log %(t)s/nginx_error.log error;
events { worker_connections 1024; }
http {
  access_log off; sendfile on; tcp_nodelay on; keepalive_timeout 120;
  keepalive_requests 1000000; default_type application/octet-stream;
  client_body_temp_path %(t)s/nb; proxy_temp_path %(t)s/np; fastcgi_temp_path %(t)s/nf;
  uwsgi_temp_path %(t)s/nu; scgi_temp_path %(t)s/ns;
  server { listen 127.0.0.1:%(p)d default_server; root %(t)s/www; }
}
""" % {"t": self.tmp, "p": self.nginx_port})
        self.start_nginx()
        self.echo_port = free_port()
        self.start_echo()

        tcp_port = free_port()
        argv = [self.tavrod, "--tunnel-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0",
                "--https-addr", "127.0.0.1:0", "--tls-addr", "127.0.0.1:0", "--control-addr", "127.0.0.1:0",
                "--tcp-ports", "%d-%d" % (tcp_port, tcp_port), "--state-dir", os.path.join(self.tmp, "tavrod"),
                "--log", os.path.join(self.tmp, "tavrod-server.log"), "--log-level", "info"]
        argv += os.environ.get("TAVROD_ARGS", "").split()
        p = self.procs.start("tavrod", argv)
        out = os.path.join(self.tmp, "tavrod.log")
        ready = {}

        def started():
            with open(out) as f:
                line = f.readline()
            if not line.startswith("tavrod ready "):
                return False
            ready.update(kv.split("=", 1) for kv in line.split()[2:])
            return True
        wait_for(started, 30, "tavrod ready line")
        if "control" not in ready:
            raise SystemExit("soak: tavrod names no control address: %r" % ready)
        self.tavrod_pid = p.pid
        self.control = ready["control"]
        self.pub_port = int(ready["http"].rsplit(":", 1)[1])
        with open(os.path.join(self.tmp, "tavro.yml"), "w") as f:
            f.write("""server_addr: %(tunnel)s
root_cas: %(ca)s
update: false
inspect_db_size: %(db)d
web_addr: 127.0.0.1:%(web)d
json_resolver_url: https://127.0.0.1:9/servers.json
dns_resolver_ips: [127.0.0.1]
tunnels:
  web: {proto: http, addr: "127.0.0.1:%(ng)d", subdomain: web, bind_tls: "false", inspect: false}
  insp: {proto: http, addr: "127.0.0.1:%(ng)d", subdomain: insp, bind_tls: "false", inspect: true}
  echo: {proto: tcp, addr: "127.0.0.1:%(echo)d"}
""" % {"tunnel": ready["tunnel"], "ca": ready["ca"], "db": self.inspect_db, "web": free_port(),
                "ng": self.nginx_port, "echo": self.echo_port})
        env = dict(os.environ, TAVRO_UPDATE_URL="https://127.0.0.1:9", TAVRO_HEARTBEAT_INTERVAL="1s",
                   TAVRO_HEARTBEAT_TOLERANCE="3s", TAVRO_RECONNECT_MIN="100ms", TAVRO_RECONNECT_MAX="1s")
        a = self.procs.start("agent", [self.tavro, "start", "--all", "--config",
                                       os.path.join(self.tmp, "tavro.yml"), "--log",
                                       os.path.join(self.tmp, "agent-log.txt"), "--log-level", "info",
                                       "--log-format", "logfmt"], env=env)
        self.agent_pid = a.pid
        wait_for(lambda: self.all_online() is not None, 60, "tunnels online")
        self.urls = self.all_online()
        self.echo_pub = int(self.urls["tcp"].rsplit(":", 1)[1])
        note("agent pid %d, tunnels %s" % (self.agent_pid, self.urls))

    # ------------------------------------------------------------ control endpoint

    def control_call(self, method, path, body=None):
        req = urllib.request.Request("http://%s%s" % (self.control, path), method=method,
                                     data=None if body is None else json.dumps(body).encode())
        token = self.token
        if not token:
            # tavrod writes its control token into its state directory.
            path = os.path.join(self.tmp, "tavrod", "control.token")
            if os.path.exists(path):
                with open(path) as f:
                    token = f.read().strip()
        if token:
            req.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"null")

    def client(self):
        cs = self.control_call("GET", "/api/clients")["clients"]
        return cs[0] if cs else None

    def all_online(self):
        """{proto-or-subdomain: url} when all three tunnels are bound and their agent is online."""
        ts = self.control_call("GET", "/api/tunnels")["tunnels"]
        on = {}
        for t in ts:
            if not t["online"]:
                continue
            key = "tcp" if t["proto"] == "tcp" else t["host"].split(".", 1)[0]
            on[key] = t["url"]
        return on if {"web", "insp", "tcp"} <= on.keys() else None

    # ------------------------------------------------------------ load

    def record(self, kind, start, ok, why=""):
        with self.lock:
            self.records.append((kind, start, time.monotonic(), ok, why))

    def probe_once(self, kind):
        start = time.monotonic()
        try:
            if kind == "echo":
                echo_round(self.echo_pub, os.urandom(1024), 5)
            else:
                status, body = http_get(self.pub_port, "%s.localhost:%d" % (kind, self.pub_port), "/small", 5)
                if status != 200 or len(body) != 100:
                    raise OSError("status %d, %d bytes" % (status, len(body)))
            self.record("probe " + kind, start, True)
        except (OSError, ValueError) as e:
            self.record("probe " + kind, start, False, str(e))

    def prober(self):
        n = 0
        while not self.stopping.is_set() and n < 10_000_000:
            for kind in ("web", "insp", "echo"):
                self.probe_once(kind)
            n += 1
            time.sleep(0.05)

    def transfers(self):
        n = 0
        while not self.stopping.is_set() and n < 1_000_000:
            kind = ("web", "insp", "echo")[n % 3]
            start = time.monotonic()
            try:
                if kind == "echo":
                    echo_round(self.echo_pub, os.urandom(self.echo_mb * MiB), 60)
                else:
                    status, body = http_get(self.pub_port, "%s.localhost:%d" % (kind, self.pub_port), "/big", 60)
                    if status != 200 or hashlib.sha256(body).hexdigest() != self.big_digest:
                        raise OSError("status %d, %d bytes, digest %s" % (
                            status, len(body), "ok" if len(body) == self.big_mb * MiB else "differs"))
                self.record("transfer " + kind, start, True)
            except (OSError, ValueError) as e:
                self.record("transfer " + kind, start, False, str(e))
            n += 1
            time.sleep(0.5)

    def wrk_loop(self, host):
        wrk = shutil.which("wrk")
        n = 0
        while not self.stopping.is_set() and n < 100_000:
            left = self.deadline - time.monotonic()
            if left < 2:
                break
            out = subprocess.run([wrk, "-t1", "-c%d" % self.wrk_conns, "-d%ds" % min(30, int(left)),
                                  "--timeout", "5s", "-H", "Host: %s:%d" % (host, self.pub_port),
                                  "http://127.0.0.1:%d/small" % self.pub_port],
                                 capture_output=True, text=True, timeout=60).stdout
            m = re.search(r"(\d+) requests in", out)
            errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
            non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            with self.lock:
                self.wrk["runs"] += 1
                self.wrk["requests"] += int(m.group(1)) if m else 0
                self.wrk["errors"] += sum(int(x) for x in errs.groups()) if errs else 0
                self.wrk["non2xx"] += int(non2xx.group(1)) if non2xx else 0
            n += 1

    def sampler(self):
        while not self.stopping.is_set():
            try:
                with open("/proc/%d/status" % self.agent_pid) as f:
                    rss = next(int(l.split()[1]) / 1024 for l in f if l.startswith("VmRSS:"))
                fds = len(os.listdir("/proc/%d/fd" % self.agent_pid))
                self.samples.append((time.monotonic() - self.t_start, rss, fds))
            except (OSError, StopIteration):
                self.problems.append("the agent is gone")
                return
            self.stopping.wait(10)

    # ------------------------------------------------------------ faults

    def reconnected(self, old_addr):
        c = self.client()
        return c is not None and c["online"] and c["addr"] != old_addr

    def inject(self, kind):
        c = self.client()
        cid, addr = (c["id"], c["addr"]) if c else ("", "")
        # A GOAWAY leaves the session up (only new streams from the agent are
        # refused), so the tunnels must go on answering; a reconnect is not due.
        expect_reconnect = kind in ("drop", "silence", "refuse")
        if kind == "drop":
            self.control_call("POST", "/api/clients/%s/drop" % cid)
        elif kind == "silence":
            self.control_call("POST", "/api/clients/%s/silence" % cid, {"silent": True})
        elif kind == "goaway":
            self.control_call("POST", "/api/clients/%s/goaway" % cid)
        elif kind == "refuse":
            self.control_call("POST", "/api/refuse", {"bind": "refused once by the soak"})
            self.control_call("POST", "/api/clients/%s/drop" % cid)
        elif kind == "nginx":
            self.procs.stop("nginx")
            time.sleep(1)
            self.start_nginx()
        elif kind == "echo":
            self.procs.stop("echo")
            time.sleep(1)
            self.start_echo()
        return expect_reconnect, addr

    def recovered_since(self, t):
        """True when every tunnel has answered a probe that began after t."""
        with self.lock:
            good = {k for k, s, e, ok, _ in self.records if ok and s > t and k.startswith("probe ")}
        return good >= {"probe web", "probe insp", "probe echo"}

    def fault(self, kind):
        t0 = time.monotonic()
        expect_reconnect, old_addr = self.inject(kind)
        f = {"kind": kind, "t0": t0, "t1": None}
        self.faults.append(f)
        end = t0 + self.rebind_deadline
        since = time.monotonic()
        if expect_reconnect:
            while time.monotonic() < end:
                try:
                    if self.reconnected(old_addr):
                        break
                except OSError:
                    pass
                time.sleep(0.05)
            else:
                self.problems.append("%s: the agent did not reconnect within %d s" % (kind, self.rebind_deadline))
                return
            since = time.monotonic()
        while time.monotonic() < end:
            try:
                urls = self.all_online()
            except OSError:
                urls = None
            if urls is not None and self.recovered_since(since):
                if urls != self.urls:
                    self.problems.append("%s: the tunnels came back with other URLs: %s" % (kind, urls))
                    self.urls = urls
                f["t1"] = time.monotonic()
                return
            time.sleep(0.05)
        self.problems.append("%s: a tunnel was not re-bound within %d s" % (kind, self.rebind_deadline))

    # ------------------------------------------------------------ the run

    def run(self):
        self.setup()
        self.t_start = time.monotonic()
        self.deadline = self.t_start + self.minutes * 60
        threads = [threading.Thread(target=fn, args=args, daemon=True) for fn, args in
                   [(self.prober, ()), (self.transfers, ()), (self.sampler, ()),
                    (self.wrk_loop, ("web.localhost",)), (self.wrk_loop, ("insp.localhost",))]]
        for t in threads:
            t.start()
        kinds = ["drop", "silence", "goaway", "refuse", "nginx", "echo"]
        i = 0
        while True:
            wait = self.rng.uniform(20, 40)
            if time.monotonic() + wait + self.rebind_deadline > self.deadline:
                break
            time.sleep(wait)
            note("fault %d: %s" % (i + 1, kinds[i % len(kinds)]))
            self.fault(kinds[i % len(kinds)])
            i += 1
        # The rest of the time runs without faults; then a quiet moment before the last sample.
        while time.monotonic() < self.deadline:
            time.sleep(1)
        self.stopping.set()
        for t in threads:
            t.join(90)
        time.sleep(2)
        self.sample_end()
        return self.report()

    def sample_end(self):
        try:
            with open("/proc/%d/status" % self.agent_pid) as f:
                rss = next(int(l.split()[1]) / 1024 for l in f if l.startswith("VmRSS:"))
            self.samples.append((time.monotonic() - self.t_start, rss, len(os.listdir("/proc/%d/fd" % self.agent_pid))))
        except (OSError, StopIteration):
            self.problems.append("the agent is gone")

    def report(self):
        def at_fault(s, e):
            for f in self.faults:
                t1 = f["t1"] if f["t1"] is not None else f["t0"] + self.rebind_deadline
                if s <= t1 + 1 and e >= f["t0"]:
                    return True
            return False

        done = [r for r in self.records if r[3]]
        failed = [r for r in self.records if not r[3]]
        in_fault = [r for r in failed if at_fault(r[1], r[2])]
        lost = [r for r in failed if not at_fault(r[1], r[2])]
        rec = sorted(f["t1"] - f["t0"] for f in self.faults if f["t1"] is not None)
        # tavrod's own account: every connection after the first is a reconnect.
        try:
            with open(os.path.join(self.tmp, "tavrod-server.log"), errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        reconnects = max(0, text.count("agent authenticated") - 1)
        rebinds = text.count("tunnel bound again")

        def pct(v, p):
            return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))] if v else float("nan")

        print("requests_done %d count" % len(done))
        print("requests_failed %d count" % len(failed))
        print("requests_failed_at_fault %d count" % len(in_fault))
        print("requests_lost %d count" % len(lost))
        print("wrk_requests %d count" % self.wrk["requests"])
        print("wrk_errors %d count" % (self.wrk["errors"] + self.wrk["non2xx"]))
        print("faults %d count" % len(self.faults))
        print("reconnects %d count" % reconnects)
        print("rebinds %d count" % rebinds)
        print("recover_p50 %.2f s" % pct(rec, 50))
        print("recover_p99 %.2f s" % pct(rec, 99))
        for f in self.faults:
            note("fault %s at %.0f s: recovered in %s" % (
                f["kind"], f["t0"] - self.t_start, "%.2f s" % (f["t1"] - f["t0"]) if f["t1"] else "-"))
        for r in lost[:20]:
            note("lost: %s at %.1f s: %s" % (r[0], r[1] - self.t_start, r[4]))
        base = [s for s in self.samples if s[0] >= self.warmup] or self.samples[-1:]
        if base:
            start, end = base[0], self.samples[-1]
            print("agent_rss_start %.1f MiB" % start[1])
            print("agent_rss_max %.1f MiB" % max(s[1] for s in self.samples))
            print("agent_rss_end %.1f MiB" % end[1])
            print("agent_fds_start %d count" % start[2])
            print("agent_fds_max %d count" % max(s[2] for s in self.samples))
            print("agent_fds_end %d count" % end[2])
            if end[1] - start[1] > self.rss_allow:
                self.problems.append("RSS grew by %.1f MiB (allowed %d)" % (end[1] - start[1], self.rss_allow))
            if end[2] - start[2] > self.fd_allow:
                self.problems.append("descriptors grew by %d (allowed %d)" % (end[2] - start[2], self.fd_allow))
        if lost:
            self.problems.append("%d requests failed that were not in flight at a fault" % len(lost))
        for p in self.problems:
            print("FAIL: " + p)
        print("soak=%s minutes=%d faults=%d lost=%d" % ("fail" if self.problems else "ok", self.minutes,
                                                       len(self.faults), len(lost)))
        return 1 if self.problems else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "echo":
        echo_main(int(sys.argv[2]))
        return 0
    if len(sys.argv) != 2:
        raise SystemExit("usage: soak.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="tavro-soak.")
    os.chmod(tmp, 0o755)
    s = Soak(build, tmp)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(143))
    try:
        return s.run()
    finally:
        s.stopping.set()
        s.procs.stop_all()
        if os.environ.get("KEEP") == "1":
            note("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
