"""Helpers of the end-to-end tests, shared by the other black-box tests: tavrod,
the agent and local services as processes or threads on loopback, stopped by
their PIDs; curl."""
import hashlib
import http.server
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import threading
import time
import urllib.request
import json

READY = re.compile(
    r"^tavrod ready tunnel=(?P<tunnel>\S+) http=(?P<http>\S+) https=(?P<https>\S+) "
    r"tls=(?P<tls>\S+) ca=(?P<ca>\S+)(?: control=(?P<control>\S+))?$"
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A started program whose standard output is read line by line with a
    deadline."""

    def __init__(self, args, **kw):
        self.args = args
        self.p = subprocess.Popen(
            args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, **kw
        )
        self.buf = b""
        self.lines = []

    def line(self, timeout=10.0):
        """The next line, or None when the program ended or time ran out."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.p.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        text = raw.decode()
        self.lines.append(text)
        return text

    def expect(self, pattern, timeout=10.0):
        """Reads lines until one matches pattern; its match."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while True:
            left = deadline - time.monotonic()
            text = self.line(max(left, 0))
            if text is None:
                raise AssertionError(f"no line matching {pattern!r}; got {self.lines!r}")
            m = rx.search(text)
            if m:
                return m

    def signal(self, sig):
        if self.p.poll() is None:
            os.kill(self.p.pid, sig)

    def wait(self, timeout=10.0):
        return self.p.wait(timeout=timeout)

    def stop(self):
        """SIGTERM, and SIGKILL when it has not ended 15 seconds later
        (tavrod drains for up to 10)."""
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait(timeout=10)
        self.p.stdout.close()


class Tavrod(Proc):
    """tavrod on free loopback ports, by default with its control endpoint;
    the state directory and the debug log are under tmp unless given."""

    def __init__(self, exe, tmp, *extra, control=True, state_dir=None, log_path=None):
        self.state_dir = pathlib.Path(state_dir or tmp / "tavrod")
        self.log_path = pathlib.Path(log_path or tmp / "tavrod.log")
        args = [
            exe,
            "--tunnel-addr", "127.0.0.1:0",
            "--http-addr", "127.0.0.1:0",
            "--https-addr", "127.0.0.1:0",
            "--tls-addr", "127.0.0.1:0",
            *(["--control-addr", "127.0.0.1:0"] if control else []),
            "--state-dir", str(self.state_dir),
            "--log", str(self.log_path),
            "--log-level", "dbug",
            *extra,
        ]
        super().__init__(args)
        first = self.line(timeout=30)
        log = self.log_path.read_text() if self.log_path.exists() else ""
        assert first is not None, f"tavrod printed nothing; log: {log}"
        m = READY.match(first)
        assert m, f"unexpected first line {first!r}"
        self.addrs = m.groupdict()

    def port(self, name):
        return int(self.addrs[name].rsplit(":", 1)[1])

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        token = (self.state_dir / "control.token").read_text().strip()
        req = urllib.request.Request(f"http://{self.addrs['control']}{path}", data=data, method=method,
                                     headers={"Authorization": f"Bearer {token}"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())


def agent_config(tmp, server, extra=""):
    """A configuration file for the agent pointing at server and at nothing
    outside loopback (no updates, no fallback resolvers that leave it)."""
    path = tmp / "tavro.yml"
    path.write_text(
        f"server_addr: {server.addrs['tunnel']}\n"
        f"root_cas: {server.addrs['ca']}\n"
        "update: false\n"
        # A web address keeps the inspection store on, so the capture runs.
        f"web_addr: 127.0.0.1:{free_port()}\n"
        "json_resolver_url: https://127.0.0.1:9/servers.json\n"
        "dns_resolver_ips: [127.0.0.1]\n" + extra
    )
    return path


class Agent:
    """The agent as a process; its log is a logfmt file at debug level."""

    def __init__(self, exe, tmp, config, *args, name="tavro", level="dbug"):
        self.log = tmp / f"{name}.log"
        self.out = tmp / f"{name}.out"
        env = dict(os.environ, TAVRO_UPDATE_URL="https://127.0.0.1:9")
        self.outf = open(self.out, "wb")
        self.p = subprocess.Popen(
            [exe, *args, "--config", str(config), "--log", str(self.log), "--log-level", level,
             "--log-format", "logfmt"],
            stdout=self.outf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
        )

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""

    def output(self):
        return self.out.read_text()

    def wait(self, timeout=20):
        return self.p.wait(timeout=timeout)

    def stop(self):
        """Ctrl+C, as a user ends it; the exit status."""
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGINT)
            try:
                self.p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait(timeout=10)
        self.outf.close()
        return self.p.returncode


def curl(*args, timeout=20):
    """curl's exit status, output (with the response head) and errors."""
    r = subprocess.run(["curl", "-sS", "-i", "--max-time", str(timeout), *args],
                       capture_output=True, timeout=timeout + 10)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def wait_until(pred, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def body_of(out: bytes) -> bytes:
    """The body after the last response head in curl -i output (skipping
    100 Continue heads)."""
    rest = out
    while rest.startswith(b"HTTP/"):
        head, sep, body = rest.partition(b"\r\n\r\n")
        if not sep:
            return b""
        rest = body
        if not head.split(b" ", 2)[1].startswith(b"1"):
            break
    return rest


def pattern(n: int) -> bytes:
    """n bytes of a fixed, non-repeating-looking pattern."""
    block = hashlib.sha256(str(n).encode()).digest() * 2048
    out = (block * (n // len(block) + 1))[:n]
    return out


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def _send(self, code, body, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/size/"):
            self._send(200, pattern(int(self.path[6:])), "application/octet-stream")
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"first ", b"second ", b"third"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self._send(200, f"hello from the local service path={self.path} "
                            f"host={self.headers.get('Host')}".encode())

    def do_POST(self):
        data = self._read_body()
        self._send(200, f"got {len(data)} bytes sha256={hashlib.sha256(data).hexdigest()}".encode())


class LocalService:
    """A threaded HTTP/1.1 service on loopback."""

    def __init__(self):
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.srv.daemon_threads = True
        self.port = self.srv.server_address[1]
        self.t = threading.Thread(target=self.srv.serve_forever, daemon=True)
        self.t.start()

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


class EchoService:
    """A TCP service that echoes until the client's end of stream."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.t = threading.Thread(target=self._loop, daemon=True)
        self.t.start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _serve(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    c.shutdown(socket.SHUT_WR)
                    return
                c.sendall(data)

    def stop(self):
        # Wakes the blocked accept, which would keep the socket listening.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
