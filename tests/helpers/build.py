"""Where the built programs are: TAVRO_BUILD_DIR, else the sanitized build."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def build_dir() -> pathlib.Path:
    d = os.environ.get("TAVRO_BUILD_DIR")
    return pathlib.Path(d) if d else ROOT / "build" / "asan"


def program(rel: str) -> str:
    """The path of a built program; the test is skipped when it is not built."""
    p = build_dir() / rel
    if not p.exists():
        pytest.skip(f"{p} is not built")
    return str(p)
