// Throughput of one TLS stream over loopback TCP through TlsConn (our
// in-memory BIO over any Conn), as a ratio against Asio's socket-bound
// ssl::stream doing the same transfer in the same process on the same loop.
// Both ends run in this process, so each figure includes the work of both the
// sender and the receiver. Cases: 64 KiB writes (a batched multiplexer
// write), 1 KiB writes (small frames, one record each), and both directions at
// once. Each case runs several times in turn and its best run counts, since
// the machine is shared.
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/tls/testing.h"
#include "lib/tls/tls_conn.h"

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tavro;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr int runs = 5;

// The default member initialisers run in declaration order, so ca must stay above id, sctx and
// cctx, which are built from it. Both implementations use these same two contexts, which keeps
// certificates and TLS settings equal between the compared runs.
struct Setup {
    tls::testing::Authority ca;
    tls::testing::Identity id = ca.issue({"bench.test"});
    tls::SslContextPtr sctx = tls::testing::serverContext(id);
    tls::SslContextPtr cctx = tls::testing::clientContext(ca);
};

// Exits the whole process rather than throwing, so a failed run can never reach the timing code
// and be counted as a result.
void die(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

// ---- TlsConn ----

Task<void> tlsSend(ConnPtr c, std::size_t total, std::size_t chunk) {
    std::vector<char> buf(chunk, 'x');
    // The last write is cut to what remains, so exactly total bytes go out even if chunk does not
    // divide it. The receiver depends on this, because it stops on a byte count and not on end of
    // stream.
    for (std::size_t sent = 0; sent < total;) {
        std::size_t n = std::min(chunk, total - sent);
        auto w = co_await c->Write(asio::buffer(buf.data(), n));
        if (!w) die("TlsConn write");
        sent += n;
    }
}

Task<void> tlsReceive(ConnPtr c, std::size_t total) {
    std::vector<char> buf(64 * 1024);
    for (std::size_t got = 0; got < total;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) die("TlsConn read");
        got += *n;
    }
}

// Returns seconds, not a rate, and total is the amount per direction. main() doubles the bytes for
// two-way cases.
Task<double> tlsConnRun(Setup* s, std::size_t total, std::size_t chunk, bool both) {
    auto [a, b] = co_await tcpPair();
    auto c = tls::TlsConn::Client(a, s->cctx, {.ServerName = "bench.test"});
    auto v = tls::TlsConn::Server(b, s->sctx);
    if (!c || !v) die("TlsConn setup");
    ConnPtr client = *c, server = *v;
    auto hs = (*c)->Handshake() && (*v)->Handshake();
    // Both handshakes have to run concurrently, since each side waits for messages from the other;
    // awaiting one before starting the other would never finish.
    auto [ch, sh] = co_await std::move(hs);
    if (!ch || !sh) die("TlsConn handshake");
    // The clock starts after connecting and handshaking, so only the bulk transfer is measured.
    auto t0 = Clock::now();
    if (both) {
        // The four transfers interleave on one loop, and the combined await ends when the last of
        // them does, so the time covers the slower direction.
        auto all = tlsSend(client, total, chunk) && tlsReceive(server, total) &&
                   tlsSend(server, total, chunk) && tlsReceive(client, total);
        co_await std::move(all);
    } else {
        auto all = tlsSend(client, total, chunk) && tlsReceive(server, total);
        co_await std::move(all);
    }
    // Taken before the Close() calls to keep connection teardown out of the figure.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)client->Close();
    (void)server->Close();
    co_return secs;
}

// ---- asio::ssl::stream<tcp::socket> ----

using Stream = ssl::stream<tcp::socket>;

Task<void> asioSend(Stream* st, std::size_t total, std::size_t chunk) {
    std::vector<char> buf(chunk, 'x');
    for (std::size_t sent = 0; sent < total;) {
        std::size_t n = std::min(chunk, total - sent);
        // async_write completes only when the whole buffer is written or an error occurs, so w is
        // not needed and n can be added to sent.
        auto [ec, w] = co_await asio::async_write(*st, asio::buffer(buf.data(), n), nothrow);
        if (ec) die("asio write");
        sent += n;
    }
}

Task<void> asioReceive(Stream* st, std::size_t total) {
    std::vector<char> buf(64 * 1024);
    for (std::size_t got = 0; got < total;) {
        auto [ec, n] = co_await st->async_read_some(asio::buffer(buf), nothrow);
        if (ec) die("asio read");
        got += n;
    }
}

Task<void> connectTo(tcp::socket* s, tcp::endpoint ep) {
    auto [ec] = co_await s->async_connect(ep, nothrow);
    if (ec) die("asio connect");
}

Task<void> acceptInto(tcp::acceptor* acc, tcp::socket* s) {
    auto [ec] = co_await acc->async_accept(*s, nothrow);
    if (ec) die("asio accept");
}

Task<void> handshake(Stream* st, ssl::stream_base::handshake_type t) {
    auto [ec] = co_await st->async_handshake(t, nothrow);
    if (ec) die("asio handshake");
}

Task<double> asioRun(Setup* s, std::size_t total, std::size_t chunk, bool both) {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which local_endpoint() then reports. The acceptor
    // already listens once constructed, so the connect may start before the accept does.
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    Stream client(ex, *s->cctx), server(ex, *s->sctx);
    auto conn = connectTo(&client.next_layer(), acc.local_endpoint());
    auto accept = acceptInto(&acc, &server.next_layer());
    auto ends = std::move(conn) && std::move(accept);
    co_await std::move(ends);
    client.next_layer().set_option(tcp::no_delay(true));
    server.next_layer().set_option(tcp::no_delay(true));
    // Peer verification, the SNI name and the host name check must be set before the handshake
    // below, which is where they take effect. The name matches the one the certificate in Setup
    // was issued for.
    client.set_verify_mode(ssl::verify_peer);
    SSL_set_tlsext_host_name(client.native_handle(), "bench.test");
    client.set_verify_callback(ssl::host_name_verification("bench.test"));
    auto hs = handshake(&client, ssl::stream_base::client) && handshake(&server, ssl::stream_base::server);
    co_await std::move(hs);
    auto t0 = Clock::now();
    if (both) {
        auto all = asioSend(&client, total, chunk) && asioReceive(&server, total) &&
                   asioSend(&server, total, chunk) && asioReceive(&client, total);
        co_await std::move(all);
    } else {
        auto all = asioSend(&client, total, chunk) && asioReceive(&server, total);
        co_await std::move(all);
    }
    co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    asio::io_context io;
    Setup s;
    struct Case {
        const char* name;
        std::size_t chunk;
        bool both;
        std::size_t total;
    };
    // Totals are per direction. With the default 512 the cases move 512 MiB, 64 MiB (65,536 writes
    // of 1 KiB) and 256 MiB each way, so the two-way case carries 512 MiB altogether.
    std::vector<Case> cases = {
        {"64 KiB writes, one way", 64 * 1024, false, mib << 20},
        {"1 KiB writes, one way", 1024, false, (mib << 20) / 8},
        {"64 KiB writes, both ways", 64 * 1024, true, (mib << 20) / 2},
    };
    std::printf("%-26s %12s %12s %8s\n", "case", "asio MiB/s", "ours MiB/s", "ratio");
    for (const auto& c : cases) {
        // These hold seconds, so the best run is the minimum, and 1e9 is merely a start value that
        // any real run undercuts.
        double bestAsio = 1e9, bestOurs = 1e9;
        for (int i = 0; i < runs; ++i) {
            bestAsio = std::min(bestAsio, runAwait(io, asioRun(&s, c.total, c.chunk, c.both)));
            bestOurs = std::min(bestOurs, runAwait(io, tlsConnRun(&s, c.total, c.chunk, c.both)));
        }
        double bytes = static_cast<double>(c.total) * (c.both ? 2 : 1);
        double a = bytes / bestAsio / (1 << 20), o = bytes / bestOurs / (1 << 20);
        // The ratio is ours over Asio: above 1 means TlsConn was faster. For example, 900 against
        // 1000 MiB/s prints 0.90.
        std::printf("%-26s %12.0f %12.0f %8.2f\n", c.name, a, o, o / a);
    }
    return 0;
}
