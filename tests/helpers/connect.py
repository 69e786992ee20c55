"""Helpers of the connection tests: the peers the agent meets on its way to
the tunnel server (proxies, name servers, HTTPS resolver services), all on
loopback, started by the tests and stopped by their PIDs."""
import base64
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse

import pytest

from helpers.e2e import curl, free_port, wait_until

# A back-off that retries within a fraction of a second instead of minutes.
FAST = {
    "TAVRO_RECONNECT_MIN": "20ms",
    "TAVRO_RECONNECT_MAX": "200ms",
}
# A heartbeat that notices a silent server within seconds (only where a test
# needs it: a busy machine could stall the agent past a short tolerance).
FAST_HEARTBEAT = {
    "TAVRO_HEARTBEAT_INTERVAL": "200ms",
    "TAVRO_HEARTBEAT_TOLERANCE": "2s",
}

# Fallback resolvers that stay on loopback (and fail: nothing listens on
# port 9) unless a test brings its own.
LOOPBACK_RESOLVERS_ENV = {"TAVRO_DOH_URL": "https://127.0.0.1:9/resolve"}
LOOPBACK_RESOLVERS_CONFIG = "json_resolver_url: https://127.0.0.1:9/servers.json\ndns_resolver_ips: [127.0.0.1]\n"

# A name no system resolver answers: the reserved .test domain.
SERVER_HOST = "tunnel.tavro.test"


def need(program):
    path = shutil.which(program) or shutil.which(program, path="/usr/sbin:/sbin")
    if not path:
        pytest.skip(f"{program} is not installed")
    return path


def wait_port(port, proc, timeout=20, host="127.0.0.1"):
    def up():
        if proc.poll() is not None:
            raise AssertionError(f"{proc.args[0]} ended with status {proc.returncode}")
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until(up, timeout, f"port {port}")


def stop_proc(p, sig=signal.SIGTERM):
    if p.poll() is None:
        os.kill(p.pid, sig)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait(timeout=10)


def public(server, sub, domain="localhost"):
    """curl arguments reaching SUB's http and https URLs on loopback."""
    hp, sp = server.port("http"), server.port("https")
    host = f"{sub}.{domain}"
    return {
        "http": f"http://{host}:{hp}",
        "https": f"https://{host}:{sp}",
        # Public clients go straight to tavrod, whatever proxy the agent uses.
        "args": ["--noproxy", "*", "--resolve", f"{host}:{hp}:127.0.0.1", "--resolve", f"{host}:{sp}:127.0.0.1",
                 "--cacert", server.addrs["ca"]],
    }


def reaches_local(u, path="/"):
    """Both public URLs answer with the local service's page."""
    for url in (u["http"], u["https"]):
        rc, out, _ = curl(*u["args"], url + path, timeout=10)
        if rc != 0 or not out.startswith(b"HTTP/1.1 200") or b"hello from the local service" not in out:
            return False
    return True


def online_clients(server):
    _, body = server.control("GET", "/api/clients")
    return [c for c in body["clients"] if c["online"]]


def tunnels(server):
    _, body = server.control("GET", "/api/tunnels")
    return body["tunnels"]


def wait_agent_online(server, agent, timeout=60):
    """The one client that came online."""
    try:
        wait_until(lambda: online_clients(server), timeout, "the agent to come online")
    except AssertionError:
        raise AssertionError(f"agent never came online; output {agent.output()!r}\n{agent.log_text()[-4000:]}")
    [client] = online_clients(server)
    return client


# ---- proxies ----

class Tinyproxy:
    """tinyproxy in the foreground, allowing CONNECT to one port only."""

    def __init__(self, tmp, connect_port, user=None, password=None):
        exe = need("tinyproxy")
        self.port = free_port()
        conf = tmp / "tinyproxy.conf"
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 60", "Allow 127.0.0.1",
                 f"ConnectPort {connect_port}", "LogLevel Connect", "MaxClients 20"]
        if user is not None:
            lines.append(f"BasicAuth {user} {password}")
        conf.write_text("\n".join(lines) + "\n")
        self.log = tmp / "tinyproxy.log"
        self.logf = open(self.log, "wb")
        self.p = subprocess.Popen([exe, "-d", "-c", str(conf)], stdout=self.logf, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        wait_port(self.port, self.p)

    def log_text(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        stop_proc(self.p)
        self.logf.close()


class Microsocks:
    """microsocks on loopback, with user/password authentication when given."""

    def __init__(self, tmp, user=None, password=None):
        exe = need("microsocks")
        self.port = free_port()
        args = [exe, "-i", "127.0.0.1", "-p", str(self.port)]
        if user is not None:
            args += ["-u", user, "-P", password]
        self.log = tmp / "microsocks.log"
        self.logf = open(self.log, "wb")
        self.p = subprocess.Popen(args, stdout=self.logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, self.p)

    def log_text(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        stop_proc(self.p)
        self.logf.close()


class ConnectProxy:
    """A small HTTP CONNECT proxy that takes any credentials text (tinyproxy
    accepts only letters, digits and "-._"): it answers 407 unless the
    Proxy-Authorization header carries exactly user:password."""

    def __init__(self, user, password):
        self.want = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.seen = []  # (target, Proxy-Authorization) per request
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            c.settimeout(20)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < 16384:
                    chunk = c.recv(4096)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            lines = head.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")
            target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
            auth = ""
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "proxy-authorization":
                    auth = value.strip()
            self.seen.append((target, auth))
            if auth != self.want:
                c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
                return
            host, _, port = target.rpartition(":")
            try:
                up = socket.create_connection((host, int(port)), timeout=20)
            except (OSError, ValueError):
                c.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            c.settimeout(None)
            up.settimeout(None)
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            t = threading.Thread(target=self._pipe, args=(up, c), daemon=True)
            t.start()
            self._pipe(c, up)
            t.join(30)
            up.close()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# ---- resolvers ----

def make_cert(tmp, name="resolver"):
    """A self-signed certificate for 127.0.0.1: (certificate, key) paths."""
    exe = need("openssl")
    crt, key = tmp / f"{name}.crt", tmp / f"{name}.key"
    subprocess.run([exe, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(crt), "-subj", f"/CN={name}", "-days", "2",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return crt, key


class _ResolverHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.server.owner.requests.append(self.path)
        code, doc = self.server.owner.answer(self.path)
        body = json.dumps(doc).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class HttpsJsonServer:
    """An HTTPS server on loopback answering every GET with answer(path) ->
    (status, JSON document); it records the request targets."""

    def __init__(self, crt, key, answer):
        self.answer = answer
        self.requests = []
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _ResolverHandler)
        self.srv.daemon_threads = True
        self.srv.owner = self
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(crt), str(key))
        self.srv.socket = ctx.wrap_socket(self.srv.socket, server_side=True)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


def doh_answer(records):
    """The DNS-over-HTTPS service: records maps (name, type) to addresses."""
    types = {"A": 1, "AAAA": 28}

    def answer(path):
        q = urllib.parse.urlsplit(path)
        params = urllib.parse.parse_qsl(q.query)
        d = dict(params)
        name, kind = d.get("name", ""), d.get("type", "")
        found = records.get((name, kind), [])
        return 200, {
            "Status": 0 if found else 3, "TC": False, "RD": True, "RA": True, "AD": False, "CD": True,
            "Question": [{"name": name + ".", "type": types.get(kind, 0)}],
            "Answer": [{"name": name + ".", "type": types[kind], "TTL": 60, "data": a} for a in found],
        }
    return answer


def _dns_query(name, qid=7):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def free_loopback_dns_address():
    """A 127.0.0.X whose port 53 is free (needs root to bind)."""
    for x in range(153, 200):
        addr = f"127.0.0.{x}"
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
                u.bind((addr, 53))
                t.bind((addr, 53))
            return addr
        except PermissionError:
            pytest.skip("binding port 53 needs root")
        except OSError:
            continue
    pytest.skip("no free 127.0.0.X address for a name server")


class Dnsmasq:
    """dnsmasq on port 53 of its own loopback address, answering the given
    host records ("name,address[,address]") and nothing else."""

    def __init__(self, tmp, records):
        exe = need("dnsmasq")
        self.addr = free_loopback_dns_address()
        self.log = tmp / "dnsmasq.log"
        self.logf = open(self.log, "wb")
        args = [exe, "--no-daemon", "--no-resolv", "--no-hosts", "-C", "/dev/null", "--pid-file",
                f"--listen-address={self.addr}", "--bind-interfaces", "--port=53", "--log-queries",
                "--log-facility=-", *[f"--host-record={r}" for r in records]]
        self.p = subprocess.Popen(args, stdout=self.logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._wait_ready()

    def _wait_ready(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if self.p.poll() is not None:
                    raise AssertionError(f"dnsmasq ended: {self.log_text()}")
                s.sendto(_dns_query("ready.test"), (self.addr, 53))
                try:
                    s.recv(512)
                    return
                except OSError:
                    continue
        raise AssertionError(f"dnsmasq did not answer: {self.log_text()}")

    def log_text(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        stop_proc(self.p)
        self.logf.close()


def enter_loopback_network():
    """Moves this process, and every process and thread it starts from now
    on, into a network namespace of its own whose only interface is
    loopback. Tests that need the system's own name resolution to fail use
    it, so that the failing lookup cannot leave the machine: with no route
    anywhere, the query to the configured name server fails at once."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        pytest.skip(f"cannot make a network namespace: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def system_cannot_resolve(host):
    """Skips unless the system resolver fails for host, and fast."""
    start = time.monotonic()
    try:
        socket.getaddrinfo(host, 443)
    except socket.gaierror:
        if time.monotonic() - start > 3:
            pytest.skip(f"the system resolver takes {time.monotonic() - start:.1f}s to fail for {host}")
        return
    pytest.skip(f"the system resolver answers for {host}")
