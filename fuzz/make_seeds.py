#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the inputs the
unit tests use, laid out the way each fuzz target reads its input. Run it
again after changing a target's input layout; libFuzzer grows its own corpus
from these in build/fuzz/corpus/."""
import hashlib
import os
import ssl
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, items):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    for data in items:
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        name = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


# Control messages and proxy headers (src/lib/tunnel/proto/proto_test.cpp).
docs = [
    '{"Version":["2"],"ClientId":"","Extra":{"OS":"linux","Arch":"arm","Authtoken":"tok",'
    '"Version":"2.2.8","Hostname":"tunnel.example.com","UserAgent":"tavro/2","Metadata":"m","Cookie":""}}',
    '{"Id":"t1","Proto":"tcp","Opts":{"Addr":"198.51.100.4:12345"},"Extra":{"Balance":true,"Token":"tk"}}',
    '{"Id":"","Proto":"tls","Opts":null,"Extra":{"Balance":false,"Token":""}}',
    '{"Id":"t1","Extra":null}',
    '{"Id":"t2","URL":"https://a.example?x=1\\u0026y=\\u003c2\\u003e","Proto":"http",'
    '"Opts":{"Hostname":"h","Auth":"user:pw","Subdomain":"s"},"Error":"","Extra":null}',
    '{"Version":"2","ClientId":"c1","Error":"","Extra":{"Cookie":"k","n":[1,2.5,1e+21,true,null]}}',
    '{"Error":"gone","Extra":"x"}',
    '{"Id":"t1","ClientAddr":"203.0.113.7:51234"}',
    '{"id":"t1","url":"u","PROTO":"tcp","opts":{"addr":"x"},"eRRor":"","Extra":{"Token":"k"},"Other":[1,{"a":2}]}',
    '{"clientid":"c9","VERSION":"2"}',
    '{"Version":null,"ClientId":null,"Extra":null}',
    '{"Extra":{"version":"v","Cookie":"ck","AccountName":"acc","PlanName":"free","x":1}}',
    '{"Proto":"ssh","Opts":{"Username":"u","Password":"p"}}',
    '{"Proto":"tls","Opts":{"Hostname":"h","Subdomain":"s","Extra":1}}',
    '{"Proto":"https","Opts":{"Subdomain":"s"}}',
    '{"ID":"t1","clientADDR":"[::1]:5"}',
    '{"Version":["2",3]}',
    '{"Extra":{"Balance":"yes"}}',
    '{"Version":',
    '{} {}',
    '"a\\ufffdz\\u2028\\u0000"',
    ' \n 12345',
]
write("proto_fuzz", [bytes([c]) + d.encode() for c, d in zip([63, 0, 7, 63, 1, 63, 3, 63, 63, 5, 63, 2,
                                                              63, 63, 4, 0, 63, 63, 63, 63, 9, 63], docs)])

# HTTP capture (src/lib/inspect/http_test.cpp): flags, read size, write size,
# length of the requests, requests, responses.
def capture(reqs, resps, flags=0x07, rd=0xff, wr=0xff):
    reqs, resps = reqs.encode(), resps.encode()
    return bytes([flags, rd, wr]) + struct.pack("<H", len(reqs)) + reqs + resps

cases = [
    ("POST /upload/file?x=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 11\r\n\r\nhello world",
     "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-A: b\r\n\r\ndone"),
    ("POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
     "HEAD /h HTTP/1.1\r\nHost: a\r\n\r\nGET /g HTTP/1.1\r\nHost: a\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"),
    ("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"
     "GET /next HTTP/1.1\r\nHost: a\r\n\r\n",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"
     "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
    ("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02ok"),
    ("not http at all\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad"),
    ("", "HTTP/1.1 408 Request Timeout\r\nContent-Length: 3\r\n\r\nbye"),
    ("QUIT\r\n", "221 bye\r\n"),
    ("".join("GET /r%d HTTP/1.1\r\nHost: a\r\n\r\n" % i for i in range(70)),
     "".join("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%d" % (len(str(i)), i) for i in range(70))),
    ("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "garbage\r\n\r\n"),
    ("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n" + "x" * 20 +
     "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
     "HTTP/1.1 200 OK\r\n\r\nread until the end"),
]
items = []
for i, (q, s) in enumerate(cases):
    items.append(capture(q, s))
    items.append(capture(q, s, flags=(i * 3) & 0x0f, rd=i % 7, wr=(i * 5) % 11))
write("http_fuzz", items)

# Configuration files and tunnel definitions (src/tavro/config/*_test.cpp).
write("config_fuzz", [
    """http_proxy: http://proxy:3128
socks5_proxy: socks5://s:1080
server_addr: 4443
authtoken: tok
region: eu
json_resolver_url: https://r.example/x.json
dns_resolver_ips: [1.1.1.1, "::1"]
pprof_addr: 6060
web_addr: false
root_cas: host
compress_conn: yes
connect_timeout: 1m30s
update_channel: beta
update: false
log: stderr
log_level: dbug
log_format: json
console_ui: true
console_ui_color: transparent
crash_report_url: "false"
inspect_db_size: -1
metadata: '{"a": 1}'
unknown_key: [whatever]
tunnels:
  web: {proto: http, addr: 8080}
  empty:
""",
    "masquerade: true\nserver_sni: x.example\n",
    "region: eu\nserver_addr: example.com:443\n",
    "region: fr\n",
    "connect_timeout: 2h45m0.5s\nupdate: ~\ndns_resolver_ips:\ntunnels: null\n",
    "compress_conn: maybe\n",
    "- a\n- b\n",
    "region: us\n  bad: indentation\n",
    "a: [1, 2\n",
    "authtoken: old\ntunnels:\n  b: {proto: tcp, addr: 22}\n  a: {proto: http, addr: 80, inspect: false}\n",
    "tunnels:\n  t: {proto: tls, addr: 443, hostname: app.test, crt: app.crt, key: app.key}\n"
    "  p: {proto: pg, addr: 5432}\n",
    "tunnels:\n  w:\n    proto: http\n    addr: localhost:8080\n    host_header: rewrite\n"
    "    auth: 'user:pass'\n    bind_tls: both\n    subdomain: app\n    schemes: [https]\n",
    "tunnels:\n  x: {proto: http, addr: 80, inspect: maybe}\n",
    "tunnels:\n  x: {proto: tcp, remote_addr: 1.tcp.example:12345, addr: 22}\n",
    "base: &b {proto: http, addr: 80}\ntunnels:\n  one: *b\n  two: *b\n",
    "authtoken: \"quoted: \\\"value\\\"\"\nmetadata: |\n  multi\n  line\n",
    '{"proto":"http","addr":8080,"inspect":false,"bind_tls":false,"name":"x","subdomain":"007"}',
    '{"proto":"http","inspect":"yes please"}',
    '{"addr":"80"}',
])

# DNS answers (src/lib/dns/name_servers_test.cpp).
def name(n):
    out = b""
    for label in n.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"

def rr(owner, typ, rdata, ttl=60):
    return owner + struct.pack(">HHIH", typ, 1, ttl, len(rdata)) + rdata

def answer(id_, answers, rcode=0, questions=(("probe.test", 1),)):
    q = b"".join(name(n) + struct.pack(">HH", t, 1) for n, t in questions)
    hdr = struct.pack(">HHHHHH", id_, 0x8180 | rcode, len(questions), len(answers), 0, 0)
    return hdr + q + b"".join(answers)

ptr = b"\xc0\x0c"  # the first question's name
write("dns_msg_fuzz", [
    answer(0x1234, [rr(ptr, 1, bytes([192, 0, 2, 66]))]),
    answer(0x2345, [rr(ptr, 5, name("real.test")),
                    rr(name("real.test"), 28, bytes.fromhex("20010db8000000000000000000000009")),
                    rr(name("real.test"), 1, bytes([192, 0, 2, 9])),
                    rr(name("real.test"), 16, b"\x02hi")]),
    answer(0x0001, [], rcode=3),
    answer(0x0002, [], rcode=5),
    answer(0x0003, [rr(ptr, 1, bytes([192, 0, 2, 1])), rr(ptr, 28, bytes(16))],
           questions=(("both.test", 1), ("both.test", 28))),
    answer(0x0004, [rr(ptr, 1, b"\x01\x02")]),
    bytes([1, 2, 3]),
    b"both.test.",
    b"a..b",
])

# Public request heads (src/tavrod/http_front_test.cpp).
heads = [
    "GET / HTTP/1.1\r\nHost: App.Localhost:8080\r\n\r\n",
    "GET / HTTP/1.1\nhost: example.com.\n\n",
    "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\nbody",
    "GET / HTTP/1.1\r\nHost: a",
    "GET / HTTP/1.1\r\nX: y\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n",
    "GET /\r\nHost: a\r\n\r\n",
    "G(T / HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nBad Header: a\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
    "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nAuthorization: Basic dXNlcjpwYXNzd29yZA==\r\n\r\nbody",
    "GET / HTTP/1.1\r\nHost: drip.localhost\r\n\r\n",
]
write("http_front_fuzz", [bytes([p]) + h.encode() for p, h in zip([255, 0, 3, 1, 255, 2, 255, 255, 4, 255, 255, 0],
                                                                   heads)])

# ClientHellos of a real TLS client (src/tavrod/sni_test.cpp).
def client_hello(server_name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname=server_name)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()

hellos = [client_hello("Vault.Example.COM"), client_hello(None), client_hello("a.localhost")]
split = client_hello("split.localhost")
body = split[5:]
two = split[:3] + struct.pack(">H", 20) + body[:20] + split[:3] + struct.pack(">H", len(body) - 20) + body[20:]
write("sni_fuzz", [bytes([255]) + h for h in hellos] + [bytes([0]) + two, bytes([3]) + hellos[0][:40],
                                                         bytes([1]) + b"\x16\x03\x01\x00\x00"])
