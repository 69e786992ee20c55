"""The Debian packages as an administrator meets them: scripts/build-deb
turns the built programs into the tavro, tavrod and rxrelay packages, dpkg
unpacks them into a throw-away root, and each systemd unit's ExecStart line
is run from that root as systemd would expand it (environment file, %i): the
server comes up and keeps its state in /var/lib/tavrod, the agent started
from a copy of the shipped example configuration serves its tunnel through
it, and the gateway without its SPI device names the device and fails."""
import os
import pathlib
import re
import select
import shlex
import shutil
import signal
import subprocess
import time

import pytest

from helpers.build import ROOT, build_dir
from helpers.e2e import LocalService, curl, free_port, wait_until


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The packages of this build, unpacked by dpkg into a fresh root."""
    for tool in ("dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    for rel in ("src/tavro/tavro", "src/tavrod/tavrod", "radio/rxrelay/rxrelay"):
        if not (build_dir() / rel).exists():
            pytest.skip(f"{build_dir() / rel} is not built")
    tmp = tmp_path_factory.mktemp("deb")
    arch = subprocess.check_output(["dpkg", "--print-architecture"], text=True).strip()
    # Uncompressed: the sanitized programs are large and xz would take a minute.
    out = subprocess.run([str(ROOT / "scripts/build-deb"), arch, str(build_dir()), str(tmp / "out")],
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, DEB_COMPRESSION="none"))
    assert out.returncode == 0, out.stderr
    debs = {pathlib.Path(p).name.split("_")[0]: p for p in out.stdout.split()}
    assert set(debs) == {"tavro", "tavrod", "rxrelay"}

    r = tmp / "root"
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        (r / d).mkdir(parents=True)
    (r / "var/lib/dpkg/status").touch()
    # Unpacking runs no maintainer script (they would need a whole system in
    # the root); the dependencies are this machine's libraries.
    subprocess.run(["dpkg", "--root", str(r), "--force-depends", "--force-not-root", "--unpack",
                    *debs.values()], check=True, capture_output=True, timeout=120)
    return {"root": r, "debs": debs, "tmp": tmp}


def fields(deb):
    text = subprocess.check_output(["dpkg-deb", "-f", deb], text=True)
    return dict(re.findall(r"^(\S+): (.*)$", text, re.M))


def unit(root, name):
    """A unit file's settings: name -> list of values."""
    settings = {}
    for line in (root / "lib/systemd/system" / name).read_text().splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            k, v = line.split("=", 1)
            settings.setdefault(k, []).append(v)
    return settings


def exec_start(root, name, instance="", env_file=None):
    """ExecStart of a unit as argv, expanded the way systemd does it: %i, and
    $VAR (split on white space) from its EnvironmentFile; program and
    absolute paths under /etc and /var moved into the root."""
    u = unit(root, name)
    env = {}
    for f in u.get("EnvironmentFile", []):
        path = root / (env_file or f).lstrip("-/")
        for line in path.read_text().splitlines() if path.exists() else []:
            m = re.match(r"^([A-Z_]+)=(.*)$", line)
            if m:
                env[m[1]] = " ".join(shlex.split(m[2]))
    argv = []
    for word in shlex.split(u["ExecStart"][0].replace("%i", instance)):
        if word.startswith("$"):
            argv += env.get(word[1:], "").split()
        elif word.startswith(("/usr/", "/etc/", "/var/")):
            argv.append(str(root / word.lstrip("/")))
        else:
            argv.append(word)
    return argv


def first_line(proc, timeout):
    """The first line a program prints, or what it printed before it ended or
    time ran out."""
    deadline = time.monotonic() + timeout
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buf += chunk
    return buf.decode(errors="replace").split("\n", 1)[0]


def test_packages_hold_the_programs_units_and_configuration(root):
    r, debs = root["root"], root["debs"]
    arch = subprocess.check_output(["dpkg", "--print-architecture"], text=True).strip()
    for name, deb in debs.items():
        f = fields(deb)
        assert (f["Package"], f["Architecture"]) == (name, arch)
        assert "libc6" in f["Depends"], f["Depends"]
        assert (r / "usr/share/doc" / name / "copyright").exists()
    for path in ("usr/bin/tavro", "usr/bin/tavrod", "usr/bin/rxrelay", "usr/share/man/man1/tavro.1.gz",
                 "lib/systemd/system/tavro@.service", "lib/systemd/system/tavrod.service",
                 "lib/systemd/system/rxrelay.service", "etc/default/tavrod", "etc/default/rxrelay",
                 "etc/logrotate.d/rxrelay", "usr/share/doc/tavro/examples/example.yml"):
        # Files under /etc wait beside their place until the package is set up.
        assert (r / path).exists() or (r / (path + ".dpkg-new")).exists(), path
    assert (r / "etc/tavro").is_dir() and (r / "var/log/rxrelay").is_dir()
    # Edited files under /etc survive upgrades.
    conffiles = (r / "var/lib/dpkg/info/rxrelay.conffiles").read_text().split()
    assert conffiles == ["/etc/default/rxrelay", "/etc/logrotate.d/rxrelay"]

    tavrod = unit(r, "tavrod.service")
    assert tavrod["User"] == ["tavrod"] and tavrod["StateDirectory"] == ["tavrod"]
    for hardening in ("NoNewPrivileges", "ProtectSystem", "PrivateTmp", "ProtectHome"):
        assert hardening in tavrod, hardening
    agent = unit(r, "tavro@.service")
    assert agent["ExecStart"] == ["/usr/bin/tavro start --all --config /etc/tavro/%i.yml"]
    assert agent["User"] == ["tavro"] and "NoNewPrivileges" in agent
    assert re.search(r"^console_ui: false$", (r / "usr/share/doc/tavro/examples/example.yml").read_text(),
                     re.M)


def test_units_commands_run_from_the_installed_files(root):
    r, tmp = root["root"], root["tmp"]
    # The administrator's settings: loopback listeners on free ports.
    ports = {k: free_port() for k in ("tunnel", "http", "https", "tls")}
    assert (r / "etc/default/tavrod.dpkg-new").exists()
    (r / "etc/default/tavrod").write_text(
        "TAVROD_OPTS=\"" + " ".join(f"--{k}-addr 127.0.0.1:{p}" for k, p in ports.items()) + "\"\n")
    server = subprocess.Popen(exec_start(r, "tavrod.service"), stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    local = LocalService()
    agent = None
    try:
        ready = first_line(server, 60)
        assert ready.startswith(f"tavrod ready tunnel=127.0.0.1:{ports['tunnel']} "), ready
        ca = r / "var/lib/tavrod/ca.crt"
        assert f"ca={ca}" in ready and ca.exists()

        example = (r / "usr/share/doc/tavro/examples/example.yml").read_text()
        config = re.sub(r"^server_addr: .*$", f"server_addr: 127.0.0.1:{ports['tunnel']}", example,
                        flags=re.M)
        config = re.sub(r"^(\s+addr:) .*$", rf"\g<1> {local.port}", config, flags=re.M)
        config += (f"root_cas: {ca}\nweb_addr: \"false\"\n"
                   "json_resolver_url: https://127.0.0.1:9/servers.json\ndns_resolver_ips: [127.0.0.1]\n")
        (r / "etc/tavro/pkgtest.yml").write_text(config)
        out = open(tmp / "agent.out", "wb")
        agent = subprocess.Popen(exec_start(r, "tavro@.service", instance="pkgtest"), stdout=out,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 env=dict(os.environ, TAVRO_UPDATE_URL="https://127.0.0.1:9"))

        def served():
            code, body, _ = curl("-H", "Host: pi.localhost", f"http://127.0.0.1:{ports['http']}/pkg",
                                 timeout=5)
            return code == 0 and b" 200 " in body.split(b"\r\n", 1)[0]

        wait_until(served, 60, "the example tunnel to answer")
        log = (tmp / "agent.out").read_text()
        assert "tunnel session started" in log
        assert "\x1b[" not in log  # no console display under a service manager
    finally:
        for p in (agent, server):
            if p and p.poll() is None:
                os.kill(p.pid, signal.SIGINT if p is agent else signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait(timeout=10)
        local.stop()

    # Whichever of its devices the gateway opens first, the error names it.
    gw = subprocess.run(exec_start(r, "rxrelay.service"), capture_output=True, text=True, timeout=60,
                        env=dict(os.environ, ARDUPI_SPI_DEVICE="/nonexistent/spidev0.0",
                                 ARDUPI_GPIO_CHIP="/nonexistent/gpiochip0"))
    assert gw.returncode == 1
    assert re.search(r"^arduPi: cannot open (SPI device|GPIO chip): /nonexistent/(spidev0\.0|gpiochip0): "
                     r"No such file or directory$", gw.stderr, re.M), gw.stderr
