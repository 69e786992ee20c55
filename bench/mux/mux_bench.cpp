// Multiplexer throughput and memory, against a plain TCP copy through the same
// event loop in the same run. Last line:
//   mux_single_ratio=R1 mux_many_ratio=R2 idle_stream_bytes=B
// R1: one stream moving 1 GiB / plain TCP copy; R2: 100 streams moving 16 MiB
// each at once / plain TCP copy; B: resident set growth per open idle stream
// (both ends of each stream live in this process), from 10,000 streams.
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "mux/stream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

using namespace tavro;
using namespace tavro::mux;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t chunk = 64 * 1024;

std::size_t envSize(const char* name, std::size_t def) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : def;
}

long rssBytes() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096;
}

Task<std::pair<ConnPtr, ConnPtr>> tcpPair() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    auto dial = dialTcp("127.0.0.1:" + std::to_string(port));
    auto [r, accepted] = co_await (std::move(dial) && acc.async_accept(nothrow));
    auto [ec, sock] = std::move(accepted);
    if (ec || !r) {
        std::fprintf(stderr, "loopback connection failed\n");
        std::exit(2);
    }
    co_return std::pair<ConnPtr, ConnPtr>{*r, std::make_shared<TcpConn>(std::move(sock))};
}

// Writes n bytes in chunks, then half-closes.
Task<void> pump(ConnPtr c, std::size_t n) {
    std::vector<char> buf(chunk, 'x');
    std::size_t sent = 0;
    while (sent < n) {
        std::size_t k = std::min(chunk, n - sent);
        auto w = co_await c->Write(asio::buffer(buf.data(), k));
        if (!w) {
            std::fprintf(stderr, "write failed: %s\n", w.error().message().c_str());
            std::exit(2);
        }
        sent += k;
    }
    (void)co_await c->CloseWrite();
}

// Reads until n bytes arrived.
Task<void> drain(ConnPtr c, std::size_t n, WaitGroup* wg) {
    std::vector<char> buf(chunk);
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await c->Read(asio::buffer(buf));
        if (!r) {
            std::fprintf(stderr, "read failed after %zu bytes: %s\n", got, r.error().message().c_str());
            std::exit(2);
        }
        got += *r;
    }
    wg->done();
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

Task<double> plainCopy(std::size_t n) {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await tcpPair();
    WaitGroup wg(ex);
    wg.add();
    auto t0 = Clock::now();
    spawn(ex, drain(b, n, &wg));
    spawn(ex, pump(a, n));
    co_await wg.wait();
    double s = seconds(t0);
    (void)a->Close();
    (void)b->Close();
    co_return double(n) / s;
}

struct Pair {
    SessionPtr cli, srv;
};

Task<Pair> sessions() {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await tcpPair();
    co_return Pair{Client(ex, a), Server(ex, b)};
}

Task<void> acceptAndDrain(SessionPtr srv, int streams, std::size_t each, WaitGroup* wg) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < streams; i++) {
        auto s = co_await srv->AcceptStream();
        if (!s) {
            std::fprintf(stderr, "accept failed: %s\n", s.error().message().c_str());
            std::exit(2);
        }
        spawn(ex, drain(*s, each, wg));
    }
}

Task<void> closeBoth(Pair p) {
    (void)p.cli->Close();
    co_await p.cli->Wait();
    co_await p.srv->Wait();
}

// Aggregate bytes per second of `streams` streams moving `each` bytes at once.
Task<double> muxCopy(int streams, std::size_t each) {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await sessions();
    WaitGroup wg(ex);
    wg.add(streams);
    auto t0 = Clock::now();
    spawn(ex, acceptAndDrain(p.srv, streams, each, &wg));
    for (int i = 0; i < streams; i++) {
        auto s = p.cli->OpenStream();
        if (!s) std::exit(2);
        spawn(ex, pump(*s, each));
    }
    co_await wg.wait();
    double s = seconds(t0);
    co_await closeBoth(p);
    co_return double(each) * streams / s;
}

// Resident set growth per open idle stream.
Task<double> idleStreams(int n) {
    auto p = co_await sessions();
    std::vector<StreamPtr> cli, srv;
    cli.reserve(n);
    srv.reserve(n);
    long before = rssBytes();
    char one = 'x';
    for (int i = 0; i < n; i++) {
        auto s = p.cli->OpenStream();
        if (!s) std::exit(2);
        auto w = co_await (*s)->Write(asio::buffer(&one, 1));
        auto a = co_await p.srv->AcceptStream();
        if (!w || !a) std::exit(2);
        char c;
        auto r = co_await (*a)->Read(asio::buffer(&c, 1));
        if (!r) std::exit(2);
        cli.push_back(std::move(*s));
        srv.push_back(std::move(*a));
    }
    // Let the window updates of the last reads go out.
    co_await sleepFor(20ms);
    long after = rssBytes();
    cli.clear();
    srv.clear();
    co_await closeBoth(p);
    co_return double(after - before) / n;
}

} // namespace

int main() {
    const std::size_t single = envSize("MUX_BENCH_SINGLE_BYTES", std::size_t(1) << 30);
    const std::size_t each = envSize("MUX_BENCH_MANY_BYTES", std::size_t(16) << 20);
    const int manyStreams = 100;
    const int idle = 10000;
    const int rounds = static_cast<int>(envSize("MUX_BENCH_ROUNDS", 3));

    // MUX_BENCH_ONLY=plain|single|many|idle runs one case (for profiling).
    const std::string only = std::getenv("MUX_BENCH_ONLY") ? std::getenv("MUX_BENCH_ONLY") : "";
    auto want = [&](const char* c) { return only.empty() || only == c; };

    // One thread runs the loop, as in the agent.
    asio::io_context io(1);
    double idleBytes = want("idle") ? runAwait(io, idleStreams(idle)) : 0;
    double base = 0, one = 0, many = 0;
    // The machine is shared: the best of a few rounds, taken in turn.
    for (int r = 0; r < rounds; r++) {
        if (want("plain")) base = std::max(base, runAwait(io, plainCopy(single)));
        if (want("single")) one = std::max(one, runAwait(io, muxCopy(1, single)));
        if (want("many")) many = std::max(many, runAwait(io, muxCopy(manyStreams, each)));
    }
    io.run();
    const double mib = 1024.0 * 1024.0;
    std::printf("plain_tcp_copy_mib_s=%.0f\n", base / mib);
    std::printf("mux_single_stream_mib_s=%.0f\n", one / mib);
    std::printf("mux_100_streams_mib_s=%.0f\n", many / mib);
    std::printf("idle_streams=%d rss_growth_per_stream_bytes=%.0f\n", idle, idleBytes);
    std::printf("mux_single_ratio=%.2f mux_many_ratio=%.2f idle_stream_bytes=%.0f\n", one / base, many / base,
                idleBytes);
    return 0;
}
