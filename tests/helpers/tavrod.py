"""Helpers of the black-box tests of tavrod: the server and the scripted agent
(tavrod-probe) as processes on loopback, stopped by their PIDs; curl."""
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import time
import urllib.request

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
READY = re.compile(
    r"^tavrod ready tunnel=(?P<tunnel>\S+) http=(?P<http>\S+) https=(?P<https>\S+) "
    r"tls=(?P<tls>\S+) ca=(?P<ca>\S+)(?: control=(?P<control>\S+))?$"
)


def build_dir() -> pathlib.Path:
    d = os.environ.get("TAVRO_BUILD_DIR")
    return pathlib.Path(d) if d else ROOT / "build" / "asan"


def binary(rel: str) -> str:
    p = build_dir() / rel
    if not p.exists():
        pytest.skip(f"{p} is not built")
    return str(p)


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
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait(timeout=10)
        self.p.stdout.close()


class Server(Proc):
    def __init__(self, exe, state_dir, log_path, extra):
        args = [
            exe,
            "--tunnel-addr", "127.0.0.1:0",
            "--http-addr", "127.0.0.1:0",
            "--https-addr", "127.0.0.1:0",
            "--tls-addr", "127.0.0.1:0",
            "--state-dir", str(state_dir),
            "--log", str(log_path),
            "--log-level", "dbug",
            *extra,
        ]
        super().__init__(args)
        first = self.line(timeout=30)
        assert first is not None, f"tavrod printed nothing; log: {log_path.read_text() if log_path.exists() else ''}"
        m = READY.match(first)
        assert m, f"unexpected first line {first!r}"
        self.addrs = m.groupdict()
        self.log_path = log_path
        self.state_dir = pathlib.Path(state_dir)

    def port(self, name):
        return int(self.addrs[name].rsplit(":", 1)[1])

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        token = (self.state_dir / "control.token").read_text().strip()
        req = urllib.request.Request(
            f"http://{self.addrs['control']}{path}", data=data, method=method,
            headers={"Authorization": f"Bearer {token}"},
        )
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())


def curl(*args, timeout=10):
    """curl's output with the response head (-i); never follows redirects."""
    r = subprocess.run(
        ["curl", "-sS", "-i", "--max-time", str(timeout), *args],
        capture_output=True,
        timeout=timeout + 5,
    )
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
