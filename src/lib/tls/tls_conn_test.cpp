/*
 * Exercises TlsConn from both ends: a client and a server TLS connection are joined over loopback
 * TCP, over a counting wrapper or over another TLS pair, and run inside one io_context. The
 * fixture supplies a test authority, a server identity and the two contexts; handshakePair joins
 * the ends and hands back both handshake results, so tests can examine failures as well as
 * successes. Transfer tests send position-dependent bytes, then CloseWrite, and the receiving side
 * reads until ErrEOF, so content and orderly ending are checked together. Whatever waits for the
 * other end has to run concurrently with it, which is why many tests join tasks with && before
 * awaiting.
 */
#include "lib/base/async.h"
#include "lib/base/forwarding_conn.h"
#include "lib/base/testing.h"
#include "lib/tls/testing.h"
#include "lib/tls/tls_conn.h"

#include <array>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <numeric>
#include <openssl/ssl.h>

namespace tavro::tls {
namespace {

using namespace std::chrono_literals;
using testing::Authority;
using ::testing::HasSubstr;
using testing::Identity;

// The byte at offset i of a test stream: position-dependent, so lost,
// repeated or reordered bytes show.
inline char patternAt(std::uint64_t i, std::uint64_t seed) {
    // The arithmetic is 64-bit and the cast keeps bits 13 to 20 of the product. Offset 0 with seed
    // 1 gives 0x9E3779B1 >> 13 = 0x4F1BB, so byte 0xBB; offset 1 gives 0x77. The seed only shifts
    // the sequence: seed 2 at offset 0 equals seed 1 at offset 1.
    return static_cast<char>(((i + seed) * 2654435761u) >> 13);
}

// Both ends with their handshake results. A failed handshake is kept as a value here, so a test
// can still inspect or read from the connections afterwards.
struct Ends {
    std::shared_ptr<TlsConn> client, server;
    Result<void> clientHs, serverHs;
};

// Handshakes a client and a server over a fresh loopback TCP pair, or over
// the given lower pair.
Task<Ends> handshakePair(SslContextPtr cctx, ClientOptions copts, SslContextPtr sctx, ServerOptions sopts,
                         std::pair<ConnPtr, ConnPtr> lower = {}) {
    // Only the first half is tested, so a caller that passes a pair must fill in both halves.
    if (!lower.first) lower = co_await tcpPair();
    // One absolute deadline on both transports turns a stuck handshake into an error instead of a
    // hanging test.
    auto deadline = Clock::now() + 10s;
    lower.first->SetDeadline(deadline);
    lower.second->SetDeadline(deadline);
    auto c = TlsConn::Client(lower.first, cctx, std::move(copts));
    auto s = TlsConn::Server(lower.second, sctx, std::move(sopts));
    // Refused options are a setup mistake and throw; failures of the handshake itself travel in
    // Ends.
    if (!c || !s) throw std::runtime_error("cannot create connections");
    Ends e{*c, *s, {}, {}};
    // The two handshakes must run at the same time, because each waits for messages from the
    // other. Awaited one after the other, the first would stall until the deadline.
    auto both = e.client->Handshake() && e.server->Handshake();
    auto [ch, sh] = co_await std::move(both);
    e.clientHs = ch;
    e.serverHs = sh;
    // The deadline is a fixed point in time, so if it stayed set, reads and writes made more than
    // ten seconds after the start would time out in the middle of a test.
    lower.first->SetDeadline(noDeadline);
    lower.second->SetDeadline(noDeadline);
    co_return e;
}

// Members are built in declaration order, and the order matters: the authority issues the server
// identity, from which the contexts are made. Each test gets a fresh fixture, so a test may alter
// sctx without affecting the others.
class TlsConnTest : public ::testing::Test {
protected:
    asio::io_context io;
    Authority ca;
    Identity server = ca.issue({"tunnel.example.test", "127.0.0.1"});
    SslContextPtr sctx = testing::serverContext(server);
    SslContextPtr cctx = testing::clientContext(ca);

    // Drives the handshake to its end on io and returns even when it failed; callers check
    // clientHs and serverHs themselves. The default name is one that the fixture's certificate
    // carries.
    Ends connect(ClientOptions copts = {.ServerName = "tunnel.example.test"}, ServerOptions sopts = {}) {
        return runAwait(io, handshakePair(cctx, std::move(copts), sctx, std::move(sopts)));
    }
};

// The name the client sent as SNI, as the server saw it.
std::string sniSeen(const TlsConn& server) {
    // OpenSSL returns null when the client sent no SNI, and a std::string must not be built from
    // null.
    const char* n = SSL_get_servername(server.native(), TLSEXT_NAMETYPE_host_name);
    return n ? n : "";
}

TEST_F(TlsConnTest, HandshakeVerifiesTheServerAgainstRootsAndName) {
    Authority other("Someone Else's Root");
    struct Case {
        const char* what;
        std::string name;
        SslContextPtr ctx;
        std::string wantErr; // empty: success
        std::string wantSni;
    };
    std::vector<Case> cases = {
        {"matching name", "tunnel.example.test", cctx, "", "tunnel.example.test"},
        {"ip address name", "127.0.0.1", cctx, "", ""},
        {"wrong name", "other.example.test", cctx, "hostname mismatch", "other.example.test"},
        {"wrong address", "127.0.0.2", cctx, "IP address mismatch", ""},
        {"unknown root", "tunnel.example.test", testing::clientContext(other),
         "tls: failed to verify certificate: unable to get local issuer certificate", "tunnel.example.test"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = runAwait(io, handshakePair(c.ctx, {.ServerName = c.name}, sctx, {}));
        // This holds for the failing cases too: SNI travels in the client's first message, before
        // the client has seen any certificate.
        EXPECT_EQ(sniSeen(*e.server), c.wantSni);
        if (c.wantErr.empty()) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(e.clientHs.has_value()) << e.clientHs.error().message();
            EXPECT_TRUE(e.serverHs.has_value()) << e.serverHs.error().message();
            EXPECT_TRUE(e.client->HandshakeComplete());
            EXPECT_EQ(e.client->Version(), "TLSv1.3");
        } else {
            ASSERT_FALSE(e.clientHs.has_value());
            EXPECT_THAT(e.clientHs.error().message(), HasSubstr(c.wantErr));
            EXPECT_THAT(e.clientHs.error().message(), HasSubstr("tls: failed to verify certificate: "));
            // The client's alert tells the server why.
            ASSERT_FALSE(e.serverHs.has_value());
            EXPECT_THAT(e.serverHs.error().message(), HasSubstr("alert"));
            // Later reads and writes report the same failure, never data.
            std::array<char, 8> b{};
            // The handshake is not run again here: its stored failure comes back, which is why the
            // message must equal the one in clientHs.
            auto r = runAwait(io, e.client->Read(asio::buffer(b)));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), e.clientHs.error().message());
        }
        (void)e.client->Close();
        (void)e.server->Close();
    }
}

TEST_F(TlsConnTest, InsecureSkipVerifyAcceptsAnyCertificate) {
    Authority other("Someone Else's Root");
    // Both checks would fail here: the context trusts a different root, and nope.test is not in
    // the certificate. Success therefore shows that the chain and the name are both ignored.
    auto e = runAwait(io, handshakePair(testing::clientContext(other),
                                        {.ServerName = "nope.test", .InsecureSkipVerify = true}, sctx, {}));
    EXPECT_TRUE(e.clientHs.has_value());
    EXPECT_TRUE(e.serverHs.has_value());
}

TEST_F(TlsConnTest, ApplicationProtocolNegotiation) {
    struct Case {
        const char* what;
        std::vector<std::string> offered;
        std::vector<std::string> supported; // empty: server has no selector
        std::string want;
    };
    // In the second case the client lists "1" first, yet "1/gzip" wins because the server's list
    // is walked first. With no protocol in common the handshake still succeeds and both ends
    // report an empty name.
    std::vector<Case> cases = {
        {"first choice", {"1/gzip", "1"}, {"1/gzip", "1"}, "1/gzip"},
        {"server preference wins", {"1", "1/gzip"}, {"1/gzip", "1"}, "1/gzip"},
        {"only the plain protocol", {"1/gzip", "1"}, {"1"}, "1"},
        {"no overlap", {"h2"}, {"1"}, ""},
        {"server selects nothing", {"1/gzip", "1"}, {}, ""},
        {"client offers nothing", {}, {"1"}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions so;
        // An empty list leaves the selector unset, which covers a server without any selector
        // rather than one that has a selector and finds no match.
        if (!c.supported.empty()) so.SelectALPN = preferALPN(c.supported);
        auto e = connect({.ServerName = "tunnel.example.test", .ALPN = c.offered}, so);
        ASSERT_TRUE(e.clientHs.has_value()) << e.clientHs.error().message();
        ASSERT_TRUE(e.serverHs.has_value()) << e.serverHs.error().message();
        EXPECT_EQ(e.client->NegotiatedProtocol(), c.want);
        EXPECT_EQ(e.server->NegotiatedProtocol(), c.want);
    }
    // ALPN encodes each name behind a one-byte length, so 256 is the first length that cannot be
    // expressed.
    EXPECT_FALSE(TlsConn::Client(nullptr, cctx, {.ALPN = {std::string(256, 'x')}}).has_value());
}

TEST_F(TlsConnTest, ClientCertificatesWhenTheServerAsksForThem) {
    // This changes the fixture's shared sctx, so the second handshake below, made through
    // connect() with a client that has no certificate, meets the same demand.
    testing::requireClientCerts(sctx, ca);
    auto clientId = ca.issue({"agent-7"});

    auto with = runAwait(io, handshakePair(testing::clientContext(ca, &clientId),
                                           {.ServerName = "tunnel.example.test"}, sctx, {}));
    ASSERT_TRUE(with.serverHs.has_value()) << with.serverHs.error().message();
    auto peer = with.server->PeerCertificate();
    ASSERT_TRUE(peer);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "agent-7");
    EXPECT_TRUE(with.client->PeerCertificate());

    auto without = connect();
    // Nothing is asserted about clientHs: in TLS 1.3 the client finishes its side before the
    // server has judged the client's certificate message.
    ASSERT_FALSE(without.serverHs.has_value());
    EXPECT_THAT(without.serverHs.error().message(), HasSubstr("certificate"));
    // With TLS 1.3 the client learns of the refusal on its first read.
    std::array<char, 8> b{};
    auto r = runAwait(io, without.client->Read(asio::buffer(b)));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("alert certificate required"));
}

// Writes total bytes of the pattern in a mix of sizes and shapes: single
// large writes, and Writev calls of many small pieces. Then CloseWrite.
Task<Result<void>> sendPattern(ConnPtr c, std::uint64_t total, std::uint64_t seed) {
    std::vector<char> buf(300 * 1024);
    std::uint64_t sent = 0;
    std::size_t round = 0;
    while (sent < total) {
        // Rounds cycle through a 307200-byte Write, a 7000-byte Write and a 7000-byte Writev of 70
        // pieces, 100 bytes each. The last round is cut to what remains. No round exceeds the
        // buffer, which is sized for the largest.
        std::size_t n = std::min<std::uint64_t>(total - sent, (round % 3 == 0) ? 300 * 1024 : 7000);
        for (std::size_t i = 0; i < n; ++i)
            buf[i] = patternAt(sent + i, seed);
        if (round % 3 == 2) {
            std::vector<asio::const_buffer> pieces;
            for (std::size_t off = 0; off < n; off += 100)
                pieces.emplace_back(buf.data() + off, std::min<std::size_t>(100, n - off));
            // The pieces point into buf, which is refilled only after this call has completed.
            auto w = co_await c->Writev(pieces);
            if (!w) co_return fail(w.error());
            if (*w != n) co_return fail("short writev");
        } else {
            auto w = co_await c->Write(asio::buffer(buf.data(), n));
            if (!w) co_return fail(w.error());
        }
        sent += n;
        ++round;
    }
    // The receiver stops only at ErrEOF, so without this close_notify receivePattern would wait
    // forever.
    co_return co_await c->CloseWrite();
}

// Reads until ErrEOF, checking every byte; returns the count.
Task<Result<std::uint64_t>> receivePattern(ConnPtr c, std::uint64_t seed) {
    std::vector<char> buf(70 * 1024);
    std::uint64_t got = 0;
    std::size_t round = 0;
    for (;;) {
        // Read sizes alternate between 71680 and 1000 bytes. The small one is less than a full 16
        // KiB record, so decrypted bytes left over from one call have to survive until the next.
        std::size_t want = (round++ % 2 == 0) ? buf.size() : 1000;
        auto n = co_await c->Read(asio::buffer(buf.data(), want));
        if (!n) {
            // Only an orderly end counts as success. A stream cut off without close_notify reports
            // ErrUnexpectedEOF and comes back as a failure.
            if (n.error().is(ErrEOF)) co_return got;
            co_return fail(n.error());
        }
        for (std::size_t i = 0; i < *n; ++i) {
            if (buf[i] != patternAt(got + i, seed))
                co_return fail("corrupt byte at " + std::to_string(got + i));
        }
        got += *n;
    }
}

// Element 0 is the count received by a, element 1 the count received by b. The seeds cross over: a
// sends with seed 1 and b checks with seed 1, so a stream delivered to the wrong end would show as
// corrupt.
Task<std::array<Result<std::uint64_t>, 2>> exchange(ConnPtr a, ConnPtr b, std::uint64_t total) {
    // Each end reads and writes at the same time.
    auto all =
        sendPattern(a, total, 1) && receivePattern(a, 2) && sendPattern(b, total, 2) && receivePattern(b, 1);
    auto [sa, ra, sb, rb] = co_await std::move(all);
    // A send failure fills both slots, so callers that check only the two counts still see it.
    if (!sa) co_return std::array<Result<std::uint64_t>, 2>{fail(sa.error()), fail(sa.error())};
    if (!sb) co_return std::array<Result<std::uint64_t>, 2>{fail(sb.error()), fail(sb.error())};
    co_return std::array<Result<std::uint64_t>, 2>{ra, rb};
}

TEST_F(TlsConnTest, LargeTransferBothWaysAtOnce) {
    auto e = connect();
    ASSERT_TRUE(e.clientHs.has_value());
    constexpr std::uint64_t total = 32ull << 20;
    auto [toClient, toServer] = runAwait(io, exchange(e.client, e.server, total));
    ASSERT_TRUE(toClient.has_value()) << toClient.error().message();
    ASSERT_TRUE(toServer.has_value()) << toServer.error().message();
    EXPECT_EQ(*toClient, total);
    EXPECT_EQ(*toServer, total);
}

TEST_F(TlsConnTest, TlsOverTls) {
    auto outer = connect();
    ASSERT_TRUE(outer.clientHs.has_value());
    // The same authority signs the inner certificate, so cctx verifies both layers; only the
    // expected name differs.
    Identity inner = ca.issue({"inner.example.test"});
    auto innerSrv = testing::serverContext(inner);
    std::pair<ConnPtr, ConnPtr> lower{outer.client, outer.server};
    auto e = runAwait(io, handshakePair(cctx, {.ServerName = "inner.example.test", .ALPN = {"x"}}, innerSrv,
                                        {.SelectALPN = preferALPN({"x"})}, lower));
    ASSERT_TRUE(e.clientHs.has_value()) << e.clientHs.error().message();
    ASSERT_TRUE(e.serverHs.has_value()) << e.serverHs.error().message();
    EXPECT_EQ(e.client->NegotiatedProtocol(), "x");
    constexpr std::uint64_t total = 4ull << 20;
    auto [toClient, toServer] = runAwait(io, exchange(e.client, e.server, total));
    ASSERT_TRUE(toClient.has_value()) << toClient.error().message();
    ASSERT_TRUE(toServer.has_value()) << toServer.error().message();
    EXPECT_EQ(*toClient, total);
    EXPECT_EQ(*toServer, total);
    // The inner close_notify ended the inner streams only; the outer ones
    // still carry bytes.
    auto w = runAwait(io, outer.client->Write(asio::buffer("after", 5)));
    ASSERT_TRUE(w.has_value());
}

// Returns the whole text only on an orderly end; on any other error the bytes gathered so far are
// dropped. Called again after the end, it returns an empty string.
Task<Result<std::string>> readAll(ConnPtr c) {
    std::string out;
    std::array<char, 4096> b{};
    for (;;) {
        auto n = co_await c->Read(asio::buffer(b));
        if (!n) {
            if (n.error().is(ErrEOF)) co_return out;
            co_return fail(n.error());
        }
        out.append(b.data(), *n);
    }
}

// Counts what reaches the connection below.
class CountingConn final : public ForwardingConn<> {
public:
    explicit CountingConn(ConnPtr c) : ForwardingConn(std::move(c)) {}
    Task<Result<std::size_t>> Write(asio::const_buffer b) override {
        // These overrides are not coroutines, so the counters move when the method is called,
        // whatever becomes of the returned task. The bytes are those requested, not those the
        // connection below accepted.
        ++writes;
        bytes += b.size();
        return lower_->Write(b);
    }
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override {
        ++writes;
        for (auto& b : bufs)
            bytes += b.size();
        return lower_->Writev(bufs);
    }
    int writes = 0;
    std::size_t bytes = 0;
};

TEST_F(TlsConnTest, HalfCloseSendsCloseNotifyAndKeepsReading) {
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        // The cap must be set before connect(), since a connection takes its settings from the
        // context when it is created. The client is not capped and negotiates down to TLS 1.2 in
        // the second pass.
        SSL_CTX_set_max_proto_version(sctx->native_handle(), version);
        auto e = connect();
        ASSERT_TRUE(e.clientHs.has_value());
        // The connections are passed as parameters because a coroutine copies these into its own
        // frame. Captures would stay in the lambda object and dangle if that went away first.
        // Checks inside use EXPECT, since ASSERT contains a plain return, which a coroutine does
        // not allow.
        auto run = [](std::shared_ptr<TlsConn> client, std::shared_ptr<TlsConn> server) -> Task<void> {
            auto w = co_await client->Write(asio::buffer("request", 7));
            EXPECT_TRUE(w.has_value());
            auto cw = co_await client->CloseWrite();
            EXPECT_TRUE(cw.has_value());
            auto again = co_await client->CloseWrite();
            EXPECT_TRUE(again.has_value());
            auto late = co_await client->Write(asio::buffer("x", 1));
            EXPECT_FALSE(late.has_value());
            if (!late) {
                EXPECT_EQ(late.error().message(), "tls: protocol is shutdown");
            }

            // The server reads the request to its end, then answers: the
            // client's read direction is still open.
            auto req = co_await readAll(server);
            // The "?" stands for an error, which keeps a failed read distinct from a stream that
            // ended empty; the next check depends on that.
            EXPECT_EQ(req.value_or("?"), "request");
            auto more = co_await readAll(server);
            EXPECT_EQ(more.value_or("?"), ""); // the end stays the end
            auto sw = co_await server->Write(asio::buffer("response", 8));
            EXPECT_TRUE(sw.has_value());
            auto scw = co_await server->CloseWrite();
            EXPECT_TRUE(scw.has_value());
            auto resp = co_await readAll(client);
            EXPECT_EQ(resp.value_or("?"), "response");
        };
        runAwait(io, run(e.client, e.server));
    }
}

// Frame-like pieces (small headers between payloads of all sizes) one way
// into a read buffer that grows, the half close reaching the transport, then
// the other direction; the server saw the name the client asked for.
TEST_F(TlsConnTest, ManyBuffersOneWayHalfCloseThenTheOther) {
    // The server's buffer starts at 8 KiB and needs five doublings to reach 256 KiB, so the
    // transfer has to be large enough to keep filling it.
    auto e = connect({.ServerName = "tunnel.example.test", .CloseWriteBelow = true},
                     {.ReadBuffer = 256 * 1024, .GrowReadBuffer = true, .CloseWriteBelow = true});
    ASSERT_TRUE(e.clientHs.has_value()) << e.clientHs.error().message();
    EXPECT_EQ(e.server->ServerName(), "tunnel.example.test");
    std::string all;
    std::vector<std::string> pieces;
    // Makes 400 buffers, 1931900 bytes in all. Payloads run from 0 bytes (i = 0, an empty buffer
    // in the middle of the list) to 19303 (i = 199), and from i = 169 on they exceed one 16 KiB
    // record.
    for (int i = 0; i < 200; i++) {
        pieces.push_back(std::string(8, static_cast<char>('A' + i % 26)));
        pieces.push_back(
            std::string(static_cast<std::size_t>(i * 97 % 70000), static_cast<char>('a' + i % 26)));
    }
    // Buffers are taken only once pieces has stopped growing. Growth may move the strings, and
    // short ones can keep their bytes inside the object, which would leave earlier pointers
    // dangling.
    std::vector<asio::const_buffer> bufs;
    for (const auto& p : pieces) {
        bufs.push_back(asio::buffer(p));
        all += p;
    }
    auto run = [](std::shared_ptr<TlsConn> client, std::shared_ptr<TlsConn> server,
                  std::vector<asio::const_buffer> bufs, std::string all) -> Task<void> {
        auto write = [](std::shared_ptr<TlsConn> c,
                        std::vector<asio::const_buffer> bufs) -> Task<Result<void>> {
            auto n = co_await c->Writev(bufs);
            if (!n) co_return fail(n.error());
            auto cw = co_await c->CloseWrite();
            co_return cw;
        };
        auto both = readAll(server) && write(client, bufs);
        auto [got, wrote] = co_await std::move(both);
        EXPECT_TRUE(wrote.has_value());
        EXPECT_TRUE(got.has_value());
        if (!got) co_return;
        EXPECT_EQ(got->size(), all.size());
        EXPECT_TRUE(*got == all);
        // The transport below ended too.
        std::array<char, 8> b{};
        // Reads the transport directly, past the TLS layer. That is possible only because readAll
        // has finished: the connection below must have a single reader at a time.
        auto below = co_await server->lower()->Read(asio::buffer(b));
        EXPECT_TRUE(!below && below.error().is(ErrEOF));

        auto w = co_await server->Write(asio::buffer("done", 4));
        EXPECT_TRUE(w.has_value());
        auto scw = co_await server->CloseWrite();
        EXPECT_TRUE(scw.has_value());
        auto back = co_await readAll(client);
        EXPECT_EQ(back.value_or("?"), "done");
    };
    runAwait(io, run(e.client, e.server, bufs, all));
}

// Keys renewed at the peer's request keep both directions working.
TEST_F(TlsConnTest, KeyUpdateRequestedByThePeer) {
    auto e = connect();
    ASSERT_TRUE(e.clientHs.has_value());
    // This only schedules the key update; it goes out ahead of "ping" with the next write.
    ASSERT_EQ(SSL_key_update(e.server->native(), SSL_KEY_UPDATE_REQUESTED), 1);
    auto w = runAwait(io, e.server->Write(asio::buffer("ping", 4)));
    ASSERT_TRUE(w.has_value());
    std::array<char, 16> b{};
    auto r = runAwait(io, e.client->Read(asio::buffer(b)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(b.data(), *r), "ping");
    // The client's answer to the update has to precede "pong", because its sending keys change
    // there. The server's read below fails if order or keys do not match.
    auto cw = runAwait(io, e.client->Write(asio::buffer("pong", 4)));
    ASSERT_TRUE(cw.has_value());
    auto sr = runAwait(io, e.server->Read(asio::buffer(b)));
    ASSERT_TRUE(sr.has_value()) << sr.error().message();
    EXPECT_EQ(std::string(b.data(), *sr), "pong");
}

// A TLS 1.3 server may ask for a client certificate after the handshake. The
// client answers while reading; the answer must leave at once, although the
// client writes nothing more.
TEST_F(TlsConnTest, ReadingSendsTheAnswersOfPostHandshakeMessages) {
    auto clientId = ca.issue({"agent-9"});
    auto tcp = runAwait(io, tcpPair());
    auto c = TlsConn::Client(tcp.first, testing::clientContext(ca, &clientId),
                             {.ServerName = "tunnel.example.test"});
    auto s = TlsConn::Server(tcp.second, sctx);
    ASSERT_TRUE(c && s);
    // Has to be set before the handshake, because the client announces the ability in its first
    // message. That is why this test builds its connections by hand instead of through connect().
    SSL_set_post_handshake_auth((*c)->native(), 1);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(sctx->native_handle()), ca.root.cert.get());
    // With the post-handshake flag the server requests no certificate during the handshake, hence
    // the check below that there is none yet.
    SSL_set_verify((*s)->native(), SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, nullptr);
    auto hs = [](std::shared_ptr<TlsConn> client, std::shared_ptr<TlsConn> server) -> Task<void> {
        auto both = client->Handshake() && server->Handshake();
        auto [ch, sh] = co_await std::move(both);
        EXPECT_TRUE(ch.has_value());
        EXPECT_TRUE(sh.has_value());
    };
    runAwait(io, hs(*c, *s));
    ASSERT_FALSE((*s)->PeerCertificate());
    ASSERT_EQ(SSL_verify_client_post_handshake((*s)->native()), 1);

    auto serverSide = [](std::shared_ptr<TlsConn> server) -> Task<Result<std::string>> {
        // The request leaves with the server's next read.
        auto got = co_await readAll(server);
        co_return got;
    };
    auto clientSide = [](std::shared_ptr<TlsConn> client, std::shared_ptr<TlsConn> server) -> Task<bool> {
        auto w = co_await client->Write(asio::buffer("pong", 4));
        if (!w) co_return false;
        // Reading takes in the request; the certificate must reach the
        // server without any further write of ours.
        auto ex = co_await asio::this_coro::executor;
        auto reader = [](std::shared_ptr<TlsConn> cl) -> Task<void> {
            std::array<char, 16> b{};
            (void)co_await cl->Read(asio::buffer(b));
        };
        // The server sends no application data, so this Read stays pending. Awaiting it here would
        // keep the polling loop from ever starting.
        spawn(ex, reader(client));
        bool seen = false;
        // Polls for at most 400 times 5 ms, about two seconds, so a missing answer fails the test
        // instead of hanging it.
        for (int i = 0; i < 400 && !seen; ++i) {
            co_await sleepFor(5ms);
            seen = server->PeerCertificate() != nullptr;
        }
        // Must come after the polling: close_notify is itself output and could carry a held-back
        // certificate with it, hiding the failure. It also ends the server's readAll.
        auto cw = co_await client->CloseWrite();
        (void)cw;
        co_return seen;
    };
    auto both = serverSide(*s) && clientSide(*c, *s);
    auto [got, seen] = runAwait(io, [](auto both) -> Task<std::tuple<Result<std::string>, bool>> {
        co_return co_await std::move(both);
    }(std::move(both)));
    EXPECT_TRUE(seen);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "pong");
    (void)(*c)->Close();
}

TEST_F(TlsConnTest, WritevGathersSmallBuffersIntoRecordsAndOneLowerWrite) {
    auto tcp = runAwait(io, tcpPair());
    auto counting = std::make_shared<CountingConn>(tcp.first);
    auto e = runAwait(
        io, handshakePair(cctx, {.ServerName = "tunnel.example.test"}, sctx, {}, {counting, tcp.second}));
    ASSERT_TRUE(e.clientHs.has_value());
    // TLS 1.3 record: 5 header bytes, the content type byte, a 16-byte tag.
    constexpr std::size_t overhead = 22;
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::size_t records;
    };
    // Records follow from the total: 40 times 1000 is 40000 = 2 * 16384 + 7232, so three. The
    // mixed case adds up to 40020, also three, which leaves no room for separate records for its
    // 10-byte ends. Two full records must not be followed by an empty third.
    std::vector<Case> cases = {
        {"many small pieces, one record", std::vector<std::size_t>(200, 10), 1},
        {"pieces spanning a record boundary", std::vector<std::size_t>(40, 1000), 3},
        {"small, large, small", {10, 40000, 10}, 3},
        {"exactly two records", {16384, 16384}, 2},
    };
    // Collects the data of all cases, since the server reads only once, at the end. Until then
    // 114788 bytes must fit in the transport's buffers; with much larger cases a Writev would wait
    // forever.
    std::string all;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pieces;
        std::vector<asio::const_buffer> bufs;
        std::size_t total = 0;
        for (auto s : c.sizes) {
            pieces.emplace_back(s, static_cast<char>('a' + pieces.size() % 26));
            total += s;
        }
        for (auto& p : pieces) {
            bufs.emplace_back(p.data(), p.size());
            all += p;
        }
        // The counters also saw the handshake and the earlier cases, so they start again from zero
        // just before the measured call.
        counting->writes = 0;
        counting->bytes = 0;
        auto w = runAwait(io, e.client->Writev(bufs));
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(*w, total);
        EXPECT_EQ(counting->writes, 1);
        EXPECT_EQ(counting->bytes, total + c.records * overhead);
    }
    auto cw = runAwait(io, e.client->CloseWrite());
    ASSERT_TRUE(cw.has_value());
    auto got = runAwait(io, readAll(e.server));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, all);
}

TEST_F(TlsConnTest, PassedReadDeadlineLeavesTheStreamUsable) {
    auto e = connect();
    ASSERT_TRUE(e.clientHs.has_value());
    auto run = [](std::shared_ptr<TlsConn> client, std::shared_ptr<TlsConn> server) -> Task<void> {
        std::array<char, 16> b{};
        client->SetReadDeadline(Clock::now() + 50ms);
        auto r = co_await client->Read(asio::buffer(b));
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_TRUE(r.error().is(ErrTimeout));
        }
        // The passed deadline has to be cleared first, or the next read would time out as well.
        client->SetReadDeadline(noDeadline);
        auto w = co_await server->Write(asio::buffer("late", 4));
        EXPECT_TRUE(w.has_value());
        // The timeout must not be stored as the connection's sticky read error, which every later
        // Read would return.
        auto r2 = co_await client->Read(asio::buffer(b));
        EXPECT_TRUE(r2.has_value()) << r2.error().message();
        if (r2) {
            EXPECT_EQ(std::string(b.data(), *r2), "late");
        }
    };
    runAwait(io, run(e.client, e.server));
}

TEST_F(TlsConnTest, CloseFailsAPendingReadAndLaterCalls) {
    auto e = connect();
    ASSERT_TRUE(e.clientHs.has_value());
    auto run = [](std::shared_ptr<TlsConn> client) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 20ms);
        // Closes the connection while the Read below is suspended, which is the only thing that
        // lets that Read finish. The handler holds its own reference to the client.
        t.async_wait([client](error_code) { (void)client->Close(); });
        std::array<char, 16> b{};
        auto r = co_await client->Read(asio::buffer(b));
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_TRUE(r.error().is(ErrClosed)) << r.error().message();
        }
        auto w = co_await client->Write(asio::buffer("x", 1));
        EXPECT_FALSE(w.has_value());
        if (!w) {
            EXPECT_TRUE(w.error().is(ErrClosed));
        }
        auto c2 = client->Close();
        EXPECT_FALSE(c2.has_value());
    };
    runAwait(io, run(e.client));
}

TEST_F(TlsConnTest, ReadAndWriteRunTheHandshakeThemselves) {
    auto tcp = runAwait(io, tcpPair());
    auto c = TlsConn::Client(tcp.first, cctx, {.ServerName = "tunnel.example.test"});
    auto s = TlsConn::Server(tcp.second, sctx);
    ASSERT_TRUE(c && s);
    auto run = [](std::shared_ptr<TlsConn> client, std::shared_ptr<TlsConn> server) -> Task<void> {
        auto echo = [](std::shared_ptr<TlsConn> srv) -> Task<Result<std::string>> {
            co_return co_await readAll(srv);
        };
        auto send = [](std::shared_ptr<TlsConn> cl) -> Task<Result<void>> {
            auto w = co_await cl->Write(asio::buffer("hello", 5));
            if (!w) co_return fail(w.error());
            co_return co_await cl->CloseWrite();
        };
        // Neither side calls Handshake: the client's Write and the server's Read each start it.
        // They must run together, because each handshake waits for the other.
        auto both = send(client) && echo(server);
        auto [sent, got] = co_await std::move(both);
        EXPECT_TRUE(sent.has_value());
        EXPECT_EQ(got.value_or("?"), "hello");
    };
    runAwait(io, run(*c, *s));
}

} // namespace
} // namespace tavro::tls
