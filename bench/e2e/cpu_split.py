#!/usr/bin/python3
"""Splits a profile of the agent by the part of the agent each sample falls in.

  cpu_split.py PERF_DATA     (a `perf record -p AGENT_PID` file, as run.sh PERF_OUT=FILE writes)

Prints `part share %` lines, largest first, then one summary line of all parts. Samples are sorted
by the symbol they fall in (perf report --sort dso,sym), first match wins:
  tls            OpenSSL (record crypto, SSL_read/SSL_write) and our TLS connection
  mux            frames, sessions and streams of the multiplexer
  capture_store  HTTP capture (parsers, the capture wrapper), the inspection store, its records
  join_local     Join, the proxied connection's own code, local dials, our TCP connection
  alloc          the allocator
  loop           the event loop and coroutine machinery, wake-ups, shared-pointer counts
  log_clock      the logger and clock reads
  kernel_net     the kernel's TCP/IP and socket code (on loopback it includes the peer's receive
                 processing, which runs in the sender's system call)
  kernel_other   system call entry, epoll, scheduling and the rest of the kernel
  other          everything else
Which connection a system call served is not in a flat profile: `ss -tin` segment counts of the
tunnel connection against the request count tell how many of them the tunnel connection makes.
"""
import collections
import re
import subprocess
import sys

PARTS = [
    ("tls", [r"libssl", r"libcrypto", r"tls::", r"\bSSL_", r"\bEVP_", r"ossl_", r"aesni", r"gcm"]),
    ("mux", [r"mux::", r"frame::"]),
    ("capture_store", [r"inspect::", r"storage::", r"serialize::", r"beast::http", r"InspectEntry",
                       r"onRequest", r"onResponse", r"idQueue", r"capture"]),
    ("join_local", [r"netutil::", r"copyHalf", r"TcpConn", r"TcpSocket", r"tcp_read_detail",
                    r"proxyTunnel", r"dialLocal", r"hostRewriting"]),
    ("alloc", [r"tcmalloc", r"\boperator new", r"\boperator delete", r"aligned_alloc", r"\bmalloc",
               r"\bfree\b", r"_int_malloc", r"_int_free", r"cfree"]),
    ("loop", [r"boost::asio", r"tavro::Event", r"awaitable", r"_Sp_counted", r"__shared_count",
              r"pthread_mutex", r"pthread_rwlock", r"_Function_handler", r"std::function",
              r"tavro::spawn", r"AsyncMutex", r"WaitGroup"]),
    ("log_clock", [r"log::", r"clock_gettime", r"\[vdso\]", r"read_tsc"]),
    ("kernel_net", [r"\[kernel.*\[k\] .*(tcp|ip_|ipv4|skb|sock|inet|net_|netif|loopback|__dev_|"
                    r"dev_hard|napi|bbr|_copy_to_iter|_copy_from_iter|copy_user|datagram|"
                    r"sendmsg|recvmsg|sendto|recvfrom|nf_|validate_xmit)"]),
    ("kernel_other", [r"\[kernel"]),
]


def split(path):
    out = subprocess.run(["perf", "report", "-i", path, "--no-children", "--sort", "dso,sym", "--stdio"],
                         capture_output=True, text=True, check=True).stdout
    share = collections.Counter()
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(.*)", line)
        if not m:
            continue
        pct, sym = float(m.group(1)), m.group(2)
        for part, pats in PARTS:
            if any(re.search(p, sym) for p in pats):
                share[part] += pct
                break
        else:
            share["other"] += pct
    return share


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: cpu_split.py PERF_DATA")
    share = split(sys.argv[1])
    for part, pct in share.most_common():
        print("%s %.1f %%" % (part, pct))
    print(" ".join("%s=%.1f" % (p, share[p]) for p, _ in PARTS + [("other", None)]))


if __name__ == "__main__":
    main()
