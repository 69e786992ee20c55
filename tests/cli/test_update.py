"""`tavro update` against a local release service over HTTPS: up to date, a
signed newer release applied, and a badly signed one refused with the old
executable left in place."""
import base64
import hashlib
import http.server
import json
import os
import platform
import shutil
import ssl
import subprocess
import threading

import pytest

from helpers.release import pki, release  # noqa: F401 (fixtures)


def update(exe, pki, release):
    env = dict(os.environ, TAVRO_UPDATE_URL=release.url, TAVRO_UPDATE_KEY=str(pki / "sign.pub"),
               TAVRO_UPDATE_CA=str(pki / "ca.crt"))
    p = subprocess.run([exe, "update"], capture_output=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode()


def test_update_command(tavro, tmp_path, pki, release):
    exe = tmp_path / "bin" / "tavro"
    exe.parent.mkdir()
    shutil.copy2(tavro, exe)
    original = hashlib.sha256(exe.read_bytes()).hexdigest()

    release.publish("2.2.8", b"same version", pki / "sign.key")
    assert update(exe, pki, release) == (0, "No update available, this is the latest version.\n")

    newer = b"#!/bin/sh\necho new tavro 2.3.0\n"
    release.publish("2.3.0", newer, pki / "other.key")
    rc, out = update(exe, pki, release)
    assert rc == 1
    assert out.startswith("Update available! Updating to version 2.3.0 . . .\nUpdate failed: ")
    assert hashlib.sha256(exe.read_bytes()).hexdigest() == original
    assert sorted(os.listdir(exe.parent)) == ["tavro"]  # no temporary file left

    release.publish("2.3.0", newer, pki / "sign.key")
    rc, out = update(exe, pki, release)
    assert (rc, out) == (0, "Update available! Updating to version 2.3.0 . . .\nUpdate to version 2.3.0 successful!\n")
    assert os.access(exe, os.X_OK)
    assert subprocess.run([str(exe)], capture_output=True).stdout == b"new tavro 2.3.0\n"


def test_unreachable_service_fails_the_check(tavro, pki, tmp_path):
    env = dict(os.environ, TAVRO_UPDATE_URL="https://127.0.0.1:9", TAVRO_UPDATE_KEY=str(pki / "sign.pub"))
    p = subprocess.run([tavro, "update"], capture_output=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
    assert p.returncode == 1
    assert p.stdout.decode().startswith("Check for update failed: ")
