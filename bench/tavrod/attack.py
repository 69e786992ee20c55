#!/usr/bin/env python3
"""Hostile clients against tavrod on loopback, each bounded in count and time.

Starts the release tavrod (descriptor limit 1024) with a control endpoint and
one scripted agent (tavrod-probe) serving an HTTP tunnel, then runs one
attack after the other. During and after each attack it prints tavrod's RSS
and descriptors and whether a legitimate HTTP request through the tunnel, from
another loopback address (127.0.0.2), is still answered.

  bench/tavrod/attack.py [--build build/release] [--only NAME ...]

Every connection goes to 127.0.0.1; nothing leaves the machine.
"""
import argparse
import json
import os
import pathlib
import re
import resource
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
READY = re.compile(r"^tavrod ready tunnel=(\S+) http=(\S+) https=(\S+) tls=(\S+) ca=(\S+) control=(\S+)$")

AUTH, BIND = 0, 1
SYN, FIN = 0x2, 0x1


def frame(ftype, flags, sid, payload=b""):
    n = len(payload)
    return struct.pack(">BBBBI", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, (ftype << 4) | flags, sid) + payload


def data(sid, payload, flags=0):
    return frame(1, flags, sid, payload)


class Tavrod:
    def __init__(self, build, tmp, *extra):
        self.tmp = tmp
        exe = str(build / "src/tavrod/tavrod")
        args = [exe, "--tunnel-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0", "--https-addr",
                "127.0.0.1:0", "--tls-addr", "127.0.0.1:0", "--control-addr", "127.0.0.1:0",
                "--state-dir", str(tmp / "state"), "--log", str(tmp / "tavrod.log"), "--log-level", "warn",
                *extra]

        def limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=limits)
        line = self.p.stdout.readline().decode().strip()
        m = READY.match(line)
        assert m, line
        self.tunnel, self.http, self.https, self.tls, self.ca, self.control = m.groups()
        self.token = (tmp / "state" / "control.token").read_text().strip()

    def rss_mib(self):
        for line in open(f"/proc/{self.p.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.p.pid}/fd"))

    def metrics(self):
        req = urllib.request.Request(f"http://{self.control}/metrics",
                                     headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.read().decode()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.p.kill()


def port(addr):
    return int(addr.rsplit(":", 1)[1])


def legit(srv, host="app.localhost"):
    """Whether a plain GET through the tunnel from 127.0.0.2 is answered."""
    try:
        s = socket.create_connection(("127.0.0.1", port(srv.http)), timeout=5, source_address=("127.0.0.2", 0))
        s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
        s.close()
        return got.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def source(i):
    """The i-th of 200 loopback source addresses, so that per-address limits are not what stops an attack."""
    return (f"127.0.1.{1 + i % 200}", 0)


def tls_to(srv, i=0):
    ctx = ssl.create_default_context(cafile=srv.ca)
    ctx.set_alpn_protocols(["1"])
    raw = socket.create_connection(("127.0.0.1", port(srv.tunnel)), timeout=10, source_address=source(i))
    return ctx.wrap_socket(raw, server_hostname="localhost")


def report(name, srv, before, served, extra=""):
    print(f"{name:28s} rss {before:6.1f} -> {srv.rss_mib():6.1f} MiB  fds {srv.fds():5d}  "
          f"legit served: {served}  {extra}", flush=True)


class MiniAgent:
    """Just enough of an agent to send requests and read their answers."""

    def __init__(self, srv, i=0):
        self.s = tls_to(srv, i)
        self.sid = 1
        self.buf = b""
        self.streams = {}

    def request(self, rtype, doc, timeout=5):
        self.sid += 2
        sid = self.sid
        self.s.sendall(data(sid, struct.pack(">I", rtype) + json.dumps(doc).encode() + b"\n", SYN | FIN))
        deadline = time.monotonic() + timeout
        self.s.settimeout(timeout)
        while time.monotonic() < deadline:
            got = self.streams.get(sid, b"")
            if b"\n" in got:
                return json.loads(got.split(b"\n", 1)[0])
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
            while len(self.buf) >= 8:
                n = (self.buf[0] << 16) | (self.buf[1] << 8) | self.buf[2]
                if len(self.buf) < 8 + n:
                    break
                ftype, fsid = self.buf[3] >> 4, struct.unpack(">I", self.buf[4:8])[0]
                if ftype == 1:
                    self.streams[fsid] = self.streams.get(fsid, b"") + self.buf[8:8 + n]
                self.buf = self.buf[8 + n:]
        return None

    def auth(self):
        return self.request(AUTH, {"Version": ["2"], "ClientId": "", "Extra": {"Authtoken": "tok"}})

    def bind_tcp(self):
        return self.request(BIND, {"Id": "", "ClientId": "", "Proto": "tcp", "Opts": {"Addr": ""},
                                   "Extra": {"Token": ""}})

    def close(self):
        self.s.close()


def attack_tunnels(srv, conns=16, binds=100):
    """Many binds: on one connection, after a second Auth, and over more connections of one account."""
    before = srv.rss_mib()
    bound, second_auth = 0, None
    agents = []
    for c in range(conns):
        a = MiniAgent(srv, c)
        agents.append(a)
        r = a.auth()
        if c == 0:
            again = a.auth()
            second_auth = again and again.get("Error")
        for b in range(binds):
            r = a.bind_tcp()
            if r and not r.get("Error"):
                bound += 1
            elif c == 0 and b == binds - 1:
                pass
    served = legit(srv)
    report("tunnel binds", srv, before, served,
           f"({bound} TCP tunnels bound by {conns} connections x {binds} binds; second Auth: {second_auth!r})")
    for a in agents:
        a.close()


def attack_names(srv):
    """Another account asks for names inside, above and outside the legitimate tenant's."""
    a = MiniAgent(srv, 7)
    a.auth()
    out = []
    for host in ["login.app.localhost", "localhost", "www.bank.example"]:
        r = a.request(BIND, {"Id": "", "ClientId": "", "Proto": "https", "Opts": {"Hostname": host},
                             "Extra": {"Token": ""}})
        out.append(f"{host}: {(r or {}).get('Error') or 'BOUND'}")
    a.close()
    print("names:", "; ".join(out), flush=True)


def attack_control(srv):
    """A web page's cross-site POST to the control endpoint, and one without the token."""
    results = []
    for headers in [{"Origin": "https://evil.example", "Content-Type": "text/plain",
                     "Authorization": f"Bearer {srv.token}"}, {"Content-Type": "text/plain"}]:
        req = urllib.request.Request(f"http://{srv.control}/api/goaway", data=b"{}", method="POST",
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                results.append(str(r.status))
        except urllib.error.HTTPError as e:
            results.append(str(e.code))
    print(f"control: cross-site POST -> {results[0]}, POST without token -> {results[1]}", flush=True)


def attack_half_auth_streams(srv, n=20000):
    """One connection opens n Auth streams, each with half a document."""
    before = srv.rss_mib()
    s = tls_to(srv)
    s.settimeout(0.5)
    body = struct.pack(">I", AUTH) + b'{"Version": ['
    sid = 3
    deadline = time.monotonic() + 60
    batch = b""
    for i in range(n):
        batch += data(sid, body, SYN)
        sid += 2
        if len(batch) > 64 * 1024:
            s.sendall(batch)
            batch = b""
            try:
                while s.recv(65536):
                    pass
            except (socket.timeout, ssl.SSLWantReadError, BlockingIOError):
                pass
        if time.monotonic() > deadline:
            break
    s.sendall(batch)
    time.sleep(1)
    served = legit(srv)
    report("half-written Auth streams", srv, before, served, f"({n} streams on one connection)")
    s.close()


def attack_big_documents(srv, n=100, size=1 << 20):
    """n streams on one connection, each sending up to size bytes of JSON that never ends."""
    before = srv.rss_mib()
    s = tls_to(srv)
    s.settimeout(2)
    chunk = b"[" * 0 + b" " * 16000
    sid = 3
    peak = before
    for i in range(n):
        s.sendall(data(sid, struct.pack(">I", AUTH) + b'{"Version": ["2"], "x": "', SYN))
        sent = 0
        # Within the stream's window (256 KiB) and the size asked for.
        while sent < min(size, 250 * 1024):
            try:
                s.sendall(data(sid, chunk))
            except OSError:
                break
            sent += len(chunk)
        sid += 2
        peak = max(peak, srv.rss_mib())
    time.sleep(1)
    served = legit(srv)
    report("unfinished request documents", srv, before, served, f"(peak {peak:.1f} MiB; {n} streams)")
    s.close()


def attack_idle_tls(srv, n=3000):
    """n agent connections that finish the TLS handshake and then say nothing."""
    before = srv.rss_mib()
    held, refused = [], 0
    deadline = time.monotonic() + 60
    for i in range(n):
        if time.monotonic() > deadline:
            break
        try:
            held.append(tls_to(srv, i))
        except (OSError, ssl.SSLError):
            refused += 1
    time.sleep(0.5)
    # Count those the server has closed meanwhile.
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except (ssl.SSLWantReadError, BlockingIOError):
            pass
        except (OSError, ssl.SSLError):
            closed += 1
    served = legit(srv)
    report("idle TLS agent connections", srv, before, served,
           f"({len(held)} handshaken, {refused} refused at once, {closed} closed by the server)")
    for s in held:
        s.close()


def attack_idle_public(srv, n=1100):
    """n public connections that never send a request head (descriptor limit 1024)."""
    before = srv.rss_mib()
    held, failed = [], 0
    for i in range(n):
        try:
            held.append(socket.create_connection(("127.0.0.1", port(srv.http)), timeout=5, source_address=source(i)))
        except OSError:
            failed += 1
    time.sleep(0.5)
    served = legit(srv)
    report("idle public connections", srv, before, served, f"({len(held)} opened, {failed} failed)")
    for s in held:
        s.close()


def attack_idle_joined(srv, n=20):
    """n routed public connections that then stay silent, against --max-streams 20."""
    before = srv.rss_mib()
    held = []
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port(srv.http)), timeout=5)
        s.sendall(b"GET /slow HTTP/1.1\r\nHost: app.localhost\r\nContent-Length: 100000\r\n\r\n")
        held.append(s)
    time.sleep(0.5)
    served = legit(srv)
    report("idle joined connections", srv, before, served, f"({n} held from 127.0.0.1)")
    for s in held:
        s.close()


def metrics_under_wrk(srv, seconds=5):
    """The counters before and after a bounded wrk run through the tunnel."""
    def pick(text):
        out = {}
        for line in text.splitlines():
            if line.startswith("tavrod_public_") and not line.startswith("#"):
                k, v = line.rsplit(" ", 1)
                out[k] = int(v)
        return out

    a = pick(srv.metrics())
    url = f"http://127.0.0.1:{port(srv.http)}/"
    subprocess.run(["wrk", "-t2", "-c20", f"-d{seconds}s", "-H", "Host: app.localhost", url],
                   capture_output=True, timeout=seconds + 30)
    b = pick(srv.metrics())
    for k in sorted(b):
        print(f"  {k:55s} {a.get(k, 0):>12d} -> {b[k]:>12d}")


ATTACKS = {
    "names": attack_names,
    "control": attack_control,
    "tunnels": attack_tunnels,
    "half-auth": attack_half_auth_streams,
    "big-docs": attack_big_documents,
    "idle-tls": attack_idle_tls,
    "idle-public": attack_idle_public,
    "idle-joined": attack_idle_joined,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--only", nargs="*")
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        (tmp / "tokens").write_text("tok mallory\nlegit alice\n")
        srv = Tavrod(build, tmp, "--max-streams", "20", "--max-streams-per-ip", "10", "--idle-timeout", "30s",
                     "--authtokens-file", str(tmp / "tokens"))
        probe = subprocess.Popen([str(build / "src/tavrod/tavrod-probe"), "--server", srv.tunnel, "--ca", srv.ca,
                                  "--authtoken", "legit", "--bind", "http", "--subdomain", "app", "--mode", "http"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            line = ""
            while line and not line.startswith("probe bound") or not line:
                line = probe.stdout.readline().decode()
                assert line, "the probe ended before binding"
            print(f"baseline: rss {srv.rss_mib():.1f} MiB, fds {srv.fds()}, legit served: {legit(srv)}")
            for name, fn in ATTACKS.items():
                if args.only and name not in args.only:
                    continue
                fn(srv)
                time.sleep(1)
            if not args.only or "wrk" in args.only:
                print("metrics under wrk:")
                metrics_under_wrk(srv)
            refusals = [l for l in srv.metrics().splitlines() if l.startswith("tavrod_refusals_total{")]
            print("refusals:", ", ".join(refusals))
        finally:
            probe.send_signal(signal.SIGTERM)
            probe.wait(timeout=10)
            srv.stop()


if __name__ == "__main__":
    sys.exit(main())
