"""The main job end to end: tavrod on loopback, a local HTTP service, and
`tavro http` exposing it; real clients on the public side."""
import concurrent.futures
import hashlib
import re
import socket
import subprocess

from helpers.e2e import Agent, Tavrod, agent_config, body_of, curl, free_port, pattern, wait_until


def public(server, sub):
    """curl arguments reaching SUB's http and https URLs on loopback."""
    hp, sp = server.port("http"), server.port("https")
    return {
        "http": f"http://{sub}.localhost:{hp}",
        "https": f"https://{sub}.localhost:{sp}",
        "args": ["--resolve", f"{sub}.localhost:{hp}:127.0.0.1", "--resolve", f"{sub}.localhost:{sp}:127.0.0.1",
                 "--cacert", server.addrs["ca"]],
    }


def wait_online(agent, url, args):
    def up():
        rc, out, _ = curl(*args, url + "/", timeout=5)
        return rc == 0 and out.startswith(b"HTTP/1.1 200")
    try:
        wait_until(up, 60, "the tunnel to answer")
    except AssertionError:
        raise AssertionError(f"tunnel never answered; agent output {agent.output()!r}\n{agent.log_text()[-4000:]}")


def test_http_and_https_reach_the_local_service(server, local, agent):
    a = agent("http", str(local.port), "-subdomain=web")
    u = public(server, "web")
    wait_online(a, u["http"], u["args"])

    for url in (u["http"], u["https"]):
        rc, out, err = curl(*u["args"], url + "/page")
        assert rc == 0, err
        assert out.startswith(b"HTTP/1.1 200"), out[:200]
        assert body_of(out) == f"hello from the local service path=/page host={url.split('//')[1]}".encode()

    # Several MiB both ways, a chunked response, a chunked upload, and an
    # upload that waits for 100 Continue.
    big = 6 * 1024 * 1024
    rc, out, err = curl(*u["args"], f"{u['https']}/size/{big}")
    assert rc == 0, err
    assert body_of(out) == pattern(big)
    rc, out, _ = curl(*u["args"], f"{u['http']}/chunked")
    assert body_of(out) == b"first second third"
    upload = pattern(5 * 1024 * 1024 + 7)
    want = f"got {len(upload)} bytes sha256={hashlib.sha256(upload).hexdigest()}".encode()
    for extra in ([], ["-H", "Transfer-Encoding: chunked"], ["-H", "Expect: 100-continue"]):
        rc, out, err = post(u, extra, upload)
        assert rc == 0, err
        assert body_of(out) == want, (extra, out[:300])

    # Concurrent clients.
    def fetch(i):
        rc, out, _ = curl(*u["args"], f"{u['http']}/c{i}")
        return body_of(out)
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        bodies = list(pool.map(fetch, range(32)))
    for i, b in enumerate(bodies):
        assert b.startswith(f"hello from the local service path=/c{i} ".encode()), b

    # Pipelined requests on one connection come back in order.
    with socket.create_connection(("127.0.0.1", server.port("http")), timeout=20) as c:
        req = "".join(f"GET /p{i} HTTP/1.1\r\nHost: web.localhost:{server.port('http')}\r\n\r\n" for i in range(3))
        c.sendall(req.encode())
        got = b""
        while got.count(b"hello from the local service") < 3:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    assert [m.decode() for m in re.findall(rb"path=(/p\d)", got)] == ["/p0", "/p1", "/p2"]

    # Captured requests are logged at debug level by the capture parsers.
    assert "got request" in a.log_text()
    assert a.stop() == 0


def post(u, extra, data):
    """curl posting data to the http URL with extra arguments."""
    r = subprocess.run(["curl", "-sS", "-i", "--max-time", "60", *u["args"], *extra, "--data-binary", "@-",
                        f"{u['http']}/up"], input=data, capture_output=True, timeout=90)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def test_local_service_down_gives_one_502_page(server, agent):
    port = free_port()
    a = agent("http", str(port), "-subdomain=down")
    u = public(server, "down")

    def answered():
        rc, out, _ = curl(*u["args"], u["http"] + "/", timeout=5)
        return out.startswith(b"HTTP/1.1 502") and b"Failed to complete tunnel connection" in out
    wait_until(answered, 60, "the 502 page")
    rc, out, _ = curl(*u["args"], u["http"] + "/")
    body = body_of(out)
    assert out.count(b"HTTP/1.1 ") == 1
    assert u["http"].encode() in body
    assert f"localhost:{port}".encode() in body
    assert b"connection refused" in body


def test_reconnect_keeps_the_url_and_starts_nothing_twice(server, local, agent):
    a = agent("http", str(local.port), "-subdomain=again")
    u = public(server, "again")
    wait_online(a, u["http"], u["args"])
    code, body = server.control("GET", "/api/clients")
    [client] = [c for c in body["clients"] if c["online"]]
    assert server.control("POST", f"/api/clients/{client['id']}/drop")[0] == 200

    wait_until(lambda: a.log_text().count("tunnel session started") >= 2, 60, "the second authentication")
    wait_online(a, u["http"], u["args"])
    rc, out, _ = curl(*u["args"], u["https"] + "/after")
    assert body_of(out).startswith(b"hello from the local service path=/after")
    # The http tunnel and its twin were bound once each by the agent itself;
    # after the reconnection the session re-bound them.
    assert a.log_text().count('msg="start tunnel listen"') == 2
    assert a.stop() == 0


def test_tcp_tunnel_forwards_and_closes_when_down(tavrod, tmp_path, echo, tavro):
    port = free_port()
    s = Tavrod(tavrod, tmp_path, "--tcp-ports", f"{port}-{port}")
    a = None
    try:
        a = Agent(tavro, tmp_path, agent_config(tmp_path, s), "tcp", str(echo.port))
        payload = pattern(3 * 1024 * 1024)

        def echoed():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                    c.sendall(payload)
                    c.shutdown(socket.SHUT_WR)
                    got = b""
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            return got == payload
                        got += chunk
            except OSError:
                return False
        wait_until(echoed, 60, "the echo through the tcp tunnel")

        # The local service goes away: a public connection is just closed.
        echo.stop()
        with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
            c.sendall(b"anyone?")
            assert c.recv(100) == b""
        assert a.stop() == 0
    finally:
        if a:
            a.stop()
        s.stop()


def test_first_auth_refusal_ends_the_agent(server, agent):
    assert server.control("POST", "/api/refuse", {"auth": "your account is suspended"})[0] == 200
    a = agent("http", "8080")
    assert a.wait(timeout=60) == 1
    assert "your account is suspended" in a.output()


def test_internal_server_error_is_retried(server, local, agent):
    assert server.control("POST", "/api/refuse", {"auth": "internal server error"})[0] == 200
    a = agent("http", str(local.port), "-subdomain=retry")
    u = public(server, "retry")
    wait_online(a, u["http"], u["args"])
    assert a.p.poll() is None
