"""The agent's local JSON API, used as a script would use it, against the real
agent and tavrod: tunnels listed, started and stopped, captured requests
listed, fetched, replayed and cleared, and every error answered with its exact
document. The agent, its tunnels and the store are untouched by bad input."""
import base64
import socket
import urllib.request

from helpers.e2e import wait_until
from helpers.web import API, web_addr


def public(server, sub, path="/", data=None, method=None):
    """A request through tavrod's HTTP port to the tunnel of subdomain sub."""
    req = urllib.request.Request(f"http://127.0.0.1:{server.port('http')}{path}", data=data, method=method,
                                 headers={"Host": f"{sub}.localhost"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.read()


def started(agent, local, *extra, config=""):
    a = agent("http", str(local.port), "--subdomain", "app", *extra, config=config)
    api = API(web_addr(a))
    wait_until(lambda: len(api.json("GET", "/api/tunnels")[1]["tunnels"]) == 2, what="both tunnels bound")
    return a, api


def test_tunnels_are_listed_started_and_stopped(agent, server, local):
    a, api = started(agent, local)
    assert api.json("GET", "/api") == (200, {"tunnels_uri": "/api/tunnels", "http_requests_uri": "/api/requests/http"})

    status, doc = api.json("GET", "/api/tunnels")
    assert doc["uri"] == "/api/tunnels"
    by_name = {t["name"]: t for t in doc["tunnels"]}
    t = by_name["command_line (http)"]
    assert list(t) == ["name", "uri", "public_url", "proto", "config", "metrics"]
    assert t["uri"] == "/api/tunnels/command_line+%28http%29"
    assert t["public_url"] == f"http://app.localhost:{server.port('http')}"
    assert t["config"] == {"addr": f"localhost:{local.port}", "inspect": True}
    assert list(t["metrics"]) == ["conns", "http"]
    assert api.json("GET", t["uri"])[1]["name"] == "command_line (http)"

    # Starting through the API, with a name that needs escaping.
    status, doc = api.json("POST", "/api/tunnels",
                           {"name": "web 1", "proto": "http", "addr": str(local.port), "subdomain": "web1",
                            "bind_tls": False})
    assert status == 201, doc
    assert doc["uri"] == "/api/tunnels/web+1" and doc["proto"] == "http"
    assert public(server, "web1")[0] == 200
    assert api.json("GET", "/api/tunnels/web+1")[1]["public_url"] == doc["public_url"]

    # The subdomain is taken: the server refuses the binding.
    status, doc = api.json("POST", "/api/tunnels",
                           {"name": "again", "proto": "http", "addr": "1", "subdomain": "web1", "bind_tls": False})
    assert (status, doc["error_code"], doc["msg"]) == (502, 103, "failed to start tunnel"), doc

    status, _, body = api.call("DELETE", "/api/tunnels/web+1")
    assert (status, body) == (204, b"")
    assert api.json("GET", "/api/tunnels/web+1") == (
        404, {"error_code": 100, "status_code": 404, "msg": "tunnel not found", "details": {"name": "web 1"}})
    assert api.json("DELETE", "/api/tunnels/nope")[1]["error_code"] == 100
    # The list is the session's published state, rebuilt within 50 ms of a change.
    wait_until(lambda: sorted(t["name"] for t in api.json("GET", "/api/tunnels")[1]["tunnels"]) == [
        "command_line", "command_line (http)"], what="the stopped tunnel to leave the list")

    for body, err in [
        ({"proto": "http", "addr": "8080"}, "Tunnel declaration must contain a 'name'"),
        ({"name": "x", "proto": "smtp", "addr": "25"}, "Invalid protocol name 'smtp'"),
    ]:
        status, doc = api.json("POST", "/api/tunnels", body)
        assert (status, doc["error_code"], doc["details"]["err"]) == (400, 102, err), doc
    assert a.p.poll() is None


def test_requests_are_listed_fetched_replayed_and_cleared(agent, server, local):
    a, api = started(agent, local)
    assert public(server, "app", "/first?x=1")[0] == 200
    assert public(server, "app", "/form", data=b"a=1&b=2")[0] == 200
    wait_until(lambda: len(api.requests()) == 2 and all(r["response"]["status"] for r in api.requests()),
               what="two captured round trips")

    reqs = api.requests()
    assert [r["request"]["uri"] for r in reqs] == ["/form", "/first?x=1"]  # newest first
    post = reqs[0]
    assert list(post) == ["uri", "id", "tunnel_name", "remote_addr", "start", "duration", "request", "response"]
    assert post["uri"] == "/api/requests/http/" + post["id"]
    assert post["tunnel_name"] == "command_line (http)" and post["remote_addr"] == "127.0.0.1"
    assert post["request"]["method"] == "POST" and post["request"]["proto"] == "HTTP/1.1"
    assert base64.b64decode(post["request"]["raw"]).endswith(b"\r\n\r\na=1&b=2")
    assert post["response"]["status"] == "200 OK" and post["response"]["status_code"] == 200
    assert post["response"]["headers"]["Content-Type"] == ["text/plain"]
    assert isinstance(post["duration"], int) and post["duration"] > 0
    assert post["start"][:4].isdigit() and (post["start"].endswith("Z") or post["start"][-6] in "+-")

    assert api.json("GET", post["uri"]) == (200, post)
    assert [r["id"] for r in api.requests("?limit=1")] == [post["id"]]
    assert api.requests("?tunnel_name=line+%28ht") and not api.requests("?tunnel_name=abc")
    assert not api.requests("?remote_addr=10.9.9.9")
    status, _, xml = api.call("GET", post["uri"], headers={"Accept": "application/xml"})
    assert status == 200 and xml.startswith(b"<RequestResource><uri>/api/requests/http/")

    # Replays of a GET and of a POST with a body: one new entry each, with
    # the same request bytes and no client address.
    for entry in (reqs[1], post):
        before = len(api.requests())
        status, _, body = api.call("POST", "/api/requests/http", {"id": entry["id"]},
                                   headers={"Content-Type": "application/json; charset=UTF-8"})
        assert (status, body) == (204, b"")
        wait_until(lambda: len(api.requests()) == before + 1, what="the replayed entry")
        new = api.requests()[0]
        assert new["id"] != entry["id"] and new["remote_addr"] == ""
        assert new["request"]["raw"] == entry["request"]["raw"]
        assert new["response"]["status"] == "200 OK"

    assert api.json("POST", "/api/requests/http", {"id": "nope"}) == (
        404, {"error_code": 106, "status_code": 404, "msg": "request entry not found", "details": {"id": "nope"}})
    assert api.json("POST", "/api/requests/http", {"id": post["id"], "tunnel_name": "nope"})[1]["error_code"] == 100
    assert api.json("GET", "/api/requests/http/nope")[1]["error_code"] == 106

    status, _, body = api.call("DELETE", "/api/requests/http")
    assert (status, body) == (204, b"")
    assert api.requests() == []
    assert a.p.poll() is None


def test_replay_of_a_partial_capture_or_to_a_service_that_is_down(agent, server, local):
    # A store of 20,000 bytes keeps at most 2,000 bytes of one message.
    a, api = started(agent, local, config="inspect_db_size: 20000\n")
    assert public(server, "app", "/big", data=b"x" * 5000)[0] == 200
    assert public(server, "app", "/small")[0] == 200
    wait_until(lambda: len(api.requests()) == 2 and all(r["response"]["status"] for r in api.requests()),
               what="two captured round trips")
    small, big = api.requests()
    assert api.json("POST", "/api/requests/http", {"id": big["id"]}) == (
        400, {"error_code": 107, "status_code": 400, "msg": "cannot replay entry with partial request capture",
              "details": {"id": big["id"]}})

    local.stop()
    status, _, _ = api.call("POST", "/api/requests/http", {"id": small["id"]})
    assert status == 204
    wait_until(lambda: len(api.requests()) == 3 and api.requests()[0]["response"]["status_code"] == 502,
               what="the replayed entry with the 502 page as its response")


def test_bad_requests_get_their_error_documents(agent, server, local):
    a, api = started(agent, local)
    cases = [
        (("GET", "/nothing-here"), 404, {"status_code": 404, "msg": "Not Found", "details": {"path": "/nothing-here"}}),
        (("PUT", "/api/tunnels"), 405,
         {"status_code": 405, "msg": "Method Not Allowed", "details": {"method": "PUT", "allowed": "POST, GET"}}),
        (("GET", "/api", None, {"Accept": "image/png"}), 406,
         {"status_code": 406, "msg": "unsupported request Accept header",
          "details": {"accept-header": "image/png", "supported": ["application/json", "text/xml", "application/xml"]}}),
        (("POST", "/api/tunnels", None, {"Content-Type": "application/json; charset=latin1"}, b"{}"), 415,
         {"status_code": 415, "msg": "unsupported request content encoding charset",
          "details": {"charset": "latin1", "available": ["UTF-8"]}}),
        (("POST", "/api/requests/http", None, {"Content-Type": "application/x-www-form-urlencoded"}, b"id=1"), 415,
         {"status_code": 415, "msg": "unsupported request Content-Type",
          "details": {"content-type": "application/x-www-form-urlencoded",
                      "available": ["application/json", "application/xml", "text/xml"]}}),
        (("POST", "/api/requests/http", None, {"Content-Type": "application/json"}, b'{"id":'), 400,
         {"status_code": 400, "msg": "failed to deserialize request parameter", "details": {"err": "incomplete JSON"}}),
        (("POST", "/api/requests/http", None, {"Content-Type": "application/xml"}, b"<p><id>x</p>"), 400, None),
        (("GET", "/api/requests/http?limit=many"), 400, None),
        (("POST", "/api/tunnels", None, {"Content-Type": "application/json"}, b"[" * 70000), 413,
         {"status_code": 413, "msg": "request body too large", "details": {}}),
        (("GET", "/api", None, {"X-Pad": "y" * 20000}), 431,
         {"status_code": 431, "msg": "request head too large", "details": {}}),
    ]
    for args, status, doc in cases:
        got_status, got = api.json(*args)
        assert got_status == status, (args[:2], got)
        if doc is not None:
            assert got == doc, args[:2]
    status, headers, _ = api.call("PUT", "/api/tunnels")
    assert headers["Allow"] == "POST, GET"
    status, headers, xml = api.call("GET", "/api/tunnels/nope", headers={"Accept": "application/xml"})
    assert xml == (b"<APIError><error_code>100</error_code><status_code>404</status_code>"
                   b"<msg>tunnel not found</msg></APIError>")
    assert headers["Content-Type"] == "application/xml"

    # A page of another site reaching the API through a name that resolves
    # to loopback is refused; this machine's own names are served.
    assert api.json("GET", "/api", headers={"Host": "evil.example:4040"}) == (
        403, {"status_code": 403, "msg": "request Host header is not allowed", "details": {"host": "evil.example:4040"}})
    port = api.base.rsplit(":", 1)[1]
    for host in (f"localhost:{port}", f"127.0.0.1:{port}", "127.0.0.2"):
        assert api.json("GET", "/api", headers={"Host": host})[0] == 200, host

    assert a.p.poll() is None
    assert len(api.json("GET", "/api/tunnels")[1]["tunnels"]) == 2


def test_the_default_address_falls_back_to_the_next_ports(agent, local):
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        held.bind(("127.0.0.1", 4040))
        held.listen(1)
    except OSError:
        pass  # taken by something else: taken all the same
    try:
        a = agent("http", str(local.port), web=False)
        addr = web_addr(a)
        host, port = addr.rsplit(":", 1)
        assert host == "127.0.0.1" and 4041 <= int(port) <= 4049, addr
        assert "can't bind default web address, trying alternatives" in a.log_text()
        assert API(addr).json("GET", "/api")[0] == 200
    finally:
        held.close()


def test_a_busy_explicit_address_ends_the_run(agent, local):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    try:
        port = busy.getsockname()[1]
        a = agent("http", str(local.port), config=f"web_addr: 127.0.0.1:{port}\n")
        assert a.wait(30) == 1
        assert f"web failed: listen tcp 127.0.0.1:{port}: bind:" in a.output()
        assert "trying alternatives" not in a.log_text()
    finally:
        busy.close()
