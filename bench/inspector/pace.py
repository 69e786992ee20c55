"""A load generator that the program under test cannot slow down: COUNT
requests on CONNS keep-alive connections, request k due at start + k / RATE
whatever the answers do (RATE 0: all due at once, a burst). A request due
while every connection waits for an answer goes out on the first one that is
free; how late that was is reported, so that a run whose schedule slipped
shows it.

usage: pace.py HOST_HEADER PORT PATH RATE COUNT CONNS
prints: `sent N answered N late_max_ms X late_p99_ms Y seconds S`
"""
import asyncio
import sys
import time


class Client(asyncio.Protocol):
    def __init__(self, request, done):
        self.request = request
        self.done = done  # called with the connection once an answer is complete
        self.buf = b""
        self.need = None
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def send(self):
        self.transport.write(self.request)

    def data_received(self, data):
        self.buf += data
        while True:
            if self.need is None:
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    return
                head = self.buf[:end].lower()
                at = head.find(b"content-length:")
                if at < 0:
                    raise RuntimeError("an answer without Content-Length")
                length = int(head[at + 15:].split(b"\r\n", 1)[0])
                self.need = end + 4 + length
            if len(self.buf) < self.need:
                return
            self.buf = self.buf[self.need:]
            self.need = None
            self.done(self)

    def connection_lost(self, exc):
        if self.need is not None or self.buf:
            print(f"# connection lost mid-answer: {exc}", file=sys.stderr)


async def run(host, port, path, rate, count, conns):
    loop = asyncio.get_running_loop()
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    free = []
    waiting = []  # due times of requests that found no free connection
    late = []
    answered = 0
    finished = loop.create_future()

    def done(c):
        nonlocal answered
        answered += 1
        if answered == count and not finished.done():
            finished.set_result(None)
        if waiting:
            due = waiting.pop(0)
            late.append(time.monotonic() - due)
            c.send()
        else:
            free.append(c)

    for _ in range(conns):
        _, c = await loop.create_connection(lambda: Client(request, done), "127.0.0.1", port)
        free.append(c)
    start = time.monotonic()
    for k in range(count):
        due = start + (k / rate if rate > 0 else 0)
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        if free:
            late.append(max(0.0, time.monotonic() - due))
            free.pop().send()
        else:
            waiting.append(due)
    await asyncio.wait_for(finished, timeout=60 + (count / rate if rate > 0 else 0))
    seconds = time.monotonic() - start
    late.sort()
    p99 = late[int(len(late) * 0.99) - 1] if late else 0.0
    print(f"sent {count} answered {answered} late_max_ms {late[-1] * 1e3:.1f} late_p99_ms {p99 * 1e3:.1f} "
          f"seconds {seconds:.2f}")


if __name__ == "__main__":
    host, port, path, rate, count, conns = sys.argv[1:7]
    asyncio.run(run(host, int(port), path, float(rate), int(count), int(conns)))
