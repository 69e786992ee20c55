"""The terminal display as a user meets it: the agent in a tmux pane against
tavrod on loopback. The screen is read back with its colours and checked
where the display puts things: the header at 80 and 40 columns, the status
in its colour (with the error of a lost connection), the rows shown only when
they apply, the request list newest first with status colours and cut paths,
keys other than Ctrl+C ignored, and Ctrl+C ending the agent with status 0 and
the terminal as it was before."""
import os
import shutil
import subprocess

import pytest

from helpers.console import AGENT_ENV, agent_argv, agent_config, fetch
from helpers.e2e import free_port
from helpers.release import pki, release  # noqa: F401 (fixtures)

GREEN, RED, YELLOW, CYAN, GREY, BLACK = 2, 1, 3, 6, 7, 16


pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


def online(s):
    r = s.row_of("Session Status")
    return r is not None and s.lines[r][30:].startswith("online")


def request_rows(s):
    top = s.row_of("HTTP Requests")
    if top is None:
        return []
    return [line for line in s.lines[top + 3:] if line]


def assert_restored(p):
    """The program gave the terminal back: normal screen, cursor shown,
    line editing and echo on."""
    assert p.pane_flag("#{alternate_on} #{cursor_flag}") == "0 1"
    modes = p.stty().split()
    for mode in ("icanon", "echo", "isig", "icrnl", "opost"):
        assert mode in modes, (mode, p.stty())


def test_screen_at_80_and_40_columns_requests_and_quit(tavro, server, local, pane, tmp_path):
    cfg = agent_config(tmp_path, server)
    p = pane(agent_argv(tavro, tmp_path, cfg, "http", str(local.port), "-subdomain=con"), env=AGENT_ENV)
    s = p.wait_screen(lambda s: online(s) and s.row_of("Forwarding") is not None, what="online")

    assert s.lines[0] == "tavro" + " " * 59 + "(Ctrl+C to quit)"
    assert s.cells[0][0].fg == CYAN and s.cells[0][0].bold
    assert s.color_at(0, 64) == GREY
    status = s.row_of("Session Status")
    assert status == 2
    assert s.color_at(2, 30) == GREEN
    version = s.row_of("Version")
    assert s.lines[version] == "Version".ljust(30) + "2.2.8"
    # web_addr "false": no web interface; a loopback server: no region.
    assert s.row_of("Web Interface") is None and s.row_of("Region") is None
    forwarding = [line for line in s.lines if line.startswith("Forwarding")]
    assert len(forwarding) == 2, s.text()
    urls = [line[30:].split(" -> ")[0] for line in forwarding]
    assert urls == sorted(urls) and urls[0].startswith("http://con.localhost:")
    assert all(line.endswith(f" -> localhost:{local.port}") for line in forwarding)
    metrics = s.row_of("Connections")
    assert s.lines[metrics].split() == ["Connections", "ttl", "opn", "rt1", "rt5", "p50", "p90"]
    # Nothing captured yet: the screen ends with the metrics.
    assert s.lines[metrics + 1:metrics + 2][0].split() == ["0", "0", "0.00", "0.00", "0.00", "0.00"]
    assert "HTTP Requests" not in s.text()
    # Every cell has the black background.
    assert all(c.bg == BLACK for row in s.cells[:24] for c in row), s.text()

    long_path = "/" + "x" * 99
    assert fetch(server, "con", "/hello") == "200"
    assert fetch(server, "con", "/missing/page") == "404"
    assert fetch(server, "con", long_path + "?query=dropped") == "200"
    # Newest first. m = 3, s = 13 ("404 Not Found"), so the path gets
    # 80 - 3 - 13 - 2 = 62 columns and the status starts at column 67. (A
    # response is captured a moment after the client has it: wait for all.)
    want = ["GET " + long_path[:62] + " 200 OK", "GET /missing/page".ljust(67) + "404 Not Found",
            "GET /hello".ljust(67) + "200 OK"]
    s = p.wait_screen(lambda s: request_rows(s) == want, what="three requests")
    top = s.row_of("HTTP Requests")
    assert s.lines[top + 1] == "-------------" and s.lines[top + 2] == ""
    assert "..." not in s.text() and "query" not in s.text()
    assert s.color_at(top + 4, 67) == YELLOW
    assert s.color_at(top + 3, 67) == GREY and s.color_at(top + 3, 4) == GREY

    # A burst of size changes ends in one screen at the last size.
    for i in range(30):
        p.resize(60 + i % 2 * 20, 24)
    p.resize(40, 24)
    s = p.wait_screen(lambda s: s.lines[0] == "tavro" + " " * 19 + "(Ctrl+C to quit)", what="40 columns")
    # Now the path gets 40 - 3 - 13 - 2 = 22 columns.
    assert request_rows(s) == ["GET " + long_path[:22] + " 200 OK", "GET /missing/page".ljust(27) + "404 Not Found",
                               "GET /hello".ljust(27) + "200 OK"], s.text()
    assert s.lines[2] == "Session Status".ljust(30) + "online"

    p.keys("q")
    p.keys("x", "Escape", "Up")
    # Still running, still drawing: a new request appears.
    assert fetch(server, "con", "/after-q") == "200"
    p.wait_screen(lambda s: request_rows(s)[:1] == ["GET /after-q".ljust(27) + "200 OK"], what="the request after q")

    p.keys("C-c")
    assert p.exit_status() == 0
    assert_restored(p)
    assert "Got quit command" in (tmp_path / "tavro.log").read_text()


def test_reconnecting_in_red_with_the_error_after_a_drop(tavro, server, local, pane, tmp_path):
    web = free_port()
    cfg = agent_config(tmp_path, server, web_addr=f"127.0.0.1:{web}")
    # A long back-off keeps the failed reconnection on the screen.
    env = dict(AGENT_ENV, TAVRO_RECONNECT_MIN="20s", TAVRO_RECONNECT_MAX="20s")
    p = pane(agent_argv(tavro, tmp_path, cfg, "http", str(local.port)), env=env)
    s = p.wait_screen(online, what="online")
    web_row = s.row_of("Web Interface")
    assert s.lines[web_row] == "Web Interface".ljust(30) + f"http://127.0.0.1:{web}"

    _, body = server.control("GET", "/api/clients")
    [client] = body["clients"]
    assert server.control("POST", "/api/refuse", {"auth": "down for maintenance"})[0] == 200
    assert server.control("POST", f"/api/clients/{client['id']}/drop")[0] == 200
    s = p.wait_screen(lambda s: s.lines[2][30:].startswith("reconnecting") and len(s.lines[2]) > 44,
                      what="reconnecting with an error")
    assert s.lines[2][30:43] == "reconnecting "
    assert s.lines[2][43] == "("
    assert s.color_at(2, 30) == RED and s.color_at(2, 43) == RED and s.color_at(2, 44) == RED

    # The next attempt gets through and the screen follows.
    p.wait_screen(online, timeout=90, what="online again")
    p.keys("C-c")
    assert p.exit_status() == 0
    assert_restored(p)


@pytest.mark.parametrize("term", ["xterm-256color", "screen-256color", "linux"])
def test_other_terminal_types_and_a_transparent_background(tavro, server, local, pane, tmp_path, term):
    cfg = agent_config(tmp_path, server, extra="console_ui_color: transparent\n")
    p = pane(agent_argv(tavro, tmp_path, cfg, "http", str(local.port)), term=term, env=AGENT_ENV)
    s = p.wait_screen(online, what="online")
    assert s.color_at(2, 30) == GREEN
    assert all(c.bg is None for row in s.cells[:24] for c in row), s.text()
    p.keys("C-c")
    assert p.exit_status() == 0
    assert_restored(p)


def test_region_row_for_a_default_server_address(tavro, pane, tmp_path):
    """The agent with the built-in server address of a region, in a network
    namespace of its own that has no way out: the region row shows, and the
    session keeps failing to connect."""
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot create a network namespace")
    cfg = tmp_path / "tavro.yml"
    cfg.write_text('region: eu\nupdate: false\nweb_addr: "false"\n'
                   "json_resolver_url: https://127.0.0.1:9/servers.json\ndns_resolver_ips: [127.0.0.1]\n")
    argv = ["unshare", "-n", "--", *agent_argv(tavro, tmp_path, cfg, "tcp", "5432")]
    p = pane(argv, env=AGENT_ENV)
    s = p.wait_screen(lambda s: s.row_of("Region") is not None and "reconnecting" in s.text(), what="the region")
    assert s.lines[s.row_of("Region")] == "Region".ljust(30) + "Europe (eu)"
    assert s.lines[2][43] == "("
    p.keys("C-c")
    assert p.exit_status() == 0
    assert_restored(p)


def test_without_a_usable_terminal(tavro, server, local, pane, tmp_path):
    # No controlling terminal at all.
    cfg = agent_config(tmp_path, server, extra="console_ui: true\n")
    r = subprocess.run(agent_argv(tavro, tmp_path, cfg, "http", str(local.port)), capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, start_new_session=True, timeout=120,
                       env={**os.environ, **AGENT_ENV})
    assert r.returncode == 1
    assert ("consoleui failed: Failed to initialize terminal: open /dev/tty: No such device or address"
            in r.stdout + r.stderr), (r.stdout, r.stderr)

    # A terminal type the terminfo database does not know.
    p = pane(agent_argv(tavro, tmp_path, cfg, "http", str(local.port)), term="no-such-terminal", env=AGENT_ENV)
    assert p.exit_status() == 1
    want = "consoleui failed: Failed to initialize terminal: terminal type no-such-terminal is not in the terminfo database"
    # The line wraps at the pane's edge.
    assert "".join(want.split()) in "".join(p.screen().text().split())


def test_a_terminal_that_goes_away_ends_the_run(tavro, server, local, pane, tmp_path):
    """With the hang-up signal ignored (as under nohup), closing the pane
    leaves the agent reading a terminal that is gone: the run ends with the
    display's error instead of the agent spinning or crashing."""
    cfg = agent_config(tmp_path, server)
    p = pane(agent_argv(tavro, tmp_path, cfg, "http", str(local.port)), env=AGENT_ENV, prelude="trap '' HUP\n")
    p.wait_screen(online, what="online")
    p.kill_pane()
    assert p.exit_status() == 1
    log = (tmp_path / "tavro.log").read_text()
    assert 'msg="command failed" err="consoleui failed: read /dev/tty: end of input"' in log, log[-2000:]


def test_ctrl_u_applies_the_update_found(tavro, server, local, pane, tmp_path, pki, release):
    # A link of the agent of its own, which the update replaces.
    exe = tmp_path / "bin" / "tavro"
    exe.parent.mkdir()
    try:
        os.link(tavro, exe)
    except OSError:
        shutil.copy2(tavro, exe)
    newer = b"#!/bin/sh\necho new tavro 2.3.0\n"
    release.publish("2.3.0", newer, pki / "sign.key")
    env = dict(AGENT_ENV, TAVRO_UPDATE_URL=release.url, TAVRO_UPDATE_KEY=str(pki / "sign.pub"),
               TAVRO_UPDATE_CA=str(pki / "ca.crt"))
    cfg = agent_config(tmp_path, server)
    p = pane(agent_argv(str(exe), tmp_path, cfg, "http", str(local.port)), env=env)
    s = p.wait_screen(lambda s: online(s) and s.row_of("Update") is not None, what="the update row")
    row = s.row_of("Update")
    assert s.lines[row] == "Update".ljust(30) + "update available (version 2.3.0, Ctrl-U to update)"
    assert s.color_at(row, 0) == YELLOW and s.color_at(row, 30) == YELLOW
    assert s.lines[row + 1].startswith("Version")

    p.keys("C-u")
    p.wait_screen(lambda s: s.lines[row] == "Update".ljust(30) + "update complete, restart for new version!",
                  what="the update applied")
    assert exe.read_bytes() == newer
    p.keys("C-c")
    assert p.exit_status() == 0
    assert_restored(p)


def test_control_characters_in_a_path_are_shown_not_obeyed(tavro, server, local, pane, tmp_path):
    """A public client chooses the path: an escape sequence in it (here one
    that would clear the screen and turn the text red) must reach the screen
    as inert characters."""
    cfg = agent_config(tmp_path, server)
    p = pane(agent_argv(tavro, tmp_path, cfg, "http", str(local.port), "-subdomain=esc"), env=AGENT_ENV)
    p.wait_screen(online, what="online")
    assert fetch(server, "esc", "/a%1B%5B2J%1B%5B31mb%07c") == "200"
    s = p.wait_screen(lambda s: any(r.endswith("200 OK") for r in request_rows(s)), what="the request")
    [row] = request_rows(s)
    assert row.startswith("GET /a?[2J?[31mb?c "), row
    assert s.lines[0].startswith("tavro") and online(s)
    r = s.row_of("GET /a")
    assert s.color_at(r, 6) == GREY
    p.keys("C-c")
    assert p.exit_status() == 0
