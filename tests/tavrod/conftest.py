"""Fixtures for the black-box tests of tavrod."""
import subprocess

import pytest

from helpers.tavrod import Proc, Server, binary


@pytest.fixture
def tavrod_server(tavrod, tmp_path):
    """start(*flags) starts a tavrod on free loopback ports; all are stopped
    at the end of the test."""
    started = []

    def start(*extra, state_dir=None):
        n = len(started)
        s = Server(tavrod, state_dir or tmp_path / "state", tmp_path / f"tavrod{n}.log", extra)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def probe(tmp_path):
    """start(server, *flags) starts a scripted agent against server."""
    exe = binary("src/tavrod/tavrod-probe")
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
