"""Fixtures for the black-box tests of tavrod. tavrod starts through the
launcher of the end-to-end tests."""
import subprocess

import pytest

from helpers.build import program
from helpers.e2e import Proc, Tavrod


@pytest.fixture
def tavrod_server(tavrod, tmp_path):
    """start(*flags) starts a tavrod on free loopback ports; all are stopped
    at the end of the test."""
    started = []

    def start(*extra, state_dir=None):
        n = len(started)
        s = Tavrod(tavrod, tmp_path, *extra, control=False, state_dir=state_dir or tmp_path / "state",
                   log_path=tmp_path / f"tavrod{n}.log")
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def probe(tmp_path):
    """start(server, *flags) starts a scripted agent against server."""
    exe = program("src/tavrod/tavrod-probe")
    started = []

    def start(server, *extra):
        p = Proc(
            [exe, "--server", server.addrs["tunnel"], "--ca", server.addrs["ca"], *extra],
            stderr=subprocess.DEVNULL,
        )
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()
