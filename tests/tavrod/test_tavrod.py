"""tavrod as a program: flags, start-up, its own public answers, tunnels of
every kind served to a scripted agent (tavrod-probe), the control endpoint,
and shutdown."""
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import time

import pytest

from helpers.tavrod import curl

FLAGS = [
    "--tunnel-addr", "--http-addr", "--https-addr", "--tls-addr", "--control-addr",
    "--domain", "--tcp-host", "--tcp-ports", "--tls-crt", "--tls-key", "--state-dir",
    "--authtoken", "--authtokens-file", "--compress", "--heartbeat-interval",
    "--heartbeat-tolerance", "--reserve", "--max-tunnels", "--max-streams",
    "--log", "--log-level", "--log-format", "--reserved-names", "--max-agents",
    "--max-agents-per-ip", "--max-unauthenticated", "--max-agent-streams",
    "--max-agent-streams-before-auth", "--max-request-size", "--max-public-conns",
    "--max-public-conns-per-ip", "--max-streams-per-ip", "--idle-timeout", "--drain-timeout",
    "--control-token-file",
]


def test_help_documents_every_flag(tavrod):
    r = subprocess.run([tavrod, "--help"], capture_output=True, timeout=30)
    assert r.returncode == 0
    text = r.stdout.decode()
    assert text.startswith("Usage: tavrod [flags]")
    for flag in FLAGS:
        assert flag in text, flag


@pytest.mark.parametrize(
    "args, message",
    [
        (["--bogus"], "flag provided but not defined: --bogus"),
        (["--control-addr", "0.0.0.0:1"], "the control endpoint listens on loopback only"),
        (["--log-level", "loud"], "Invalid log level"),
    ],
)
def test_bad_flags_exit_2(tavrod, args, message):
    r = subprocess.run([tavrod, *args], capture_output=True, timeout=30)
    assert r.returncode == 2
    assert message in r.stderr.decode()


def test_ready_line_and_development_authority(tavrod_server, tmp_path):
    s = tavrod_server("--control-addr", "127.0.0.1:0")
    for name in ("tunnel", "http", "https", "tls", "control"):
        assert re.fullmatch(r"127\.0\.0\.1:\d+", s.addrs[name]), name
        assert s.port(name) != 0
    ca = s.addrs["ca"]
    assert ca == str(tmp_path / "state" / "ca.crt")
    key = tmp_path / "state" / "ca.key"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    before = open(ca).read()
    s.stop()

    # A second start keeps the authority the agents already trust; listeners
    # can be switched off.
    again = tavrod_server("--tls-addr", "false", "--https-addr", "false")
    assert again.addrs["ca"] == ca and open(ca).read() == before
    assert again.addrs["tls"] == "-" and again.addrs["https"] == "-"
    assert again.addrs["control"] is None


def test_unknown_host_gets_404_naming_it(tavrod_server):
    s = tavrod_server()
    port = s.port("http")
    rc, out, _ = curl("--resolve", f"nobody.localhost:{port}:127.0.0.1", f"http://nobody.localhost:{port}/x")
    assert rc == 0
    assert out.startswith("HTTP/1.1 404 Not Found")
    assert "Tunnel nobody.localhost not found" in out

    # HTTPS too, over a certificate that verifies against the development CA.
    hport = s.port("https")
    rc, out, err = curl(
        "--cacert", s.addrs["ca"],
        "--resolve", f"nobody.localhost:{hport}:127.0.0.1",
        f"https://nobody.localhost:{hport}/",
    )
    assert rc == 0, err
    assert out.startswith("HTTP/1.1 404")


def test_http_tunnel_with_basic_auth(tavrod_server, probe):
    s = tavrod_server()
    p = probe(s, "--bind", "http", "--subdomain", "web", "--auth", "alice:s3cret")
    m = p.expect(r"^probe bound id=(\S+) url=(\S+) token=\S+$")
    tunnel_id, url = m.group(1), m.group(2)
    port = s.port("http")
    assert url == f"http://web.localhost:{port}"
    resolve = ["--resolve", f"web.localhost:{port}:127.0.0.1"]

    rc, out, _ = curl(*resolve, url + "/")
    assert out.startswith("HTTP/1.1 401 Unauthorized")
    assert 'WWW-Authenticate: Basic realm="tavrod"' in out
    rc, out, _ = curl(*resolve, "-u", "alice:wrong", url + "/")
    assert out.startswith("HTTP/1.1 401")

    rc, out, _ = curl(*resolve, "-u", "alice:s3cret", url + "/")
    assert out.startswith("HTTP/1.1 200 OK"), out
    # The agent learnt the tunnel from the proxy header, and the client's address.
    assert re.search(rf"tunnel={tunnel_id} client=127\.0\.0\.1:\d+", out), out


def test_https_tunnel_verifies_with_development_ca(tavrod_server, probe):
    s = tavrod_server()
    p = probe(s, "--bind", "https", "--subdomain", "secure")
    url = p.expect(r"^probe bound id=\S+ url=(\S+)").group(1)
    port = s.port("https")
    assert url == f"https://secure.localhost:{port}"
    rc, out, err = curl("--cacert", s.addrs["ca"], "--resolve", f"secure.localhost:{port}:127.0.0.1", url)
    assert rc == 0, err
    assert out.startswith("HTTP/1.1 200 OK")


def test_tcp_tunnel_echoes_with_half_close(tavrod_server, probe):
    s = tavrod_server("--tcp-ports", "23000-23099")
    p = probe(s, "--bind", "tcp", "--mode", "echo")
    url = p.expect(r"^probe bound id=\S+ url=(\S+)").group(1)
    m = re.fullmatch(r"tcp://localhost:(\d+)", url)
    assert m and 23000 <= int(m.group(1)) <= 23099
    with socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=10) as c:
        payload = os.urandom(300_000)
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    assert got == payload


def client_hello(name):
    """The first bytes a TLS client sends for name."""
    ctx = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=name)
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()


def test_tls_tunnel_routed_by_sni(tavrod_server, probe):
    s = tavrod_server()
    p = probe(s, "--bind", "tls", "--subdomain", "vault", "--mode", "echo")
    url = p.expect(r"^probe bound id=\S+ url=(\S+)").group(1)
    assert url == f"tls://vault.localhost:{s.port('tls')}"

    # The agent receives the ClientHello itself: nothing was terminated.
    hello = client_hello("vault.localhost")
    with socket.create_connection(("127.0.0.1", s.port("tls")), timeout=10) as c:
        c.sendall(hello)
        got = b""
        while len(got) < len(hello):
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    assert got == hello

    with socket.create_connection(("127.0.0.1", s.port("tls")), timeout=10) as c:
        c.sendall(client_hello("other.localhost"))
        assert c.recv(100) == bytes([21, 3, 1, 0, 2, 2, 112])  # unrecognized_name


def test_authtokens_and_compression(tavrod_server, probe, tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("# token account\ngood Alice\n")
    s = tavrod_server("--authtokens-file", str(tokens), "--compress")
    bad = probe(s, "--authtoken", "nope")
    bad.expect(r"^probe auth refused err=authentication failed: unknown authtoken$")
    good = probe(s, "--authtoken", "good", "--gzip", "--subdomain", "zipped")
    good.expect(r"^probe auth client_id=\w+ account=Alice alpn=1/gzip$")
    url = good.expect(r"^probe bound id=\S+ url=(\S+)").group(1)
    port = s.port("http")
    rc, out, _ = curl("--resolve", f"zipped.localhost:{port}:127.0.0.1", url)
    assert out.startswith("HTTP/1.1 200 OK")


def test_sighup_reads_the_authtokens_again(tavrod_server, probe, tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("old\n")
    s = tavrod_server("--authtokens-file", str(tokens))
    probe(s, "--authtoken", "new").expect(r"^probe auth refused err=authentication failed: unknown authtoken$")
    tokens.write_text("new Bob\n")
    s.signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while "authtokens read again" not in s.log_path.read_text():
        assert time.monotonic() < deadline, "tavrod did not read the authtokens again"
        time.sleep(0.05)
    probe(s, "--authtoken", "new").expect(r"^probe auth client_id=\w+ account=Bob alpn=1$")
    probe(s, "--authtoken", "old").expect(r"^probe auth refused err=authentication failed: unknown authtoken$")


def test_control_drop_then_rebind_keeps_url(tavrod_server, probe):
    s = tavrod_server("--control-addr", "127.0.0.1:0")
    p = probe(s, "--subdomain", "stay", "--reconnect")
    client_id = p.expect(r"^probe auth client_id=(\w+)").group(1)
    first = p.expect(r"^probe bound (id=\S+ url=\S+)").group(1)

    code, body = s.control("GET", "/api/clients")
    assert code == 200
    [client] = body["clients"]
    assert client["id"] == client_id and client["online"] is True
    assert len(client["tunnels"]) == 1
    code, body = s.control("GET", "/api/tunnels")
    [tunnel] = body["tunnels"]
    assert first == f"id={tunnel['id']} url={tunnel['url']}"

    code, body = s.control("POST", f"/api/clients/{client_id}/drop")
    assert (code, body) == (200, {"ok": True})
    p.expect(r"^probe session ended")
    # The agent comes back with its client id and gets its tunnel and URL back.
    assert p.expect(r"^probe auth client_id=(\w+)").group(1) == client_id
    assert p.expect(r"^probe bound (id=\S+ url=\S+)").group(1) == first
    port = s.port("http")
    rc, out, _ = curl("--resolve", f"stay.localhost:{port}:127.0.0.1", f"http://stay.localhost:{port}/")
    assert out.startswith("HTTP/1.1 200 OK")

    code, body = s.control("POST", "/api/clients/nobody/drop")
    assert code == 404 and "error" in body
    code, body = s.control("GET", "/api/nothing")
    assert code == 404
    # A page that rebound its name to loopback still sends that name.
    rc, out, _ = curl("-H", "Host: evil.example", f"http://{s.addrs['control']}/api/clients")
    assert out.startswith("HTTP/1.1 403")


def test_control_refuses_next_auth_and_bind(tavrod_server, probe):
    s = tavrod_server("--control-addr", "127.0.0.1:0")
    assert s.control("POST", "/api/refuse", {"auth": "maintenance window"}) == (200, {"ok": True})
    probe(s).expect(r"^probe auth refused err=maintenance window$")
    assert s.control("POST", "/api/refuse", {"bind": "no tunnels today"}) == (200, {"ok": True})
    refused = probe(s)
    refused.expect(r"^probe bind refused err=no tunnels today$")
    assert refused.wait() == 1
    # One refusal each: the next agent is served.
    probe(s).expect(r"^probe bound ")

    deadline = time.monotonic() + 10
    while True:
        code, body = s.control("GET", "/api/clients")
        online = [c for c in body["clients"] if c["online"]]
        if len(online) == 1 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(online) == 1
    cid = online[0]["id"]
    assert s.control("POST", f"/api/clients/{cid}/silence", {"silent": True}) == (200, {"ok": True})
    code, body = s.control("GET", "/api/clients")
    assert [c["silenced"] for c in body["clients"] if c["id"] == cid] == [True]


def test_sigterm_sends_goaway_and_exits(tavrod_server, probe):
    s = tavrod_server()
    p = probe(s)
    p.expect(r"^probe bound ")
    s.signal(signal.SIGTERM)
    p.expect(r"^probe session ended .*goaway=server shutting down$")
    assert s.wait(timeout=15) == 0


def test_sigterm_lets_an_open_public_connection_finish(tavrod_server, probe):
    """Draining: after SIGTERM the listeners are closed and the agent is told
    to go away, but a public connection already open still gets its answer."""
    s = tavrod_server("--drain-timeout", "20s")
    url = probe(s, "--bind", "tcp", "--mode", "echo").expect(r"^probe bound id=\S+ url=(\S+)").group(1)
    port = int(url.rsplit(":", 1)[1])
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"before")
    assert c.recv(6) == b"before"
    s.signal(signal.SIGTERM)
    deadline = time.monotonic() + 10
    while "draining" not in s.log_path.read_text():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", s.port("http")), timeout=2).close()
    c.sendall(b"during")
    assert c.recv(6) == b"during"
    c.close()
    assert s.wait(timeout=15) == 0


def test_sigint_with_open_public_connection_exits(tavrod_server, probe):
    s = tavrod_server()
    probe(s, "--bind", "tcp", "--mode", "echo").expect(r"^probe bound ")
    # A public client that connected but never sent a request head.
    idle = socket.create_connection(("127.0.0.1", s.port("http")), timeout=10)
    try:
        start = time.monotonic()
        s.signal(signal.SIGINT)
        assert s.wait(timeout=15) == 0
        assert time.monotonic() - start < 10
    finally:
        idle.close()
