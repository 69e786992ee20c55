"""The agent's CPU per captured request with and without an open Inspect
page; see run.sh. Everything runs on loopback and is stopped by PID."""
import base64
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))  # the tests' helpers package
from helpers.e2e import Agent, Tavrod, agent_config, curl, free_port, wait_until  # noqa: E402

DUR = int(os.environ.get("DUR", "8"))
REPS = int(os.environ.get("REPS", "3"))
RATE = int(os.environ.get("RATE", "3000"))
BURST = int(os.environ.get("BURST", "1000"))
assert 0 < DUR <= 60 and 0 < REPS <= 10, "DUR 1-60, REPS 1-10"
assert 0 < RATE <= 20000 and 0 <= BURST <= 10000, "RATE 1-20000, BURST 0-10000"
TICK = os.sysconf("SC_CLK_TCK")
HERE = pathlib.Path(__file__).resolve().parent
PACE = HERE / "pace.py"
# Cores: the agent, tavrod, nginx, the load generator and the browser each on
# cores of their own, so that the browser's work shows as what it costs the
# agent, not as a busier core.
AGENT_CORE, TAVROD_CORE, NGINX_CORE, LOAD_CORES, BROWSER_CORES = "1", "2", "3", "4,5", "6-11"


def cpu_seconds(pid):
    # User and system time of every thread of the process.
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def tree_cpu_seconds(root):
    """CPU time of root and every process below it (the browser's)."""
    parent, cpu = {}, {}
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parent[int(d.name)] = int(fields[1])
            cpu[int(d.name)] = (int(fields[11]) + int(fields[12])) / TICK
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        total += cpu.get(pid, 0.0)
        todo.extend(c for c, pp in parent.items() if pp == pid)
    return total


def pace(host, port, rate, count, conns):
    """Runs the load generator, split over the load cores (one process
    each, so that none of them falls behind its schedule); their reports
    merged as a dict."""
    cores = LOAD_CORES.split(",")
    shares = [count // len(cores) + (i < count % len(cores)) for i in range(len(cores))]
    procs = [subprocess.Popen(
        ["taskset", "-c", core, sys.executable, str(PACE), host, str(port), "/small", str(rate / len(cores)),
         str(share), str(max(1, conns // len(cores)))], stdout=subprocess.PIPE, text=True)
        for core, share in zip(cores, shares)]
    reports = []
    for p in procs:
        out, _ = p.communicate(timeout=count / max(rate, 1) + 120)
        assert p.returncode == 0, "the load generator failed"
        words = out.split()
        reports.append({words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)})
    return {k: max(r[k] for r in reports) for k in reports[0]}


class Reader:
    """A bare WebSocket client of the live feed that reads and discards
    everything, pinned where the browser would be: the agent's own cost of
    the feed without a browser's work on the machine."""

    def __init__(self, web):
        host, port = web.rsplit(":", 1)
        self.s = socket.create_connection((host, int(port)), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(f"GET /_ws HTTP/1.1\r\nHost: {web}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(4096)
            assert chunk, "the live feed refused the reader"
            head += chunk
        assert head.startswith(b"HTTP/1.1 101"), head[:40]
        self.s.settimeout(None)
        self.bytes = len(head.split(b"\r\n\r\n", 1)[1])
        self.t = threading.Thread(target=self._drain, daemon=True)
        self.t.start()

    def _drain(self):
        # This thread alone (0 is the calling thread), on the browser's cores.
        first, last = (int(c) for c in BROWSER_CORES.split("-"))
        os.sched_setaffinity(0, range(first, last + 1))
        try:
            while chunk := self.s.recv(1 << 20):
                self.bytes += len(chunk)
        except OSError:
            pass

    def close(self):
        self.s.shutdown(socket.SHUT_RDWR)
        self.s.close()
        self.t.join(timeout=10)
        return self.bytes


class Page:
    """An Inspect page held open in Chromium, without automation attached,
    until closed; closing tells how many round trips it listed since it was
    ready."""

    def __init__(self, url, probe_url, probe_host):
        self.p = subprocess.Popen(
            ["taskset", "-c", BROWSER_CORES, "node", str(HERE / "open-page.mjs"), url, probe_url, probe_host],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=ROOT / "web")
        ready = self.p.stdout.readline().split()
        assert ready[:1] == ["ready"], "the page did not open"
        self.before = int(ready[1])

    def close(self):
        self.p.stdin.close()
        rows = self.p.stdout.read().strip()
        self.p.wait(timeout=60)
        m = re.search(r"rows (\d+)", rows)
        return int(m.group(1)) - self.before if m else -1


def main(build):
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tavro-inspector-bench."))
    # nginx's worker runs as another user and reads the files from here.
    tmp.chmod(0o755)
    procs = []
    stops = []
    try:
        site_port = free_port()
        (tmp / "www").mkdir()
        (tmp / "www" / "small").write_bytes(b"x" * 100)
        (tmp / "nginx.conf").write_text(NGINX.format(t=tmp, port=site_port))
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        procs.append(subprocess.Popen(["taskset", "-c", NGINX_CORE, nginx, "-e", str(tmp / "nginx_error.log"),
                                       "-p", str(tmp), "-c", str(tmp / "nginx.conf")]))
        server = Tavrod(str(build / "src/tavrod/tavrod"), tmp)
        stops.append(server.stop)
        # Room for every round trip of a run, so that the page and the store
        # hold the same ones.
        cfg = agent_config(tmp, server, "inspect_db_size: 100000000\n")
        web = next(l.split(": ", 1)[1] for l in cfg.read_text().splitlines() if l.startswith("web_addr:"))
        # Logging at info: per-request debug records would cost more than
        # what is measured.
        agent = Agent(str(build / "src/tavro/tavro"), tmp, cfg, "http", str(site_port), "-subdomain=bench",
                      level="info")
        stops.append(agent.stop)
        for pid, cores in ((agent.p.pid, AGENT_CORE), (server.p.pid, TAVROD_CORE)):
            subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], check=True, stdout=subprocess.DEVNULL)
        hp = server.port("http")
        host = f"bench.localhost:{hp}"
        wait_until(lambda: curl("-H", f"Host: {host}", f"http://127.0.0.1:{hp}/small", timeout=5)[1]
                   .startswith(b"HTTP/1.1 200"), 60, "the tunnel")
        clear = lambda: curl("-X", "DELETE", f"http://{web}/api/requests/http")  # noqa: E731
        count = RATE * DUR
        probe = f"http://127.0.0.1:{hp}/small"
        # Warm-up: the first connections and allocations of the agent.
        pace(host, hp, RATE, RATE, 10)
        clear()
        cost = {"none": [], "page": [], "reader": []}
        # ABCCBA order, so that a drift of the machine's speed over the run
        # weighs on every side alike.
        for rep in range(REPS):
            for mode in (("none", "reader", "page") if rep % 2 == 0 else ("page", "reader", "none")):
                page = Page(f"http://{web}/inspect/http", probe, host) if mode == "page" else None
                reader = Reader(web) if mode == "reader" else None
                perf = None
                if page and os.environ.get("PERF_OUT"):
                    # For profiling by hand: the agent while a page is open.
                    perf = subprocess.Popen(["perf", "record", "-g", "-o", os.environ["PERF_OUT"], "-p",
                                             str(agent.p.pid), "--", "sleep", str(DUR)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                before = cpu_seconds(agent.p.pid)
                browser = tree_cpu_seconds(page.p.pid) if page else 0.0
                r = pace(host, hp, RATE, count, 10)
                used = cpu_seconds(agent.p.pid) - before
                browser = tree_cpu_seconds(page.p.pid) - browser if page else 0.0
                if perf:
                    perf.wait(timeout=DUR + 30)
                shown = ""
                if reader:
                    time.sleep(0.5)  # the last publish window
                    shown = f", the reader got {reader.close() / count:.0f} bytes per request"
                if page:
                    time.sleep(0.5)  # the last publish window
                    shown = f", browser {browser / count * 1e6:.1f} us per request, page lists {page.close()}"
                us = used / count * 1e6
                cost[mode].append(us)
                print(f"# rep {rep} {mode}: {count} requests in {r['seconds']:.2f} s (late p99 "
                      f"{r['late_p99_ms']:.1f} ms, max {r['late_max_ms']:.1f} ms), {us:.1f} us CPU per "
                      f"request{shown}", file=sys.stderr)
                clear()
        none, open_ = statistics.median(cost["none"]), statistics.median(cost["page"])
        print(f"agent_cpu_per_request_no_page {none:.1f} us")
        print(f"agent_cpu_per_request_page_open {open_:.1f} us")
        reader = statistics.median(cost["reader"])
        print(f"agent_cpu_per_request_bare_reader {reader:.1f} us")
        print(f"feed_cost_bare_reader={reader / none:.3f}")
        if BURST:
            # A burst as fast as the tunnel takes it: the page must list every
            # round trip shortly after the last answer.
            held = Page(f"http://{web}/inspect/http", probe, host)
            r = pace(host, hp, 0, BURST, 50)
            time.sleep(1)
            shown = held.close()
            print(f"# burst of {BURST} in {r['seconds']:.2f} s", file=sys.stderr)
            print(f"burst_rows_listed {shown} of {BURST}")
            clear()
        print(f"inspect_page_cost={open_ / none:.3f}")
    finally:
        for stop in reversed(stops):
            stop()
        for p in procs:
            p.terminate()
            p.wait(timeout=10)
        if os.environ.get("KEEP") == "1":
            print(f"# kept {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


NGINX = """worker_processes 1;
daemon off;
pid {t}/nginx.pid;
error_log {t}/nginx_error.log error;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  default_type text/plain;
  client_body_temp_path {t}/nginx_body;
  proxy_temp_path {t}/nginx_proxy;
  fastcgi_temp_path {t}/nginx_fastcgi;
  uwsgi_temp_path {t}/nginx_uwsgi;
  scgi_temp_path {t}/nginx_scgi;
  server {{
    listen 127.0.0.1:{port} default_server;
    root {t}/www;
  }}
}}
"""

if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
