"""Fixtures of the connection tests: the agent's way to the tunnel server
through real proxies and fallback resolvers, all on loopback. The helpers of
the end-to-end tests (tavrod, agent, local service) are shared."""

import pytest

from helpers.connect import FAST, LOOPBACK_RESOLVERS_ENV
from helpers.e2e import Agent, LocalService, free_port


@pytest.fixture
def local():
    svc = LocalService()
    yield svc
    svc.stop()


@pytest.fixture
def run_agent(tavro, tmp_path, monkeypatch):
    """run_agent(config_text, *args, env={}) starts `tavro ARGS` with a
    configuration file holding config_text (plus no updates and a web
    address), the FAST back-off and fallback resolvers on loopback; every
    agent is stopped at the end."""
    started = []

    # A proxy of the machine's own would stand between the agent and tavrod.
    for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"):
        monkeypatch.delenv(k, raising=False)

    def start(config_text, *args, env=None):
        cfg = tmp_path / f"tavro{len(started)}.yml"
        cfg.write_text(config_text + "update: false\n" f"web_addr: 127.0.0.1:{free_port()}\n")
        # The agent's environment only: the test's own clients stay direct.
        with monkeypatch.context() as m:
            for k, v in {**FAST, **LOOPBACK_RESOLVERS_ENV, **(env or {})}.items():
                m.setenv(k, v)
            a = Agent(tavro, tmp_path, cfg, *args, name=f"tavro{len(started)}")
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()
