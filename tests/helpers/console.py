"""Helpers of the console display tests: a pane of a private tmux server
(its screen read back with colours), a local HTTP service whose paths choose
the status, and the agent's configuration."""
import http.server
import os
import re
import shlex
import subprocess
import threading
import time

from helpers.e2e import free_port

SGR = re.compile(r"\x1b\[([0-9;]*)m")
OTHER_ESCAPE = re.compile(r"\x1b[^\[]|\x1b\[[0-9;?]*[A-Za-ln-z]")


class Cell:
    __slots__ = ("ch", "fg", "bg", "bold")

    def __init__(self, ch, fg, bg, bold):
        self.ch, self.fg, self.bg, self.bold = ch, fg, bg, bold


def parse_capture(text):
    """Rows of cells from `capture-pane -p -e` output. Colours are palette
    indexes, None for the terminal's default."""
    rows = []
    fg = bg = None
    bold = False
    for line in text.split("\n"):
        cells = []
        pos = 0
        line = OTHER_ESCAPE.sub("", line)
        for m in SGR.finditer(line + "\x1b[m"):
            for ch in line[pos:m.start()]:
                cells.append(Cell(ch, fg, bg, bold))
            pos = m.end()
            if m.start() >= len(line):
                break
            params = [int(p) if p else 0 for p in m.group(1).split(";")] if m.group(1) else [0]
            i = 0
            while i < len(params):
                p = params[i]
                if p == 0:
                    fg = bg = None
                    bold = False
                elif p == 1:
                    bold = True
                elif p == 22:
                    bold = False
                elif 30 <= p <= 37:
                    fg = p - 30
                elif 90 <= p <= 97:
                    fg = p - 90 + 8
                elif p == 39:
                    fg = None
                elif 40 <= p <= 47:
                    bg = p - 40
                elif 100 <= p <= 107:
                    bg = p - 100 + 8
                elif p == 49:
                    bg = None
                elif p in (38, 48) and i + 2 < len(params) and params[i + 1] == 5:
                    if p == 38:
                        fg = params[i + 2]
                    else:
                        bg = params[i + 2]
                    i += 2
                i += 1
        rows.append(cells)
    return rows


class Screen:
    def __init__(self, capture):
        self.cells = parse_capture(capture)
        self.lines = ["".join(c.ch for c in row).rstrip() for row in self.cells]

    def row_of(self, text):
        for i, line in enumerate(self.lines):
            if text in line:
                return i
        return None

    def color_at(self, row, col):
        return self.cells[row][col].fg

    def text(self):
        return "\n".join(self.lines)


class Pane:
    """argv in a pane of its own tmux server (-L NAME); after argv ends the
    pane stays open with its screen, and the exit status and `stty -a` of
    the pane's terminal are written beside it."""

    def __init__(self, tmp, name, argv, width, height, term, env, prelude=""):
        self.sock = f"tavro-console-{os.getpid()}-{name}"
        self.status_file = tmp / f"{name}.status"
        self.stty_file = tmp / f"{name}.stty"
        conf = tmp / f"{name}.tmux.conf"
        conf.write_text("set -g remain-on-exit on\nset -g status off\n")
        script = tmp / f"{name}.sh"
        exports = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in env.items())
        script.write_text(
            "#!/bin/sh\n" + prelude +
            f"export TERM={shlex.quote(term)}\n" + exports +
            " ".join(shlex.quote(a) for a in argv) + "\n"
            f"echo $? > {shlex.quote(str(self.status_file))}\n"
            f"stty -a > {shlex.quote(str(self.stty_file))} 2>&1\n"
            # The pane stays, so its modes (cursor, alternate screen) can be
            # read after the program; the tmux server is killed at the end.
            "exec sleep 600\n"
        )
        clean = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        self.env = clean
        self.tmux("-f", str(conf), "new-session", "-d", "-x", str(width), "-y", str(height),
                  "-s", "console", "/bin/sh " + shlex.quote(str(script)))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.sock, *args], capture_output=True, text=True,
                              timeout=20, env=self.env, check=True).stdout

    def screen(self):
        return Screen(self.tmux("capture-pane", "-p", "-e", "-t", "console"))

    def wait_screen(self, pred, timeout=60, what="the screen"):
        deadline = time.monotonic() + timeout
        s = None
        while time.monotonic() < deadline:
            s = self.screen()
            if pred(s):
                return s
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what}; screen:\n{s.text() if s else ''}")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "console", *keys)

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "console", "-x", str(width), "-y", str(height))

    def pane_flag(self, fmt):
        return self.tmux("display-message", "-p", "-t", "console", fmt).strip()

    def exit_status(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.status_file.exists() and self.stty_file.exists():
                text = self.status_file.read_text().strip()
                if text:
                    return int(text)
            time.sleep(0.1)
        raise AssertionError(f"the program did not end; screen:\n{self.screen().text()}")

    def stty(self):
        return self.stty_file.read_text()

    def kill_pane(self):
        """Closes the pane's terminal under the running program."""
        subprocess.run(["tmux", "-L", self.sock, "kill-pane", "-t", "console"], capture_output=True, timeout=20,
                       env=self.env)

    def kill(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True, timeout=20, env=self.env)


class _StatusHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        code = 404 if self.path.startswith("/missing") else 200
        body = f"status {code}\n".encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class StatusService:
    """Answers 404 under /missing, 200 elsewhere."""

    def __init__(self):
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _StatusHandler)
        self.srv.daemon_threads = True
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


def agent_config(tmp, server, web_addr='"false"', extra=""):
    """Points the agent at server and at nothing outside loopback."""
    path = tmp / "tavro.yml"
    path.write_text(
        f"server_addr: {server.addrs['tunnel']}\n"
        f"root_cas: {server.addrs['ca']}\n"
        "update: false\n"
        f"web_addr: {web_addr}\n"
        "json_resolver_url: https://127.0.0.1:9/servers.json\n"
        "dns_resolver_ips: [127.0.0.1]\n" + extra
    )
    return path


def agent_argv(tavro, tmp, config, *args):
    return [tavro, *args, "--config", str(config), "--log", str(tmp / "tavro.log"), "--log-level", "dbug",
            "--log-format", "logfmt"]


AGENT_ENV = {
    "TAVRO_UPDATE_URL": "https://127.0.0.1:9",
    "TAVRO_DOH_URL": "https://127.0.0.1:9/resolve",
    # The programs stop their loop when done and leave the rest to exit.
    "ASAN_OPTIONS": "detect_leaks=0",
}


def fetch(server, sub, path):
    """GET path through tavrod's public HTTP listener; the status code."""
    hp = server.port("http")
    r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                        "-H", f"Host: {sub}.localhost:{hp}", f"http://127.0.0.1:{hp}{path}"],
                       capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def unused_port():
    return free_port()
