"""The tavro command line as a user meets it: help, aborts, exit statuses,
configuration errors, the authtoken file and a clean run ended by Ctrl+C."""
import os
import signal
import stat
import subprocess
import time

import pytest

PROP = "Invalid configuration property value for "


def run(tavro, *args, env=None, home=None, timeout=60):
    e = dict(os.environ)
    e.pop("MOUSETRAP", None)
    e.pop("http_proxy", None)
    # Never reach the outside release service from a test.
    e["TAVRO_UPDATE_URL"] = "https://127.0.0.1:9"
    if home:
        e["HOME"] = str(home)
    if env:
        e.update(env)
    p = subprocess.run([tavro, *args], capture_output=True, env=e, timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def help_of(tavro, cmd):
    rc, out, _ = run(tavro, "help", cmd)
    assert rc == 0
    return out


def test_program_help_and_version(tavro, tmp_path):
    rc, out, err = run(tavro, home=tmp_path)
    assert rc == 0 and err == ""
    assert out.startswith("NAME:\n   tavro - tunnel local ports to public URLs and inspect traffic\n\nDESCRIPTION:\n")
    assert "\n\nVERSION:\n   2.2.8\n\nCOMMANDS:\n   authtoken\tsave authtoken to configuration file\n" in out
    names = [line.split("\t")[0].strip() for line in out.split("COMMANDS:\n")[1].splitlines()]
    assert names == ["authtoken", "credits", "http", "start", "tcp", "tls", "update", "version", "help"]
    for args in (["version"], ["-v"], ["--version"]):
        assert run(tavro, *args) == (0, "tavro version 2.2.8\n", "")
    rc, out, _ = run(tavro, "version", env={"MOUSETRAP": "1"})
    assert out == ("tavro version 2.2.8\n\ntavro is a command line application, try typing 'tavro.exe http 80'\n"
                   "at this terminal prompt to expose port 80.\n")


def test_command_help(tavro):
    out = help_of(tavro, "http")
    assert out.startswith("NAME:\n   http - start an HTTP tunnel\n\nUSAGE:\n   tavro http [command options] [arguments...]\n")
    opts = out.split("OPTIONS:\n")[1].splitlines()
    assert [o.split()[0] for o in opts] == [
        "--auth", "--authtoken", "--bind-tls", "--config", "--host-header", "--hostname", "--inspect",
        "--log", "--log-format", "--log-level", "--region", "--subdomain"]
    assert '   --bind-tls "both"\tlisten for http, https or both: true/false/both' in opts
    assert '   --log "false"\tpath to log file, \'stdout\', \'stderr\' or \'false\'' in opts
    assert run(tavro, "http", "-h")[1] == out
    assert run(tavro, "http", "80", "--help")[1] == out
    assert help_of(tavro, "version") == "NAME:\n   version - print the version string\n\nUSAGE:\n   tavro version [arguments...]\n"


@pytest.mark.parametrize("args,lines,with_help", [
    (["http"], ["You must specify a single argument: a port or address to tunnel to.",
                "You specified 0 arguments: []", "For example, to expose port 80, run 'tavro http 80'."], "http"),
    (["http", "80", "81"], ["You must specify a single argument: a port or address to tunnel to.",
                            "You specified 2 arguments: [80 81]",
                            "For example, to expose port 80, run 'tavro http 80'."], "http"),
    (["tcp"], ["You must specify a single argument: a port or address to tunnel to.",
               "You specified 0 arguments: []", "For example, to expose port 80, run 'tavro tcp 80'."], "tcp"),
    (["tcp", "--remote-addr", "1.2.3.4", "22"],
     ["TCP tunnel 'command_line' specifies invalid 'remote_addr': 1.2.3.4"], "tcp"),
    (["start"], ["You must specify at least one tunnel to start."], "start"),
    (["start", "--all", "--none"], ["You may not specify both all and none."], "start"),
    (["start", "--all", "web"], ["You may not specify any tunnel names with the --all switch"], "start"),
    (["start", "--none", "web"], ["You may not specify any tunnel names with the --none switch"], "start"),
    (["authtoken"], ["You must pass a single argument, the authtoken to save to configuration file."], "authtoken"),
])
def test_aborts_with_help(tavro, tmp_path, args, lines, with_help):
    rc, out, err = run(tavro, *args, home=tmp_path)
    assert (rc, err) == (1, "")
    expected = help_of(tavro, with_help) + "\n" + "".join(f"ERROR:  {l}\n" for l in lines)
    assert out == expected


def test_unknown_command_and_flag_errors(tavro):
    rc, out, _ = run(tavro, "nope")
    assert rc == 1
    assert out == run(tavro)[1] + "\nERROR:  Unrecognized command: nope\n"
    rc, out, _ = run(tavro, "http", "-nope", "80")
    assert rc == 0
    assert out == help_of(tavro, "http") + "\nIncorrect Usage: flag provided but not defined: -nope\n\n"
    rc, out, _ = run(tavro, "http", "--log-level", "loud", "80")
    assert rc == 1
    assert "ERROR" not in out and out.count("\n") == 1


def test_credits(tavro):
    rc, out, _ = run(tavro, "credits")
    assert rc == 0
    rule = "-" * 78
    assert out.startswith(rule + "\n")
    for comp in ("Boost", "OpenSSL", "yaml-cpp", "zlib", "ncurses", "Expat", "{fmt}", "gperftools"):
        assert f"{rule}\nLICENSE FOR {comp}\n{rule}\n" in out


def test_authtoken_file(tavro, tmp_path):
    cfg = tmp_path / "dir" / "x.yml"
    rc, out, _ = run(tavro, "authtoken", "T", "--config", str(cfg))
    assert (rc, out) == (0, f"Authtoken saved to configuration file: {cfg}\n")
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    assert stat.S_IMODE(cfg.parent.stat().st_mode) == 0o700
    assert cfg.read_text() == "authtoken: T\n"
    before = cfg.stat().st_mtime_ns
    time.sleep(0.02)
    assert run(tavro, "authtoken", "T", "--config", str(cfg))[1] == out
    assert cfg.stat().st_mtime_ns == before  # unchanged token: file untouched

    bad = tmp_path / "bad.yml"
    bad.write_text("a: [unclosed\n")
    rc, out, _ = run(tavro, "authtoken", "T", "--config", str(bad))
    assert rc == 0
    assert out.startswith(f"Failed to save authtoken to configuration file '{bad}': ")
    assert bad.read_text() == "a: [unclosed\n"


CONFIG_ERRORS = [
    ("region: xx\n", PROP + "'region', 'xx': Invalid region, must be one of ('us', 'eu', 'ap', 'au')"),
    ("region: eu\nserver_addr: 127.0.0.1:4443\n", "You may not specify both 'region' and 'server_addr'"),
    ("web_addr: 127.0.0.1\n", PROP + "'web_addr', '127.0.0.1': "),
    ("inspect_db_size: -5\n", PROP + "'inspect_db_size', '-5': inspect db size must be a positive integer"),
    ("console_ui: 'true'\nlog: stdout\n", "You can't enable the console UI and log stdout or stderr"),
    # http_proxy comes from the environment
    ("socks5_proxy: socks5://127.0.0.1:1080\n", "You may not specify both a SOCKS5 proxy and an HTTP proxy"),
    ("masquerade: true\nroot_cas: host\n", "You may not specify both 'masquerade' and 'root_cas'"),
    ("dns_resolver_ips: [1.1.1.1, nope]\n", PROP + "'dns_resolver_ips', '[1.1.1.1 nope]': Invalid IP in dns_resolver_ips: 'nope'"),
]


@pytest.mark.parametrize("yml,first", CONFIG_ERRORS)
def test_configuration_check_errors(tavro, tmp_path, yml, first):
    f = tmp_path / "c.yml"
    f.write_text(yml)
    env = {"http_proxy": "http://127.0.0.1:3128"} if "socks5" in yml else None
    rc, out, _ = run(tavro, "http", "80", "--config", str(f), env=env)
    assert rc == 1
    assert out.startswith(help_of(tavro, "http") + "\nERROR:  " + first), out


TUNNEL_ERRORS = [
    ("web: {addr: 80}", "Invalid protocol name ''"),
    ("web: {proto: udp, addr: 80}", "Invalid protocol name 'udp'"),
    ("web: {proto: http}", "Tunnel 'web' must specify 'addr' to tunnel to"),
    ("web: {proto: tcp, addr: 22, inspect: true}", "TCP tunnel 'web' cannot inspect traffic with proto 'tcp'"),
    ("web: {proto: http, addr: 80, hostname: a.b, subdomain: a}", "'web'"),
    ("web: {proto: http, addr: 80, bind_tls: maybe}", "'web'"),
    ("web: {proto: tcp, addr: 22, remote_addr: 'nope'}", "TCP tunnel 'web' specifies invalid 'remote_addr': nope\n"),
    ("web: {proto: pg, addr: 5432, remote_addr: 'nope'}", "TCP tunnel 'web' specifies invalid 'remote_addr': nope\n"),
    ("web: {proto: tls, addr: 443, app_proto: pg}", "'web'"),
]


@pytest.mark.parametrize("tunnel,msg", TUNNEL_ERRORS)
def test_tunnel_definition_errors(tavro, tmp_path, tunnel, msg):
    f = tmp_path / "c.yml"
    f.write_text("tunnels:\n  " + tunnel + "\n")
    rc, out, _ = run(tavro, "start", "--all", "--config", str(f))
    assert rc == 1
    tail = out.split(help_of(tavro, "start"), 1)[1]
    assert tail.startswith("\nERROR:  ") and msg in tail, out


def test_files_and_tunnel_names(tavro, tmp_path):
    missing = tmp_path / "none.yml"
    rc, out, _ = run(tavro, "http", "80", "--config", str(missing))
    assert rc == 1
    assert out == (f"\nERROR:  Failed to read configuration: Error reading configuration file '{missing}': "
                   f"open {missing}: no such file or directory\nERROR:  \n")
    f = tmp_path / "t.yml"
    f.write_text("tunnels:\n  web: {proto: http, addr: 80}\n")
    rc, out, _ = run(tavro, "start", "web", "nope", "--config", str(f))
    assert rc == 1
    assert out == ("\nERROR:  Tunnel 'nope' is not defined in the config files.\nERROR:  Tunnels available: web\n"
                   f"ERROR:  Config files read: [{f}]\n")
    empty = tmp_path / "e.yml"
    empty.write_text("update: false\n")
    rc, out, _ = run(tavro, "start", "--all", "--config", str(empty))
    assert rc == 1
    assert out.endswith("\nERROR:  Your configuration file must define at least one tunnel when using --all. "
                        "To intentionally start no tunnels, use `tavro start --none.`\n")
    tabbed = tmp_path / "tab.yml"
    tabbed.write_text("region:\tus\n")
    rc, out, _ = run(tavro, "http", "80", "--config", str(tabbed))
    assert rc == 1 and out.startswith("\nERROR:  Failed to read configuration: ")


def test_valid_configuration_runs_until_interrupt(tavro, tmp_path):
    f = tmp_path / "c.yml"
    f.write_text("update: false\nweb_addr: 'false'\npprof_addr: 127.0.0.1:0\nserver_addr: 127.0.0.1:9\n"
                 "tunnels:\n  web: {proto: http, addr: 8080}\n")
    e = dict(os.environ, HOME=str(tmp_path), TAVRO_UPDATE_URL="https://127.0.0.1:9")
    e.pop("http_proxy", None)
    p = subprocess.Popen([tavro, "start", "--none", "--config", str(f), "--log", "stdout", "--log-format", "logfmt"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e, stdin=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        seen = b""
        while b'comp="signal handler"' not in seen and time.time() < deadline:
            seen += p.stdout.readline()
        assert b"run component" in seen
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
    assert p.returncode == 0, err
    assert b'msg="requesting shutdown"' in out and b'msg="all component stopped"' in out
