"""A client of the agent's local API, and ways to find its address."""
import json
import re
import urllib.error
import urllib.request

from helpers.e2e import wait_until

STARTED = re.compile(r'msg="starting web service" obj=web addr=(\S+)')


def web_addr(agent, timeout=30):
    """The address the agent's web component bound, from its log."""
    found = []

    def bound():
        m = STARTED.search(agent.log_text())
        if m:
            found.append(m.group(1))
        return bool(found)

    wait_until(bound, timeout, "the web service to start")
    return found[0]


class API:
    def __init__(self, addr):
        self.base = f"http://{addr}"

    def call(self, method, path, body=None, headers=None, raw=None):
        """(status, headers, body bytes); a JSON body for a dict."""
        data = raw
        hdrs = dict(headers or {})
        if body is not None:
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=hdrs)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, method, path, body=None, headers=None, raw=None):
        status, _, data = self.call(method, path, body, headers, raw)
        return status, (json.loads(data) if data else None)

    def requests(self, query=""):
        status, doc = self.json("GET", "/api/requests/http" + query)
        assert status == 200, doc
        return doc["requests"]
