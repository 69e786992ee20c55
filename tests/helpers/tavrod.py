"""Helpers of the black-box tests of tavrod: where the scripted agent
(tavrod-probe) is, and curl. tavrod itself starts through the launcher the
end-to-end tests share (helpers.e2e.Tavrod)."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def build_dir() -> pathlib.Path:
    d = os.environ.get("TAVRO_BUILD_DIR")
    return pathlib.Path(d) if d else ROOT / "build" / "asan"


def binary(rel: str) -> str:
    p = build_dir() / rel
    if not p.exists():
        pytest.skip(f"{p} is not built")
    return str(p)


def curl(*args, timeout=10):
    """curl's output with the response head (-i); never follows redirects."""
    r = subprocess.run(
        ["curl", "-sS", "-i", "--max-time", str(timeout), *args],
        capture_output=True,
        timeout=timeout + 5,
    )
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
