"""Fixtures of the console display tests: tavrod and a local service on
loopback, and the agent in a tmux pane of a private tmux server. The helpers
of the end-to-end tests are shared."""

import pytest

from helpers.console import Pane, StatusService


@pytest.fixture
def local():
    svc = StatusService()
    yield svc
    svc.stop()


@pytest.fixture
def pane(tmp_path):
    """start(argv, width=80, height=24, term="tmux-256color", env={},
    prelude="") runs argv in a fresh pane (prelude: shell lines before it);
    every tmux server started is killed at the end."""
    started = []

    def start(argv, width=80, height=24, term="tmux-256color", env=None, prelude=""):
        p = Pane(tmp_path, f"p{len(started)}", argv, width, height, term, env or {}, prelude)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()
