"""Shared fixtures for the black-box tests: where the built programs are."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_dir() -> pathlib.Path:
    d = os.environ.get("TAVRO_BUILD_DIR")
    if d:
        return pathlib.Path(d)
    return ROOT / "build" / "asan"


def program(rel: str) -> str:
    p = build_dir() / rel
    if not p.exists():
        pytest.skip(f"{p} is not built")
    return str(p)


@pytest.fixture
def tavro():
    return program("src/tavro/tavro")


@pytest.fixture
def tavrod():
    return program("src/tavrod/tavrod")


@pytest.fixture
def rxrelay_sim():
    return program("radio/rxrelay/rxrelay-sim")
