"""Each fallback resolver forced in turn: the server's host name lies under
the reserved .test domain, so the system cannot resolve it, and the agent's
attempts move through the fallback resolvers by their failure count until
the one under test answers: DNS-over-HTTPS on the third attempt, the JSON
document on the fourth (default servers only), the configured name servers
on the fifth. The resolvers' HTTPS servers are verified against a root the
test hands to the agent; verification is never switched off. Everything
runs in a network namespace with only loopback, so the system's failing
lookup never leaves the machine."""
import pytest

from helpers.connect import (SERVER_HOST, Dnsmasq, HttpsJsonServer, Microsocks, doh_answer, enter_loopback_network,
                             make_cert, public, reaches_local, system_cannot_resolve, wait_agent_online)
from helpers.e2e import Tavrod, wait_until

CLOSED_DOH = "https://127.0.0.1:9/resolve"
CLOSED_JSON = "https://127.0.0.1:9/servers.json"
# A default server's name, presented in TLS so that the JSON document is
# consulted; tavrod's development certificate covers it with --domain.
DEFAULT_SNI = "tunnel.us.tavro.io"


@pytest.fixture(scope="module", autouse=True)
def loopback_network():
    enter_loopback_network()


@pytest.fixture
def cert(tmp_path):
    return make_cert(tmp_path)


def start(tavrod, tmp_path, domain):
    return Tavrod(tavrod, tmp_path, "--domain", domain)


def base_config(server, resolvers):
    return (f"server_addr: {SERVER_HOST}:{server.port('tunnel')}\nroot_cas: {server.addrs['ca']}\n"
            + resolvers)


def failures(a):
    return a.log_text().count('msg="failed to reconnect session"')


def comes_online_after(server, a, domain, n):
    wait_agent_online(server, a)
    u = public(server, "res", domain)
    wait_until(lambda: reaches_local(u), 60, "the tunnel to answer")
    assert failures(a) == n, a.log_text()[-3000:]
    assert a.stop() == 0


def test_dns_over_https(tavrod, tmp_path, local, run_agent, cert):
    system_cannot_resolve(SERVER_HOST)
    doh = HttpsJsonServer(*cert, doh_answer({(SERVER_HOST, "A"): ["127.0.0.1"]}))
    server = start(tavrod, tmp_path, "tavro.test")
    try:
        a = run_agent(base_config(server, f"json_resolver_url: {CLOSED_JSON}\ndns_resolver_ips: [127.0.0.1]\n"),
                      "http", str(local.port), "-subdomain=res",
                      env={"TAVRO_DOH_URL": doh.url("/resolve"), "TAVRO_RESOLVER_CA": str(cert[0])})
        comes_online_after(server, a, "tavro.test", 2)
        assert sorted(doh.requests) == [f"/resolve?cd=true&name={SERVER_HOST}&type=A",
                                        f"/resolve?cd=true&name={SERVER_HOST}&type=AAAA"]
    finally:
        server.stop()
        doh.stop()


def test_json_document(tavrod, tmp_path, local, run_agent, cert):
    system_cannot_resolve(SERVER_HOST)
    doc = HttpsJsonServer(*cert, lambda path: (200, {SERVER_HOST: ["127.0.0.1"], "other.test": ["192.0.2.1"]}))
    server = start(tavrod, tmp_path, "us.tavro.io")
    try:
        cfg = base_config(server, f"json_resolver_url: {doc.url('/servers.json')}\ndns_resolver_ips: [127.0.0.1]\n")
        a = run_agent(cfg + f"server_sni: {DEFAULT_SNI}\n", "http", str(local.port), "-subdomain=res",
                      env={"TAVRO_DOH_URL": CLOSED_DOH, "TAVRO_RESOLVER_CA": str(cert[0])})
        comes_online_after(server, a, "us.tavro.io", 3)
        assert doc.requests == ["/servers.json"]
    finally:
        server.stop()
        doc.stop()


def test_name_servers(tavrod, tmp_path, local, run_agent):
    system_cannot_resolve(SERVER_HOST)
    # Both kinds of address: the IPv4 one is asked for first and dialed.
    ns = Dnsmasq(tmp_path, [f"{SERVER_HOST},127.0.0.1,::1"])
    server = start(tavrod, tmp_path, "tavro.test")
    try:
        a = run_agent(base_config(server, f"json_resolver_url: {CLOSED_JSON}\ndns_resolver_ips: [{ns.addr}]\n"),
                      "http", str(local.port), "-subdomain=res", env={"TAVRO_DOH_URL": CLOSED_DOH})
        comes_online_after(server, a, "tavro.test", 4)
        log = ns.log_text()
        assert f"query[A] {SERVER_HOST}" in log and f"query[AAAA] {SERVER_HOST}" in log
    finally:
        server.stop()
        ns.stop()


def test_untrusted_resolver_certificate_is_refused(tavrod, tmp_path, local, run_agent, cert):
    system_cannot_resolve(SERVER_HOST)
    doh = HttpsJsonServer(*cert, doh_answer({(SERVER_HOST, "A"): ["127.0.0.1"]}))
    server = start(tavrod, tmp_path, "tavro.test")
    try:
        a = run_agent(base_config(server, f"json_resolver_url: {CLOSED_JSON}\ndns_resolver_ips: [127.0.0.1]\n"),
                      "http", str(local.port), env={"TAVRO_DOH_URL": doh.url("/resolve")})
        wait_until(lambda: "failed to verify certificate" in a.log_text(), 60, "the refused certificate")
        assert doh.requests == []
        assert "client session established" not in a.log_text()
    finally:
        server.stop()
        doh.stop()


def test_socks5_proxy_resolves_the_name_itself(tavrod, tmp_path, local, run_agent, cert):
    system_cannot_resolve(SERVER_HOST)
    doh = HttpsJsonServer(*cert, doh_answer({(SERVER_HOST, "A"): ["127.0.0.1"]}))
    proxy = Microsocks(tmp_path)
    server = start(tavrod, tmp_path, "tavro.test")
    try:
        cfg = base_config(server, f"json_resolver_url: {CLOSED_JSON}\ndns_resolver_ips: [127.0.0.1]\n")
        a = run_agent(cfg + f"socks5_proxy: socks5://127.0.0.1:{proxy.port}\n", "http", str(local.port),
                      env={"TAVRO_DOH_URL": doh.url("/resolve"), "TAVRO_RESOLVER_CA": str(cert[0])})
        # Past every strategy of the cycle: the proxy was asked each time.
        wait_until(lambda: failures(a) >= 6, 60, "six failed attempts")
        assert doh.requests == []
        assert "client session established" not in a.log_text()
    finally:
        server.stop()
        proxy.stop()
        doh.stop()
