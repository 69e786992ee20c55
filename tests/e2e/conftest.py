"""Fixtures of the end-to-end tests: tavrod, local services and agents, all
on loopback and all stopped at the end of the test."""
import pytest

from helpers.e2e import Agent, EchoService, LocalService, agent_config


@pytest.fixture
def local():
    svc = LocalService()
    yield svc
    svc.stop()


@pytest.fixture
def echo():
    svc = EchoService()
    yield svc
    svc.stop()


@pytest.fixture
def agent(tavro, tmp_path, server):
    """start(*args, extra_config="") runs `tavro ARGS` against the server."""
    started = []

    def start(*args, extra_config="", name=None):
        cfg = agent_config(tmp_path, server, extra_config)
        a = Agent(tavro, tmp_path, cfg, *args, name=name or f"tavro{len(started)}")
        started.append(a)
        return a

    yield start
    for a in started:
        a.stop()
