"""Helpers of the black-box tests of tavrod: where the scripted agent
(tavrod-probe) is, and curl. tavrod itself starts through the launcher the
end-to-end tests share (helpers.e2e.Tavrod)."""
import subprocess


def curl(*args, timeout=10):
    """curl's output with the response head (-i); never follows redirects."""
    r = subprocess.run(
        ["curl", "-sS", "-i", "--max-time", str(timeout), *args],
        capture_output=True,
        timeout=timeout + 5,
    )
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
