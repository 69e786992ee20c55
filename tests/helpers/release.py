"""A local release service over HTTPS for the update tests: its throw-away
certificate authority and signing keys (pki), and a service that serves one
release document and its file (release)."""
import base64
import http.server
import json
import platform
import ssl
import subprocess
import threading

import pytest


def sh(*args, **kw):
    subprocess.run(args, check=True, capture_output=True, **kw)


@pytest.fixture
def pki(tmp_path):
    d = tmp_path / "pki"
    d.mkdir()
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", str(d / "ca.key"), "-out", str(d / "ca.crt"), "-days", "2", "-subj", "/CN=test release CA")
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", str(d / "srv.key"), "-out", str(d / "srv.csr"), "-subj", "/CN=127.0.0.1")
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    sh("openssl", "x509", "-req", "-in", str(d / "srv.csr"), "-CA", str(d / "ca.crt"), "-CAkey", str(d / "ca.key"),
       "-CAcreateserial", "-out", str(d / "srv.crt"), "-days", "2", "-extfile", str(d / "ext"))
    for k in ("sign", "other"):
        sh("openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", str(d / f"{k}.key"))
    sh("openssl", "ec", "-in", str(d / "sign.key"), "-pubout", "-out", str(d / "sign.pub"))
    return d


class Release:
    """A release service serving one document and one file."""

    def __init__(self, pki):
        self.files = {}
        files = self.files

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki / "srv.crt", pki / "srv.key")
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, version, payload, key):
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(key)], input=payload,
                             capture_output=True, check=True).stdout
        arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
        doc = {"version": version, "url": "/dl/tavro-" + version, "size": len(payload),
               "signature": base64.b64encode(sig).decode()}
        self.files[f"/tavro-agent-v2/stable/linux-{arch}.json"] = json.dumps(doc).encode()
        self.files["/dl/tavro-" + version] = payload

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def release(pki):
    r = Release(pki)
    yield r
    r.close()
