"""TLS tunnels terminated in the agent (openssl s_client as the public
client) and WebSockets through HTTP tunnels (python3-websockets on both
ends)."""
import asyncio
import ssl
import subprocess
import threading

import pytest

from helpers.e2e import wait_until

websockets = pytest.importorskip("websockets")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture
def pki(tmp_path):
    """A server certificate for vault.localhost, a client CA and a client
    certificate it signed, as PEM files."""
    d = tmp_path / "pki"
    d.mkdir()
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=vault.localhost", "-addext", "subjectAltName=DNS:vault.localhost",
            "-keyout", "server.key", "-out", "server.crt", cwd=d)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=client ca", "-keyout", "ca.key", "-out", "ca.crt", cwd=d)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=alice",
            "-keyout", "client.key", "-out", "client.csr", cwd=d)
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-out", "client.crt", cwd=d)
    return d


def s_client(server, *extra):
    """A request through the tls tunnel with openssl s_client; its output."""
    r = subprocess.run(
        ["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{server.port('tls')}",
         "-servername", "vault.localhost", *extra],
        input=b"GET /secret HTTP/1.1\r\nHost: vault.localhost\r\nConnection: close\r\n\r\n",
        capture_output=True, timeout=30,
    )
    return r.stdout + r.stderr


def test_tls_terminated_in_the_agent_with_client_certificates(server, local, agent, pki):
    a = agent("tls", str(local.port), "-subdomain=vault", f"-crt={pki / 'server.crt'}",
              f"-key={pki / 'server.key'}", f"-client-cas={pki / 'ca.crt'}")
    with_cert = ["-cert", str(pki / "client.crt"), "-key", str(pki / "client.key"),
                 "-CAfile", str(pki / "server.crt"), "-verify_return_error"]

    def answered():
        return b"hello from the local service path=/secret" in s_client(server, *with_cert)
    wait_until(answered, 60, "the local service through the tls tunnel")
    # The certificate the client saw is the agent's own.
    out = s_client(server, *with_cert)
    assert b"verify error" not in out
    # Without a client certificate the agent refuses the handshake.
    assert b"hello from the local service" not in s_client(server, "-CAfile", str(pki / "server.crt"))
    wait_until(lambda: "client failed TLS handshake" in a.log_text(), 20, "the handshake failure in the log")
    assert a.stop() == 0


class WsEcho:
    """A WebSocket echo service on loopback in a thread of its own; it also
    reports the Host header it was reached with."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def handler(ws, path=None):
            host = ws.request_headers.get("Host")
            async for msg in ws:
                await ws.send(f"{host} {msg}" if isinstance(msg, str) else msg)

        async def main():
            self.server = await websockets.serve(handler, "127.0.0.1", 0, max_size=None)
            self.port = self.server.sockets[0].getsockname()[1]
            self.ready.set()
            await self.server.wait_closed()

        self.loop.run_until_complete(main())

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.t.join(10)


async def ws_roundtrip(uri, port, ssl_ctx=None):
    kw = {"host": "127.0.0.1", "port": port, "max_size": None, "open_timeout": 10}
    if ssl_ctx:
        kw["ssl"] = ssl_ctx
        kw["server_hostname"] = uri.split("/")[2].split(":")[0]
    async with websockets.connect(uri, **kw) as ws:
        await ws.send("ping")
        text = await asyncio.wait_for(ws.recv(), 10)
        blob = bytes(range(256)) * 4096
        await ws.send(blob)
        back = await asyncio.wait_for(ws.recv(), 20)
        return text, back == blob


@pytest.mark.parametrize("host_header", [None, "rewrite"])
def test_websocket_through_http_tunnel(server, agent, host_header):
    svc = WsEcho()
    try:
        args = ["http", str(svc.port), "-subdomain=ws"]
        if host_header:
            args.append(f"-host-header={host_header}")
        a = agent(*args)
        hp, sp = server.port("http"), server.port("https")
        result = {}

        def connected():
            try:
                result["http"] = asyncio.run(ws_roundtrip(f"ws://ws.localhost:{hp}/", hp))
                return True
            except Exception:
                return False
        wait_until(connected, 60, "a WebSocket through the tunnel")
        want_host = f"localhost:{svc.port}" if host_header else f"ws.localhost:{hp}"
        assert result["http"] == (f"{want_host} ping", True)

        ctx = ssl.create_default_context(cafile=server.addrs["ca"])
        text, same = asyncio.run(ws_roundtrip(f"wss://ws.localhost:{sp}/", sp, ctx))
        assert same
        assert text.endswith(" ping")
        assert a.stop() == 0
    finally:
        svc.stop()
