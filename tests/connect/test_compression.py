"""compress_conn against tavrod: the connection is compressed only when the
server agrees, and either way large bodies cross it intact."""
import pytest

from helpers.connect import LOOPBACK_RESOLVERS_CONFIG, public, reaches_local, wait_agent_online
from helpers.e2e import Tavrod, body_of, curl, pattern, wait_until


@pytest.mark.parametrize("server_compresses", [True, False], ids=["server-agrees", "server-declines"])
def test_compressed_connection(tavrod, tmp_path, local, run_agent, server_compresses):
    server = Tavrod(tavrod, tmp_path, *(["--compress"] if server_compresses else []))
    try:
        cfg = (f"server_addr: {server.addrs['tunnel']}\nroot_cas: {server.addrs['ca']}\ncompress_conn: true\n"
               + LOOPBACK_RESOLVERS_CONFIG)
        a = run_agent(cfg, "http", str(local.port), "-subdomain=gz")
        client = wait_agent_online(server, a)
        assert client["compressed"] == server_compresses
        u = public(server, "gz")
        wait_until(lambda: reaches_local(u), 60, "the tunnel to answer")
        big = 3 * 1024 * 1024 + 5
        rc, out, err = curl(*u["args"], f"{u['https']}/size/{big}")
        assert rc == 0, err
        assert body_of(out) == pattern(big)
        log = a.log_text()
        assert "requesting compressed connection, you may be vulnerable to TLS CRIME attack" in log
        negotiated = 'msg="negotiated compressed connection" obj=dialer proto=1/gzip' in log
        assert negotiated == server_compresses, log[-2000:]
        assert a.stop() == 0
    finally:
        server.stop()
