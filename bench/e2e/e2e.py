#!/usr/bin/python3
"""Helpers of bench/e2e/run.sh (Python standard library only).

  e2e.py sink PORT             HTTP/1.1 upload sink on 127.0.0.1:PORT: reads a POST body of
                               Content-Length bytes and answers with the count.
  e2e.py measure --spec FILE   runs the measurements described by the JSON file written by
                               run.sh and prints `name value unit` lines, then the summary line.

Every load loop is bounded in count and time; only loopback addresses are accepted.
"""
import argparse
import threading
import http.client
import json
import math
import os
import re
import selectors
import socket
import socketserver
import statistics
import subprocess
import sys
import time

MiB = 1 << 20
CLK = os.sysconf("SC_CLK_TCK")


def note(*a):
    print("#", *a, file=sys.stderr, flush=True)


def loopback(host):
    if host not in ("127.0.0.1", "::1", "localhost"):
        raise SystemExit("refusing non-loopback address %r" % host)
    return host


# ---------------------------------------------------------------- upload sink

class SinkHandler(socketserver.BaseRequestHandler):
    def handle(self):
        c = self.request
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = memoryview(bytearray(MiB))
        pending = b""
        while True:
            while b"\r\n\r\n" not in pending:
                if len(pending) > 65536:
                    return
                chunk = c.recv(65536)
                if not chunk:
                    return
                pending += chunk
            head, _, pending = pending.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            hdrs = {}
            for ln in lines[1:]:
                k, _, v = ln.partition(b":")
                hdrs[k.strip().lower()] = v.strip()
            want = int(hdrs.get(b"content-length", b"0"))
            take = min(want, len(pending))
            pending = pending[take:]
            left = want - take
            while left > 0:
                n = c.recv_into(buf[: min(left, MiB)])
                if n == 0:
                    return
                left -= n
            body = str(want).encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                      % (len(body), body))
            if hdrs.get(b"connection", b"").lower() == b"close":
                return


class Sink(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


def sink_main(port):
    with Sink(("127.0.0.1", port), SinkHandler) as srv:
        srv.serve_forever()


# ---------------------------------------------------------------- /proc

def cpu_seconds(pids):
    """utime+stime of the given processes and their children (sshd's per-session children)."""
    table = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d, "rb") as f:
                    rest = f.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            table[int(d)] = (int(rest[1]), int(rest[11]) + int(rest[12]))
    seen, todo = set(), [p for p in pids if p in table]
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo.extend(q for q, (pp, _) in table.items() if pp == p)
    return sum(table[p][1] for p in seen) / CLK


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def host_busy():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]
    return sum(v) - v[3] - v[4], sum(v)


# ---------------------------------------------------------------- load tools

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


WRK_THREADS = 2


def wrk(target, dur, conns):
    url = "http://%s:%d/small" % (loopback(target["host"]), target["port"])
    argv = ["wrk", "-t%d" % min(WRK_THREADS, conns), "-c%d" % conns, "-d%ds" % dur, "--latency",
            "-H", "Host: " + target["hosthdr"], url]
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=dur + 60).stdout.decode(errors="replace")

    def latency(pct):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % pct, out, re.M)
        return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")

    m = re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M)
    if not m:
        raise RuntimeError("wrk gave no rate:\n" + out)
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(non2xx.group(1)) if non2xx else 0
    return {"rps": float(m.group(1)), "p50": latency(50), "p99": latency(99), "errors": errors}


def curl_transfer(target, path, upload, nbytes, limit):
    url = "http://%s:%d%s" % (loopback(target["host"]), target["port"], path)
    argv = ["curl", "-sS", "--max-time", str(limit), "-H", "Host: " + target["hosthdr"],
            "-w", "\n%{size_download} %{size_upload} %{time_total}\n"]
    if upload:
        argv += ["-X", "POST", "-T", upload, "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
                 "-o", "-"]
    else:
        argv += ["-o", "/dev/null"]
    r = subprocess.run(argv + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit + 30)
    lines = r.stdout.decode(errors="replace").strip().split("\n")
    if r.returncode != 0:
        raise RuntimeError("curl %s: %s" % (url, r.stderr.decode(errors="replace").strip()))
    down, up, secs = lines[-1].split()
    moved = float(up) if upload else float(down)
    if moved != nbytes or (upload and lines[0].strip() != str(nbytes)):
        raise RuntimeError("curl %s moved %s of %d bytes (answer %r)" % (url, moved, nbytes, lines[0][:80]))
    return nbytes / MiB / float(secs)


def hold_connections(target, n, limit):
    """Opens n keep-alive connections, sends one request on each, waits for every answer
    (bounded by limit seconds) and returns the open sockets and how many were answered."""
    deadline = time.monotonic() + limit
    req = ("GET /small HTTP/1.1\r\nHost: %s\r\n\r\n" % target["hosthdr"]).encode()
    socks = []
    for _ in range(n):
        s = socket.create_connection((loopback(target["host"]), target["port"]), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    sel = selectors.DefaultSelector()
    got = {}
    for s in socks:
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        got[s] = b""
    done = answered = 0
    while done < n and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            got[s] += chunk
            head, sep, body = got[s].partition(b"\r\n\r\n")
            m = re.search(rb"content-length:\s*(\d+)", head, re.I)
            if not chunk or (sep and m and len(body) >= int(m.group(1))):
                sel.unregister(s)
                done += 1
                answered += 1 if chunk and head.startswith(b"HTTP/1.1 200") else 0
    sel.close()
    return socks, answered


def api_latency(web, target, dur):
    """Median milliseconds of GET /api and of GET /api/requests/http?limit=100 on one keep-alive
    connection, taken in turns while wrk loads the target for dur seconds."""
    host, port = web.rsplit(":", 1)
    load = threading.Thread(target=wrk, args=(target, dur, 50), daemon=True)
    load.start()
    time.sleep(0.5)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    times = {"root": [], "requests100": []}
    paths = {"root": "/api", "requests100": "/api/requests/http?limit=100"}
    deadline = time.monotonic() + max(1.0, dur - 1.0)
    n = 0
    while time.monotonic() < deadline and n < 2000:
        for name, path in paths.items():
            t0 = time.perf_counter()
            conn.request("GET", path)
            r = conn.getresponse()
            body = r.read()
            times[name].append((time.perf_counter() - t0) * 1e3)
            if r.status != 200:
                raise RuntimeError("GET %s: %d %r" % (path, r.status, body[:200]))
        n += 1
    conn.close()
    load.join(dur + 90)
    note("api: %d rounds" % n)
    return {name: median(v) for name, v in times.items()}


# ---------------------------------------------------------------- profile

def record_profile(pid, out, dur):
    """perf record of the agent for the middle of a wrk run of dur seconds (the first half second
    left out). Without call chains: DWARF unwinding (a release build has no frame pointers) costs
    the agent enough to change what it measures, and bench/e2e/cpu_split.py sorts samples by the
    symbol they fall in."""
    return subprocess.Popen(
        ["perf", "record", "-q", "-F", "1999", "-p", str(pid), "-o", out, "-D", "500", "--",
         "sleep", "%.1f" % max(1.0, dur - 0.5)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def finish_profile(proc, out):
    try:
        rc = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    note("profile of the agent %s: %s" % ("written to" if rc == 0 else "failed, see", out))


# ---------------------------------------------------------------- measurement

class Figures:
    def __init__(self):
        self.lines = []

    def put(self, name, value, unit, fmt="%.1f"):
        line = ("%s " + fmt + " %s") % (name, value, unit)
        self.lines.append(line)
        print(line, flush=True)


def median(xs):
    xs = [x for x in xs if not math.isnan(x)]
    return statistics.median(xs) if xs else float("nan")


def measure(spec):
    dur, reps, conns, big = spec["dur"], spec["reps"], spec["conns"], spec["big_bytes"]
    t = spec["targets"]
    agent, ssh = spec["agent_pid"], spec["ssh_pid"]
    global WRK_THREADS
    WRK_THREADS = spec.get("wrk_threads", WRK_THREADS)
    fig = Figures()
    fig.put("agent.cpus", spec.get("agent_cpus", os.cpu_count()), "cores", "%d")
    rss, idle_rss, per_conn = {}, {}, {}

    # Memory first, on fresh processes: what 1,000 open public connections cost the agent,
    # and the same for the ssh client.
    for label, target, pid in (("agent", t["tunnel"], agent), ("ssh", t["ssh"], ssh)):
        idle = rss_mib(pid)
        socks, answered = hold_connections(target, conns, 60)
        time.sleep(1.0)
        rss[label] = rss_mib(pid)
        for s in socks:
            s.close()
        fig.put("%s.rss_idle" % label, idle, "MiB")
        fig.put("%s.rss_conns" % label, rss[label], "MiB")
        idle_rss[label] = idle
        per_conn[label] = (rss[label] - idle) * 1024 / conns
        fig.put("%s.rss_per_conn" % label, per_conn[label], "KiB")
        fig.put("%s.conns_answered" % label, answered, "of %d" % conns, "%d")
        time.sleep(1.0)

    # Requests per second, interleaved repetitions after a short warm-up of every target.
    order = ["direct", "tunnel", "tunnel_noinspect", "ssh"]
    for name in order:
        wrk(t[name], 1, 50)
    runs = {name: [] for name in order}
    cpu_pids = {"tunnel": [agent], "tunnel_noinspect": [agent], "ssh": [ssh]}
    server_pids = {"tunnel": [spec["tavrod_pid"]], "tunnel_noinspect": [spec["tavrod_pid"]],
                   "ssh": [spec["sshd_pid"]]}
    for rep in range(reps):
        for name in order:
            a0 = cpu_seconds(cpu_pids.get(name, []))
            s0 = cpu_seconds(server_pids.get(name, []))
            h0 = host_busy()
            w0 = time.monotonic()
            perf = None
            if rep == 0 and name == "tunnel" and spec.get("perf_out"):
                perf = record_profile(agent, spec["perf_out"], dur)
            r = wrk(t[name], dur, 50)
            wall = time.monotonic() - w0
            if perf:
                finish_profile(perf, spec["perf_out"])
            h1 = host_busy()
            r["agent_cpu"] = (cpu_seconds(cpu_pids.get(name, [])) - a0) / wall
            r["server_cpu"] = (cpu_seconds(server_pids.get(name, [])) - s0) / wall
            r["host"] = (h1[0] - h0[0]) / max(1, h1[1] - h0[1]) * os.cpu_count()
            note("rep %d %s: %.0f req/s p50 %.3f ms p99 %.3f ms errors %d agent %.2f server %.2f host %.2f"
                 % (rep + 1, name, r["rps"], r["p50"], r["p99"], r["errors"], r["agent_cpu"],
                    r["server_cpu"], r["host"]))
            runs[name].append(r)
    rps = {}
    for name in order:
        rs = runs[name]
        rps[name] = median([r["rps"] for r in rs])
        fig.put("%s.rps" % name, rps[name], "req/s", "%.0f")
        fig.put("%s.p50" % name, median([r["p50"] for r in rs]), "ms", "%.3f")
        fig.put("%s.p99" % name, median([r["p99"] for r in rs]), "ms", "%.3f")
        fig.put("%s.errors" % name, sum(r["errors"] for r in rs), "count", "%d")
        if name != "direct":
            cpu = median([r["agent_cpu"] for r in rs])
            fig.put("%s.agent_cpu" % name, cpu, "cores", "%.2f")
            fig.put("%s.agent_cpu_per_req" % name, cpu / rps[name] * 1e6, "us", "%.1f")
            fig.put("%s.server_cpu" % name, median([r["server_cpu"] for r in rs]), "cores", "%.2f")
        fig.put("%s.host_busy" % name, median([r["host"] for r in rs]), "cores", "%.2f")

    # The local API under tunnel load, with the store full from the runs above: the newest 100
    # entries against the smallest answer the API has, interleaved.
    api = api_latency(spec["web"], t["tunnel"], dur)
    for name, ms in api.items():
        fig.put("api.%s" % name, ms, "ms", "%.3f")

    # One-stream transfers of the big file, interleaved.
    # The agent's CPU time over the bytes it forwarded in those transfers, both directions together.
    tput = {(name, d): [] for name in order for d in ("download", "upload")}
    xfer_cpu = {name: [] for name in order}
    xfer_server_cpu = {name: [] for name in order}
    for rep in range(spec["xfers"]):
        for name in order:
            a0 = cpu_seconds(cpu_pids.get(name, []))
            s0 = cpu_seconds(server_pids.get(name, []))
            down = curl_transfer(t[name], "/big", None, big, 120)
            up_target = t[name + "_sink"]
            up = curl_transfer(up_target, "/sink", spec["upload_file"], big, 120)
            xfer_cpu[name].append((cpu_seconds(cpu_pids.get(name, [])) - a0) / (2 * big / (1 << 30)))
            xfer_server_cpu[name].append((cpu_seconds(server_pids.get(name, [])) - s0) / (2 * big / (1 << 30)))
            note("rep %d %s: download %.0f MiB/s upload %.0f MiB/s" % (rep + 1, name, down, up))
            tput[(name, "download")].append(down)
            tput[(name, "upload")].append(up)
    for (name, d), vals in tput.items():
        fig.put("%s.%s" % (name, d), median(vals), "MiB/s", "%.0f")
    for name in order:
        if name != "direct":
            fig.put("%s.agent_cpu_per_gib" % name, median(xfer_cpu[name]), "s", "%.2f")
            fig.put("%s.server_cpu_per_gib" % name, median(xfer_server_cpu[name]), "s", "%.2f")
    # What the agent keeps after all that traffic (the inspection store's entries among it), once
    # the memory of the connections that have ended has gone back (a second after the last one).
    time.sleep(2.0)
    rss_end = rss_mib(agent)
    budget = spec["inspect_db_size"] / MiB
    fig.put("agent.rss_end", rss_end, "MiB")
    fig.put("agent.store_budget", budget, "MiB")
    fig.put("agent.rss_end_over_budget", rss_end - budget, "MiB")

    def ratio(a, b):
        return a / b if b else float("nan")

    r1 = ratio(rps["tunnel"], rps["ssh"])
    r2 = math.sqrt(ratio(median(tput[("tunnel", "download")]), median(tput[("ssh", "download")]))
                   * ratio(median(tput[("tunnel", "upload")]), median(tput[("ssh", "upload")])))
    r3 = ratio(rps["tunnel"], rps["tunnel_noinspect"])
    r4 = ratio(api["requests100"], api["root"])
    print("rps_vs_ssh=%.2f throughput_vs_ssh=%.2f inspect_cost=%.2f agent_rss_mb=%.1f api_list_vs_root=%.2f"
          " agent_rss_after_mb=%.1f store_budget_mb=%.1f agent_rss_idle_mb=%.1f agent_kb_per_conn=%.1f"
          " ssh_kb_per_conn=%.1f"
          % (r1, r2, r3, rss["agent"], r4, rss_end, budget, idle_rss["agent"], per_conn["agent"],
             per_conn["ssh"]), flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("sink")
    s.add_argument("port", type=int)
    m = sub.add_parser("measure")
    m.add_argument("--spec", required=True)
    a = p.parse_args()
    if a.cmd == "sink":
        sink_main(a.port)
    else:
        with open(a.spec) as f:
            measure(json.load(f))


if __name__ == "__main__":
    main()
