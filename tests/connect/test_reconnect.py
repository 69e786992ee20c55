"""The agent keeps its identity across lost connections to tavrod: after a
dropped connection and after a silent heartbeat it comes back with the same
client id (tavrod hands an id back only with its cookie), re-binds the same
tunnel ids, and the same URLs reach the local service again."""
import secrets

import pytest

from helpers.connect import (FAST_HEARTBEAT, LOOPBACK_RESOLVERS_CONFIG, online_clients, public, reaches_local,
                             tunnels, wait_agent_online)
from helpers.e2e import Tavrod, wait_until


@pytest.fixture
def token():
    return "tok_" + secrets.token_hex(12)


@pytest.fixture
def server(tavrod, tmp_path, token):
    s = Tavrod(tavrod, tmp_path, "--authtoken", token)
    yield s
    s.stop()


def came_back(server, client_id, old_addr):
    """The agent is online again over a new connection, under the same id."""
    clients = online_clients(server)
    return any(c["id"] == client_id and c["addr"] != old_addr and not c["silenced"] for c in clients)


def test_same_identity_after_a_drop_and_after_a_silent_heartbeat(server, local, run_agent, token):
    cfg = (f"server_addr: {server.addrs['tunnel']}\nroot_cas: {server.addrs['ca']}\n"
           f"authtoken: {token}\n" + LOOPBACK_RESOLVERS_CONFIG)
    a = run_agent(cfg, "http", str(local.port), "-subdomain=stay", env=FAST_HEARTBEAT)
    client = wait_agent_online(server, a)
    u = public(server, "stay")
    wait_until(lambda: reaches_local(u), 60, "the tunnel to answer")
    before = sorted((t["id"], t["proto"], t["url"]) for t in tunnels(server))
    assert sorted(p for _, p, _ in before) == ["http", "https"], before

    def same_tunnels_online():
        now = tunnels(server)
        return (sorted((t["id"], t["proto"], t["url"]) for t in now) == before
                and all(t["online"] for t in now))

    # Dropped by the server: a new connection, same client, same tunnels.
    assert server.control("POST", f"/api/clients/{client['id']}/drop")[0] == 200
    wait_until(lambda: came_back(server, client["id"], client["addr"]), 60, "the reconnection after the drop")
    wait_until(same_tunnels_online, 30, "the tunnels re-bound under their ids")
    wait_until(lambda: reaches_local(u, "/after-drop"), 30, "the URLs to answer after the drop")
    _, body = server.control("GET", "/api/clients")
    assert [c["id"] for c in body["clients"]] == [client["id"]]

    # The server stops echoing heartbeats: the agent gives up on the
    # connection by itself after its tolerance and comes back.
    [client] = online_clients(server)
    assert server.control("POST", f"/api/clients/{client['id']}/silence", {"silent": True})[0] == 200
    wait_until(lambda: "heartbeat timeout, terminating session" in a.log_text(), 60, "the heartbeat timeout")
    wait_until(lambda: came_back(server, client["id"], client["addr"]), 60, "the reconnection after the timeout")
    wait_until(same_tunnels_online, 30, "the tunnels re-bound under their ids")
    wait_until(lambda: reaches_local(u, "/after-silence"), 30, "the URLs to answer after the timeout")
    _, body = server.control("GET", "/api/clients")
    assert [c["id"] for c in body["clients"]] == [client["id"]]

    log = a.log_text()
    # Each tunnel was bound once by the agent and re-bound by the session.
    assert log.count('msg="start tunnel listen"') == 2
    assert log.count("client session established") >= 3
    # The account token travels in every Auth and re-bind, never into the log.
    assert "encode request" in log
    assert token not in log
    assert a.stop() == 0
