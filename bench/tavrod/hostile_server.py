#!/usr/bin/env python3
"""The agent against a hostile tunnel server, on loopback and bounded.

A small server of our own speaks just enough of the protocol to authenticate
and bind the agent's TCP tunnel, then opens STREAMS streams that never bring
their proxy header. Prints the agent's RSS and descriptors at the start, at
the peak, after the header deadline has passed, and after the server dropped
the connection and the agent reconnected (this time to a server that behaves).

  bench/tavrod/hostile_server.py [--build build/release] [--streams 100000]

The certificate comes from a development authority that the release tavrod
makes in a temporary state directory; the agent trusts only that authority,
talks only to 127.0.0.1, and checks for no updates.
"""
import argparse
import json
import os
import pathlib
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
SYN, FIN = 0x2, 0x1


def frame(ftype, flags, sid, payload=b""):
    n = len(payload)
    return struct.pack(">BBBBI", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, (ftype << 4) | flags, sid) + payload


class Conn:
    """One agent connection, server role: even stream ids from 2."""

    def __init__(self, tls, hostile, streams):
        self.s = tls
        self.hostile = hostile
        self.streams = streams
        self.lock = threading.Lock()
        self.inbound = {}
        self.types = {}
        self.bound = threading.Event()

    def send(self, b):
        with self.lock:
            self.s.sendall(b)

    def reply(self, sid, doc):
        self.send(frame(1, 0, sid, json.dumps(doc).encode() + b"\n") + frame(1, FIN, sid))

    def on_data(self, sid, flags, payload):
        buf = self.inbound.get(sid, b"") + payload
        if sid not in self.types:
            if len(buf) < 4:
                self.inbound[sid] = buf
                return
            self.types[sid] = struct.unpack(">I", buf[:4])[0]
            buf = buf[4:]
        t = self.types[sid]
        if t == 0xFFFFFFFF:
            if buf:
                self.send(frame(1, 0, sid, buf))
            self.inbound[sid] = b""
            return
        self.inbound[sid] = buf
        if b"\n" not in buf:
            return
        doc = json.loads(buf.split(b"\n", 1)[0])
        self.inbound[sid] = b""
        if t == 0:
            self.reply(sid, {"Version": "2", "ClientId": "c1", "Error": "",
                             "Extra": {"Version": "2", "Cookie": "k", "AccountName": "a", "PlanName": "p"}})
        elif t == 1:
            tid = doc.get("Id") or "t1"
            self.reply(sid, {"ClientId": tid, "URL": "tcp://localhost:1", "Proto": doc["Proto"],
                             "Opts": {"Addr": "localhost:1"}, "Error": "", "Extra": {"Token": "x"}})
            self.bound.set()

    def read_loop(self):
        buf = b""
        try:
            while True:
                chunk = self.s.recv(1 << 16)
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 8:
                    n = (buf[0] << 16) | (buf[1] << 8) | buf[2]
                    if len(buf) < 8 + n:
                        break
                    ftype, flags = buf[3] >> 4, buf[3] & 15
                    sid = struct.unpack(">I", buf[4:8])[0]
                    if ftype == 1:
                        self.on_data(sid, flags, buf[8:8 + n])
                    buf = buf[8 + n:]
        except (OSError, ssl.SSLError, ValueError):
            return

    def flood(self, start_id=2):
        sid = start_id
        batch = []
        for i in range(self.streams):
            # The stream type alone: the proxy header never comes.
            batch.append(frame(1, SYN, sid, struct.pack(">I", 3)))
            sid += 2
            if len(batch) == 1024:
                self.send(b"".join(batch))
                batch = []
        if batch:
            self.send(b"".join(batch))


def rss_fds(pid):
    rss = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) / 1024
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--streams", type=int, default=100000)
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        state = tmp / "state"
        mk = subprocess.Popen([str(build / "src/tavrod/tavrod"), "--tunnel-addr", "127.0.0.1:0", "--http-addr",
                               "false", "--https-addr", "false", "--tls-addr", "false", "--state-dir", str(state),
                               "--log", "false"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        mk.stdout.readline()
        mk.terminate()
        mk.wait(timeout=10)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(state / "server-localhost.crt"), str(state / "server-localhost.key"))
        ctx.set_alpn_protocols(["1"])
        lsock = socket.socket()
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(8)
        port = lsock.getsockname()[1]
        web = socket.socket()
        web.bind(("127.0.0.1", 0))
        web_port = web.getsockname()[1]
        web.close()
        cfg = tmp / "tavro.yml"
        cfg.write_text(f"server_addr: 127.0.0.1:{port}\nroot_cas: {state / 'ca.crt'}\nupdate: false\n"
                       f"web_addr: 127.0.0.1:{web_port}\njson_resolver_url: https://127.0.0.1:9/servers.json\n"
                       "dns_resolver_ips: [127.0.0.1]\nlog: false\n")
        env = dict(os.environ, TAVRO_UPDATE_URL="https://127.0.0.1:9")
        agent = subprocess.Popen([str(build / "src/tavro/tavro"), "tcp", "9", "--config", str(cfg),
                                  "--log", os.environ.get("AGENT_LOG", "false"), "--log-level", "dbug"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, env=env)
        try:
            lsock.settimeout(20)
            raw, _ = lsock.accept()
            raw.settimeout(None)
            first = Conn(ctx.wrap_socket(raw, server_side=True), True, args.streams)
            threading.Thread(target=first.read_loop, daemon=True).start()
            assert first.bound.wait(20), "the agent did not bind"
            print("agent bound:            rss %6.1f MiB  fds %d" % rss_fds(agent.pid), flush=True)
            start = time.monotonic()
            first.flood()
            peak = (0, 0)
            while time.monotonic() - start < 3:
                peak = max(peak, rss_fds(agent.pid))
                time.sleep(0.1)
            print(f"{args.streams} header-less streams: peak rss %6.1f MiB  fds %d" % peak, flush=True)
            time.sleep(12)
            print("after the header deadline: rss %6.1f MiB  fds %d" % rss_fds(agent.pid), flush=True)
            # The same again: memory that was given back to the allocator is
            # used again instead of growing the agent further.
            first.flood(start_id=2 + 2 * args.streams)
            time.sleep(12)
            print("a second flood, deadline passed: rss %6.1f MiB  fds %d" % rss_fds(agent.pid), flush=True)
            first.s.close()
            raw2, _ = lsock.accept()
            raw2.settimeout(None)
            second = Conn(ctx.wrap_socket(raw2, server_side=True), False, 0)
            threading.Thread(target=second.read_loop, daemon=True).start()
            assert second.bound.wait(30), "the agent did not bind again"
            time.sleep(1)
            print("reconnected, bound again: rss %6.1f MiB  fds %d" % rss_fds(agent.pid), flush=True)
        finally:
            agent.terminate()
            try:
                agent.wait(timeout=10)
            except subprocess.TimeoutExpired:
                agent.kill()
            lsock.close()


if __name__ == "__main__":
    sys.exit(main())
