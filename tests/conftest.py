"""Shared fixtures for the black-box tests: the built programs, and a tavrod
on loopback that is stopped at the end of the test."""
import pytest

from helpers.build import program
from helpers.e2e import Tavrod


@pytest.fixture
def tavro():
    return program("src/tavro/tavro")


@pytest.fixture
def tavrod():
    return program("src/tavrod/tavrod")


@pytest.fixture
def rxrelay_sim():
    return program("radio/rxrelay/rxrelay-sim")


@pytest.fixture
def server(tavrod, tmp_path):
    s = Tavrod(tavrod, tmp_path)
    yield s
    s.stop()
