"""The web inspector as a user meets it: a real agent exposing a local
service through a real tavrod, the pages in a real Chromium (driven by
web/browser/inspector.mjs), and the WebSocket's Origin rule over a raw
socket."""
import base64
import gzip
import http.server
import json
import os
import pathlib
import shutil
import socket
import subprocess
import threading

import pytest

from helpers.e2e import Agent, Tavrod, agent_config, curl, wait_until

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
WEB = ROOT / "web"

SCRIPT = b"<script>window.__captured = 1</script>"


class _Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        headers = {}
        if path == "/gzip-json":
            body = gzip.compress(json.dumps({"greeting": "hello", "items": [1, 2, 3]}).encode())
            ctype, headers = "application/json", {"Content-Encoding": "gzip"}
        elif path == "/binary":
            body, ctype = b"\x89PNG\r\n\x1a\n" + bytes(range(256)), "image/png"
        elif path == "/big":
            body, ctype = b"0123456789" * 60000, "text/plain"
        elif path == "/script":
            body, ctype, headers = SCRIPT, "text/html", {"X-Note": SCRIPT.decode()}
        else:
            body, ctype = b"plain answer", "text/plain"
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def site():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Pages)
    srv.daemon_threads = True
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield srv.server_address[1]
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def running(tavro, tavrod, tmp_path, site):
    """tavrod, and `tavro http` exposing the site with its inspector."""
    server = Tavrod(tavrod, tmp_path)
    cfg = agent_config(tmp_path, server)
    web = next(l.split(": ", 1)[1] for l in cfg.read_text().splitlines() if l.startswith("web_addr:"))
    agent = Agent(tavro, tmp_path, cfg, "http", str(site), "-subdomain=insp")
    host = f"insp.localhost:{server.port('http')}"
    hp = server.port("http")

    def up():
        rc, out, _ = curl("--resolve", f"insp.localhost:{hp}:127.0.0.1", f"http://{host}/", timeout=5)
        return rc == 0 and out.startswith(b"HTTP/1.1 200")

    try:
        wait_until(up, 60, "the tunnel to answer")
        # The probe above is captured too; the browser test starts empty.
        curl("-X", "DELETE", f"http://{web}/api/requests/http")
        yield {"web": f"http://{web}", "host": host, "port": hp, "agent": agent}
    finally:
        agent.stop()
        server.stop()


def test_pages_in_chromium(running):
    if not (WEB / "node_modules" / "playwright-core").exists() or not shutil.which("node"):
        pytest.skip("the browser driver is not installed (scripts/install-deps)")
    r = subprocess.run(
        ["node", str(WEB / "browser" / "inspector.mjs"), running["web"], running["host"], str(running["port"])],
        capture_output=True, text=True, timeout=300, cwd=WEB,
    )
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-3000:]


def _upgrade(web, origin):
    host, port = web.split("//")[1].rsplit(":", 1)
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET /_ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
    if origin:
        req += f"Origin: {origin}\r\n"
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall((req + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        if head.startswith(b"HTTP/1.1 400"):
            while len(rest) < len("Failed websocket upgrade"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                rest += chunk
        return head.decode(errors="replace"), rest


def test_websocket_only_for_the_inspector_own_origin(running):
    web = running["web"]
    head, body = _upgrade(web, "http://evil.test")
    assert head.startswith("HTTP/1.1 400"), head
    assert b"Failed websocket upgrade" in body
    for origin in (web, None):
        head, _ = _upgrade(web, origin)
        assert head.startswith("HTTP/1.1 101"), (origin, head)


def test_routes(running):
    web = running["web"]
    hp = running["port"]
    resolve = ["--resolve", f"insp.localhost:{hp}:127.0.0.1"]

    rc, out, _ = curl(f"{web}/")
    assert out.startswith(b"HTTP/1.1 302") and b"\r\nLocation: /inspect/http\r\n" in out, out[:300]

    # Static files: as stored (gzip) to a browser that takes it, plain to one
    # that does not; hashed bundles are cached for good.
    rc, gz, _ = curl("-H", "Accept-Encoding: gzip", f"{web}/static/css/tavro.css")
    head, _, body = gz.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"Content-Encoding: gzip" in head, head
    assert gzip.decompress(body).startswith(b"/*")
    etag = next(l.split(b": ", 1)[1] for l in head.split(b"\r\n") if l.lower().startswith(b"etag:"))
    rc, out, _ = curl("-H", "If-None-Match: " + etag.decode(), f"{web}/static/css/tavro.css")
    assert out.startswith(b"HTTP/1.1 304"), out[:200]
    rc, plain, _ = curl(f"{web}/static/css/tavro.css")
    assert b"Content-Encoding" not in plain.partition(b"\r\n\r\n")[0]
    assert plain.partition(b"\r\n\r\n")[2] == gzip.decompress(body)
    page = curl(f"{web}/inspect/http")[1]
    vendor = page.split(b'src="/static/js/vendor/', 1)[1].split(b'"', 1)[0].decode()
    rc, out, _ = curl(f"{web}/static/js/vendor/{vendor}")
    assert b"max-age=31536000" in out.partition(b"\r\n\r\n")[0], out[:400]
    rc, out, _ = curl(f"{web}/static/nothing.js")
    assert out.startswith(b"HTTP/1.1 404"), out[:200]
    rc, out, _ = curl(f"{web}/static/../../etc/passwd", "--path-as-is")
    assert out.startswith(b"HTTP/1.1 404"), out[:200]
    wait_until(lambda: "error serving static file" in running["agent"].log_text(), 10, "the static file warning")

    # Raw downloads.
    rc, out, _ = curl(f"{web}/inspect/http/unknown/request")
    assert out.startswith(b"HTTP/1.1 404"), out[:200]
    rc, out, _ = curl("-X", "POST", f"{web}/inspect/http/unknown/request")
    assert out.startswith(b"HTTP/1.1 405") and b"Allow: GET" in out, out[:300]
    rc, out, _ = curl("-X", "HEAD", f"{web}/inspect/http/unknown/request")
    assert out.startswith(b"HTTP/1.1 405"), out[:300]

    # 25 round trips: the page embeds the 20 newest, and each can be downloaded.
    for i in range(25):
        rc, _, err = curl(*resolve, f"http://{running['host']}/n{i}")
        assert rc == 0, err
    page = curl(f"{web}/inspect/http")[1]
    assert page.count(b"EntryId") == 20
    assert b"GET /n24" in page and b"GET /n4\\" not in page
    entry = page.split(b'EntryId\\":\\"', 1)[1].split(b"\\", 1)[0].decode()
    rc, out, _ = curl(f"{web}/inspect/http/{entry}/request")
    head, _, body = out.partition(b"\r\n\r\n")
    assert b"application/octet-stream" in head and body.startswith(b"GET /n24 HTTP/1.1\r\n"), out[:400]

    status = curl(f"{web}/status")[1]
    assert status.startswith(b"HTTP/1.1 200")
    assert b"Authtoken" not in status
    assert b"Content-Security-Policy" in status and b"script-src 'self' 'nonce-" in status
