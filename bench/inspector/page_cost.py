"""The agent's CPU per captured request with and without an open Inspect
page; see run.sh. Everything runs on loopback and is stopped by PID."""
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))  # the tests' helpers package
from helpers.e2e import Agent, Tavrod, agent_config, curl, free_port, wait_until  # noqa: E402

DUR = int(os.environ.get("DUR", "5"))
REPS = int(os.environ.get("REPS", "3"))
assert 0 < DUR <= 60 and 0 < REPS <= 10, "DUR 1-60, REPS 1-10"
TICK = os.sysconf("SC_CLK_TCK")
# Milliseconds each of the 10 connections waits between requests.
PACE_MS = int(os.environ.get("PACE_MS", "2"))


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wrk(host, port, script):
    # Each connection waits a moment between requests: both runs see the same
    # request rate, so the agent batches as much work per wake-up in both.
    out = subprocess.run(
        ["taskset", "-c", "4,5", "wrk", "-t2", "-c10", f"-d{DUR}s", "-s", str(script), "-H", f"Host: {host}",
         f"http://127.0.0.1:{port}/small"],
        capture_output=True, text=True, timeout=DUR + 60, check=True).stdout
    return int(re.search(r"(\d+) requests in", out).group(1))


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
        procs.append(subprocess.Popen(["taskset", "-c", "3", nginx, "-e", str(tmp / "nginx_error.log"), "-p", str(tmp), "-c",
                                       str(tmp / "nginx.conf")]))
        server = Tavrod(str(build / "src/tavrod/tavrod"), tmp)
        stops.append(server.stop)
        cfg = agent_config(tmp, server, "inspect_db_size: 10000000\n")
        web = next(l.split(": ", 1)[1] for l in cfg.read_text().splitlines() if l.startswith("web_addr:"))
        # Logging at info: per-request debug records would cost more than
        # what is measured.
        agent = Agent(str(build / "src/tavro/tavro"), tmp, cfg, "http", str(site_port), "-subdomain=bench",
                      level="info")
        stops.append(agent.stop)
        # Each party on cores of its own, so that the browser's work shows as
        # what it costs the agent, not as a busier machine.
        for pid, cores in ((agent.p.pid, "1"), (server.p.pid, "2")):
            subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], check=True, stdout=subprocess.DEVNULL)
        hp = server.port("http")
        host = f"bench.localhost:{hp}"
        wait_until(lambda: curl("-H", f"Host: {host}", f"http://127.0.0.1:{hp}/small", timeout=5)[1]
                   .startswith(b"HTTP/1.1 200"), 60, "the tunnel")
        pace = tmp / "pace.lua"
        pace.write_text(f"function delay() return {PACE_MS} end\n")
        cost = {"none": [], "page": []}
        for rep in range(REPS):
            for mode in ("none", "page"):
                holder = None
                if mode == "page":
                    holder = subprocess.Popen(
                        ["taskset", "-c", "6-11", "node", str(ROOT / "web/browser/hold-page.mjs"),
                         f"http://{web}/inspect/http"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=ROOT / "web")
                    assert holder.stdout.readline().strip() == "ready"
                perf = None
                if mode == "page" and os.environ.get("PERF_OUT"):
                    # For profiling by hand: the agent while a page is open.
                    perf = subprocess.Popen(["perf", "record", "-g", "-o", os.environ["PERF_OUT"], "-p",
                                             str(agent.p.pid), "--", "sleep", str(DUR)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                before = cpu_seconds(agent.p.pid)
                n = wrk(host, hp, pace)
                if perf:
                    perf.wait(timeout=DUR + 30)
                used = cpu_seconds(agent.p.pid) - before
                if holder:
                    holder.stdin.close()
                    rows = holder.stdout.read().strip()
                    holder.wait(timeout=60)
                    print(f"# page held {rows}", file=sys.stderr)
                us = used / n * 1e6
                cost[mode].append(us)
                print(f"# rep {rep} {mode}: {n} requests, {us:.1f} us CPU per request", file=sys.stderr)
                curl("-X", "DELETE", f"http://{web}/api/requests/http")
        none, page = statistics.median(cost["none"]), statistics.median(cost["page"])
        print(f"agent_cpu_per_request_no_page {none:.1f} us")
        print(f"agent_cpu_per_request_page_open {page:.1f} us")
        print(f"inspect_page_cost={page / none:.3f}")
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
