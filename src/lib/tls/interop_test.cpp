// TlsConn as a client of a socket-bound TLS stream: the peers it meets in
// proxies and local services end streams, half close and pick protocols in
// their own way.
#include "lib/base/testing.h"
#include "lib/tls/testing.h"
#include "lib/tls/tls_conn.h"

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

using namespace tavro;
using namespace tavro::tls;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
namespace tt = tavro::tls::testing;

namespace {

// The authority every test server's certificate comes from.
const tt::Authority& loopbackCa() {
    // Made once, on first use. listen() signs with this instance and the tests trust it, so the
    // two must match: another Authority has its own key, and its leaves would not verify here.
    static const tt::Authority ca;
    return ca;
}

using SslSock = asio::ssl::stream<tcp::socket>;

// Echoes what the client sends until its close_notify, then answers "done"
// and ends its own side: a half-closing TLS peer.
Task<void> serveEchoThenDone(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> ctx) {
    // The nothrow token hands errors back as values, so a failed accept ends this coroutine
    // quietly and the test sees the failure from the client's side.
    auto [aec, sock] = co_await acc->async_accept(nothrow);
    if (aec) co_return;
    SslSock s(std::move(sock), *ctx);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (hec) co_return;
    std::array<char, 4096> buf;
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
        // The client's close_notify arrives here as an end-of-file error. It closes only the
        // client's direction, so this side can still write.
        if (rec) break;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), nothrow);
        if (wec) co_return;
    }
    auto done = co_await asio::async_write(s, asio::buffer(std::string_view("done")), nothrow);
    (void)done;
    // Sends this side's close_notify, which is what lets the client's readAll() finish with
    // ErrEOF.
    auto shut = co_await s.async_shutdown(nothrow);
    (void)shut;
}

// Handshakes and then stays silent.
Task<void> serveSilently(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> ctx) {
    auto [aec, sock] = co_await acc->async_accept(nothrow);
    if (aec) co_return;
    SslSock s(std::move(sock), *ctx);
    // The result is ignored because some clients refuse the certificate on purpose; the read below
    // then simply fails.
    auto hs = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
    (void)hs;
    std::array<char, 16> buf;
    // Waits for data the tests never send. The pending read keeps the socket open; returning at
    // once would destroy it, and the client would see the stream end instead of reaching its
    // deadline.
    auto r = co_await s.async_read_some(asio::buffer(buf), nothrow);
    (void)r;
}

// A listening socket with the TLS context for its connections. Both are shared, so the serving
// coroutine holds them through its own parameters.
struct Server {
    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<asio::ssl::context> ctx;
    // The port is read back from the socket, since listen() binds to port 0 and the system picks a
    // free one.
    std::string addr() const { return "127.0.0.1:" + std::to_string(acc->local_endpoint().port()); }
};

Server listen(asio::io_context& io) {
    return {std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
            tt::serverContext(loopbackCa().issue({"localhost", "127.0.0.1"}))};
}

Task<Result<std::string>> readAll(ConnPtr c) {
    std::string out;
    std::array<char, 1024> buf;
    for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) {
            // ErrEOF is the normal end and yields everything gathered; any other error discards
            // the partial text and is returned instead.
            if (n.error().is(ErrEOF)) co_return out;
            co_return fail(n.error());
        }
        out.append(buf.data(), *n);
    }
}

// Connects to addr but checks the certificate against name, so a test can reach the loopback
// server while expecting a different host.
Task<Result<ConnPtr>> dialTls(std::string addr, std::shared_ptr<asio::ssl::context> roots, std::string name) {
    auto tcpDial = dialTcp(addr);
    auto raw = co_await std::move(tcpDial);
    if (!raw) co_return fail(raw.error());
    // With AllowTruncation, a peer that drops the connection without close_notify reads as ErrEOF
    // rather than ErrUnexpectedEOF. If the handshake fails, dialTLS closes the raw connection
    // itself.
    auto hs = dialTLS(*raw, roots, {.ServerName = name, .AllowTruncation = true});
    auto tls = co_await std::move(hs);
    if (!tls) co_return fail(tls.error());
    co_return ConnPtr(*tls);
}

} // namespace

// The server answers "done" only after seeing close_notify, so "pingdone" proves both that the
// half-close went out and that reading still worked after it.
TEST(TlsConnInterop, HalfClosesAndKeepsReading) {
    asio::io_context io;
    auto srv = listen(io);
    spawn(io.get_executor(), serveEchoThenDone(srv.acc, srv.ctx));
    auto roots = tt::clientContext(loopbackCa());
    auto got = runAwait(
        io, [](std::string addr, std::shared_ptr<asio::ssl::context> roots) -> Task<Result<std::string>> {
            auto dial = dialTls(addr, roots, "localhost");
            auto c = co_await std::move(dial);
            if (!c) co_return fail(c.error());
            std::string ping = "ping";
            // Two pieces of 2 bytes are gathered into one 4-byte write, and the count returned
            // covers both.
            std::array<asio::const_buffer, 2> pieces{asio::buffer(ping.data(), 2),
                                                     asio::buffer(ping.data() + 2, 2)};
            auto w = co_await (*c)->Writev(pieces);
            if (!w) co_return fail(w.error());
            EXPECT_EQ(*w, 4u);
            auto cw = co_await (*c)->CloseWrite();
            if (!cw) co_return fail(cw.error());
            // Writing after the half-close is refused; reading goes on.
            auto late = co_await (*c)->Write(asio::buffer(ping));
            EXPECT_FALSE(late.has_value());
            auto rest = readAll(*c);
            auto all = co_await std::move(rest);
            (void)(*c)->Close();
            co_return all;
        }(srv.addr(), roots));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "pingdone");
}

// The address dialled is the same in each case; only the expected name and the trusted root vary.
// Host names and IP addresses take separate paths in applyServerName(), hence a match and a
// mismatch for both.
TEST(TlsConnInterop, RefusesCertificatesThatDoNotMatch) {
    struct Case {
        const char* name;
        bool trusted;
        bool ok;
        const char* contains;
    } cases[] = {
        {"localhost", true, true, ""},
        {"127.0.0.1", true, true, ""},
        {"other.test", true, false, "failed to verify certificate: hostname mismatch"},
        {"127.0.0.2", true, false, "failed to verify certificate: IP address mismatch"},
        {"localhost", false, false, "failed to verify certificate"},
    };
    // Its root did not sign the server's leaf, so "localhost" fails on the chain although the name
    // matches.
    tt::Authority stranger("stranger");
    for (const auto& c : cases) {
        // Each case gets its own loop and server, because serveSilently() accepts a single
        // connection.
        asio::io_context io;
        auto srv = listen(io);
        spawn(io.get_executor(), serveSilently(srv.acc, srv.ctx));
        auto roots = tt::clientContext(c.trusted ? loopbackCa() : stranger);
        auto r = runAwait(io, dialTls(srv.addr(), roots, c.name));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            // Only part of the message is compared, since sslError() puts "tls: " in front and may
            // append the name that was wanted.
            EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
        } else {
            (void)(*r)->Close();
        }
    }
}

TEST(TlsConnInterop, NegotiatesOfferedProtocol) {
    asio::io_context io;
    auto srv = listen(io);
    // The server prefers "1/gzip" when offered.
    SSL_CTX_set_alpn_select_cb(
        srv.ctx->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) -> int {
            // Protocols in wire form, each behind a length byte: 6 for "1/gzip", 1 for "1". The
            // literals are split because a hex escape takes in every hex digit that follows, so
            // "\x06" joined to "1/gzip" would swallow the 1.
            static const unsigned char pref[] = "\x06"
                                                "1/gzip"
                                                "\x01"
                                                "1";
            unsigned char* sel = nullptr;
            // Walks the server's list first, so its order decides. The size less one leaves out
            // the literal's closing zero, giving 9 bytes. The return value must be checked, as sel
            // can be set even when nothing matches.
            if (SSL_select_next_proto(&sel, outlen, pref, sizeof pref - 1, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED)
                return SSL_TLSEXT_ERR_NOACK;
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    spawn(io.get_executor(), serveSilently(srv.acc, srv.ctx));
    auto roots = tt::clientContext(loopbackCa());
    auto proto =
        runAwait(io, [](std::string addr, std::shared_ptr<asio::ssl::context> roots) -> Task<std::string> {
            auto tcpDial = dialTcp(addr);
            auto raw = co_await std::move(tcpDial);
            if (!raw) co_return "dial: " + raw.error().message();
            // Built with TlsConn::Client rather than dialTls(), which offers no protocols. The
            // handshake is then run by hand, and the protocol is read after it because nothing is
            // agreed before.
            auto made = TlsConn::Client(*raw, roots, {.ServerName = "localhost", .ALPN = {"1/gzip", "1"}});
            EXPECT_TRUE(made.has_value());
            if (!made) co_return "client: " + made.error().message();
            auto tls = *made;
            auto hs = co_await tls->Handshake();
            // Failures come back as labelled text, so the final comparison shows which step went
            // wrong.
            if (!hs) co_return "handshake: " + hs.error().message();
            auto p = tls->NegotiatedProtocol();
            (void)tls->Close();
            co_return p;
        }(srv.addr(), roots));
    EXPECT_EQ(proto, "1/gzip");
}

TEST(TlsConnInterop, ReadsEndAtDeadlineAndOnCancellation) {
    asio::io_context io;
    auto srv = listen(io);
    spawn(io.get_executor(), serveSilently(srv.acc, srv.ctx));
    auto roots = tt::clientContext(loopbackCa());
    runAwait(io, [](std::string addr, std::shared_ptr<asio::ssl::context> roots) -> Task<void> {
        auto dial = dialTls(addr, roots, "localhost");
        auto c = co_await std::move(dial);
        EXPECT_TRUE(c.has_value());
        if (!c) co_return;
        std::array<char, 16> buf;
        (*c)->SetReadDeadline(Clock::now() + 50ms);
        // The server is silent, so only the deadline can end this read. A timeout is not kept as
        // the connection's read error, which leaves the next read free to wait again.
        auto n = co_await (*c)->Read(asio::buffer(buf));
        EXPECT_FALSE(n.has_value());
        if (!n) {
            EXPECT_TRUE(n.error().is(ErrTimeout)) << n.error().message();
        }
        (*c)->SetReadDeadline(noDeadline);
        // A time limit around the read cancels it.
        auto read = (*c)->Read(asio::buffer(buf));
        // The deadline has been lifted, so here the 50 ms limit is what ends the read.
        auto limited = co_await withTimeout(std::move(read), 50ms);
        EXPECT_FALSE(limited.has_value());
        (void)(*c)->Close();
    }(srv.addr(), roots));
}
