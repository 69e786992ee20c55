"""The main job through real proxies: the agent reaches tavrod through an HTTP
CONNECT proxy (tinyproxy, with and without Basic authentication) and a SOCKS5
proxy (microsocks with user and password); credentials come from the proxy
URL in the configuration, percent-decoded before use."""
import base64
import urllib.parse

import pytest

from helpers.connect import (LOOPBACK_RESOLVERS_CONFIG, ConnectProxy, Microsocks, Tinyproxy, public, reaches_local,
                             wait_agent_online)
from helpers.e2e import Tavrod, wait_until


@pytest.fixture
def server(tavrod, tmp_path):
    s = Tavrod(tavrod, tmp_path)
    yield s
    s.stop()


def config(server, setting, url):
    return (f"server_addr: {server.addrs['tunnel']}\nroot_cas: {server.addrs['ca']}\n"
            f"{setting}: {url}\n" + LOOPBACK_RESOLVERS_CONFIG)


def serves_through(server, a, sub):
    wait_agent_online(server, a)
    u = public(server, sub)
    wait_until(lambda: reaches_local(u), 60, "the tunnel to answer")


def refused(a, text):
    wait_until(lambda: text in a.log_text(), 60, f"{text!r} in the agent's log")
    assert "client session established" not in a.log_text()


# Percent-encoded forms of names tinyproxy accepts ("-._" and alphanumerics):
# an agent that did not decode them would send the encoded text and be refused.
# The proxy URL comes from the configuration file, or from the environment
# variable http_proxy when the file has none.
@pytest.mark.parametrize("userinfo,user,password,from_env", [
    (None, None, None, False),
    ("agent:s3cret", "agent", "s3cret", False),
    ("ag%2Dent%2E1:s3%2Ecr%2Det", "ag-ent.1", "s3.cr-et", False),
    ("agent:s3cret", "agent", "s3cret", True),
], ids=["no-auth", "basic-auth", "encoded-basic-auth", "basic-auth-from-environment"])
def test_http_connect_proxy(server, local, run_agent, tmp_path, userinfo, user, password, from_env):
    proxy = Tinyproxy(tmp_path, server.port("tunnel"), user, password)
    try:
        cred = f"{userinfo}@" if userinfo else ""
        url = f"http://{cred}127.0.0.1:{proxy.port}"
        if from_env:
            cfg = (f"server_addr: {server.addrs['tunnel']}\nroot_cas: {server.addrs['ca']}\n"
                   + LOOPBACK_RESOLVERS_CONFIG)
            a = run_agent(cfg, "http", str(local.port), "-subdomain=viahttp", env={"http_proxy": url})
        else:
            a = run_agent(config(server, "http_proxy", url), "http", str(local.port), "-subdomain=viahttp")
        serves_through(server, a, "viahttp")
        assert "CONNECT" in proxy.log_text() and f"127.0.0.1:{server.port('tunnel')}" in proxy.log_text()
        log = a.log_text()
        assert 'msg="Dialing through HTTP Proxy"' in log
        if password:
            # The URL is logged with its password masked.
            assert password not in log and "xxxxx" in log
        assert a.stop() == 0
    finally:
        proxy.stop()


def test_http_connect_proxy_refuses_wrong_credentials(server, local, run_agent, tmp_path):
    proxy = Tinyproxy(tmp_path, server.port("tunnel"), "agent", "s3cret")
    try:
        a = run_agent(config(server, "http_proxy", f"http://agent:wrong@127.0.0.1:{proxy.port}"),
                      "http", str(local.port))
        # tinyproxy says 401 Unauthorized where others say 407.
        refused(a, "Non-200 response from proxy server: 401 Unauthorized")
    finally:
        proxy.stop()


def test_http_connect_proxy_with_reserved_characters_in_credentials(server, local, run_agent):
    user, password = "ag@nt%1", "p:ss@w%rd/x"
    proxy = ConnectProxy(user, password)
    try:
        userinfo = urllib.parse.quote(user, safe="") + ":" + urllib.parse.quote(password, safe="")
        a = run_agent(config(server, "http_proxy", f"http://{userinfo}@127.0.0.1:{proxy.port}"),
                      "http", str(local.port), "-subdomain=reserved")
        serves_through(server, a, "reserved")
        assert urllib.parse.quote(password, safe="") not in a.log_text()
        target, auth = proxy.seen[0]
        assert target == f"127.0.0.1:{server.port('tunnel')}"
        assert base64.b64decode(auth.split(" ", 1)[1]).decode() == f"{user}:{password}"
        assert a.stop() == 0
    finally:
        proxy.stop()


@pytest.mark.parametrize("user,password", [
    ("agent", "s3cret"),
    ("ag@nt%1", "p:ss@w%rd/x"),
], ids=["plain", "reserved-characters"])
def test_socks5_proxy(server, local, run_agent, tmp_path, user, password):
    proxy = Microsocks(tmp_path, user, password)
    try:
        userinfo = urllib.parse.quote(user, safe="") + ":" + urllib.parse.quote(password, safe="")
        a = run_agent(config(server, "socks5_proxy", f"socks5://{userinfo}@127.0.0.1:{proxy.port}"),
                      "http", str(local.port), "-subdomain=viasocks")
        serves_through(server, a, "viasocks")
        assert f"connected to 127.0.0.1:{server.port('tunnel')}" in proxy.log_text()
        log = a.log_text()
        assert 'msg="Dialing through SOCKS5 Proxy"' in log
        # The URL is logged with its password masked, in either form.
        assert password not in log and urllib.parse.quote(password, safe="") not in log and "xxxxx" in log
        assert a.stop() == 0
    finally:
        proxy.stop()


def test_socks5_proxy_refuses_wrong_password(server, local, run_agent, tmp_path):
    proxy = Microsocks(tmp_path, "agent", "s3cret")
    try:
        a = run_agent(config(server, "socks5_proxy", f"socks5://agent:wrong@127.0.0.1:{proxy.port}"),
                      "http", str(local.port))
        refused(a, "username/password authentication failed")
    finally:
        proxy.stop()
