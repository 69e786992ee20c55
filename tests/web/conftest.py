"""Fixtures of the web interface tests: tavrod, a local service and the agent
on loopback, with the agent's local API on a free port. The helpers of the
end-to-end tests are shared."""

import pytest

from helpers.e2e import Agent, LocalService, free_port


@pytest.fixture
def local():
    svc = LocalService()
    yield svc
    svc.stop()


@pytest.fixture
def agent(tavro, tmp_path, server):
    """start(*args, config="", web=True) runs `tavro ARGS` against the
    server; config is added to a file that reaches nothing outside loopback.
    With web, the API gets a free port unless config names a web_addr;
    without, the default address stands."""
    started = []

    def start(*args, config="", web=True):
        path = tmp_path / f"tavro{len(started)}.yml"
        web = f"web_addr: 127.0.0.1:{free_port()}\n" if web and "web_addr" not in config else ""
        path.write_text(
            f"server_addr: {server.addrs['tunnel']}\n"
            f"root_cas: {server.addrs['ca']}\n"
            "update: false\n"
            "json_resolver_url: https://127.0.0.1:9/servers.json\n"
            "dns_resolver_ips: [127.0.0.1]\n" + web + config
        )
        a = Agent(tavro, tmp_path, path, *args, name=f"tavro{len(started)}")
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()
