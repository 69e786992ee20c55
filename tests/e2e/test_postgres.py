"""A pg tunnel with TLS terminated in the agent: a real PostgreSQL server,
started by the test in a temporary directory, reached with psql
"sslmode=require" through tavrod."""
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import tempfile

import pytest

from helpers.e2e import Agent, Tavrod, agent_config, free_port, wait_until

PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")


def as_postgres():
    """The prefix that runs a command as the postgres user when we are root
    (the server refuses to run as root)."""
    if os.geteuid() != 0:
        return []
    try:
        pwd.getpwnam("postgres")
    except KeyError:
        pytest.skip("running as root without a postgres user")
    return ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"]


@pytest.fixture
def postgres():
    if not (PG_BIN / "postgres").exists() or not shutil.which("psql"):
        pytest.skip("PostgreSQL is not installed")
    prefix = as_postgres()
    d = pathlib.Path(tempfile.mkdtemp(prefix="tavro-pg-"))
    if prefix:
        shutil.chown(d, "postgres", "postgres")
    data = d / "data"
    subprocess.run([*prefix, str(PG_BIN / "initdb"), "-D", str(data), "-U", "postgres", "--auth=trust"],
                   check=True, capture_output=True, timeout=120)
    port = free_port()
    log = open(d / "server.log", "wb")
    p = subprocess.Popen(
        [*prefix, str(PG_BIN / "postgres"), "-D", str(data), "-k", str(d), "-p", str(port),
         "-c", "listen_addresses=127.0.0.1"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
    )
    try:
        def ready():
            return subprocess.run([str(PG_BIN / "pg_isready"), "-h", "127.0.0.1", "-p", str(port)],
                                  capture_output=True).returncode == 0
        wait_until(ready, 60, "postgres to accept connections")
        yield port
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGINT)  # fast shutdown
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
        log.close()
        shutil.rmtree(d, ignore_errors=True)


def test_psql_through_pg_tunnel_with_tls_termination(tavrod, tavro, tmp_path, postgres):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=db.localhost", "-keyout", "db.key", "-out", "db.crt"],
        cwd=tmp_path, check=True, capture_output=True, timeout=60,
    )
    public_port = free_port()
    server = Tavrod(tavrod, tmp_path, "--tcp-ports", f"{public_port}-{public_port}")
    a = None
    try:
        tunnels = (
            "tunnels:\n"
            "  db:\n"
            "    proto: pg\n"
            f"    addr: 127.0.0.1:{postgres}\n"
            f"    crt: {tmp_path / 'db.crt'}\n"
            f"    key: {tmp_path / 'db.key'}\n"
        )
        a = Agent(tavro, tmp_path, agent_config(tmp_path, server, tunnels), "start", "db")
        conninfo = f"host=127.0.0.1 port={public_port} user=postgres dbname=postgres sslmode=require connect_timeout=5"
        out = {}

        def queried():
            r = subprocess.run(["psql", conninfo, "-tA", "-c", "select 'through the tunnel'", "-c", "\\conninfo"],
                               capture_output=True, timeout=30)
            out["stdout"], out["stderr"] = r.stdout.decode(), r.stderr.decode()
            return r.returncode == 0
        try:
            wait_until(queried, 60, "psql through the pg tunnel")
        except AssertionError:
            raise AssertionError(f"{out}\n{a.output()}\n{a.log_text()[-3000:]}")
        assert out["stdout"].splitlines()[0] == "through the tunnel"
        assert "SSL connection" in out["stdout"]
        assert 'msg=sslRequest' in a.log_text()
        assert a.stop() == 0
    finally:
        if a:
            a.stop()
        server.stop()
