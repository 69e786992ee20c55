/*
 * Checks the WebSocket side of the live feed without a browser: the handshake answer and frame
 * heads against known bytes, the upgrade rules against a table of requests, and a real TCP pair
 * whose client end reads nothing. That last test drives the publisher through upgrade() and its
 * takeover, then publishes straight into live(); Run is not started, so empty webDeps are enough.
 * openSockets() is how it sees the page join and later be dropped.
 */
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "tavro/web/publisher.h"

#include <gtest/gtest.h>

namespace tavro::web {
namespace {

using namespace std::chrono_literals;

TEST(WebSocket, HandshakeAndFrames) {
    // The example key of the protocol's definition.
    EXPECT_EQ(websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(websocketTextFrame("hi"), std::string("\x81\x02hi", 4));
    // 200 no longer fits the 7-bit length, so the marker 0x7e is followed by two bytes, high byte
    // first: 0x00c8. The explicit size keeps the zero byte in the expected string.
    EXPECT_EQ(websocketFrameHeader(200), std::string("\x81\x7e\x00\xc8", 4));
    // 70000 is 0x11170, too large for 16 bits, so 0x7f is followed by eight length bytes.
    EXPECT_EQ(websocketFrameHeader(70000), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
}

TEST(WebSocket, UpgradeRules) {
    struct {
        const char* name;
        const char* origin;
        const char* host;
        const char* version;
        bool ok;
    } cases[] = {
        {"no origin", nullptr, "127.0.0.1:4040", "13", true},
        {"the page itself", "http://127.0.0.1:4040", "127.0.0.1:4040", "13", true},
        {"case of the host", "http://LOCALHOST:4040", "localhost:4040", "13", true},
        {"another site", "http://evil.test", "127.0.0.1:4040", "13", false},
        {"another port", "http://127.0.0.1:9999", "127.0.0.1:4040", "13", false},
        {"an old protocol version", nullptr, "127.0.0.1:4040", "8", false},
    };
    for (const auto& c : cases) {
        api::HttpRequest req{api::http::verb::get, "/_ws", 11};
        req.set(api::http::field::host, c.host);
        // Connection is a list here, as browsers may send it, so the check has to find Upgrade
        // among other tokens.
        req.set(api::http::field::connection, "keep-alive, Upgrade");
        req.set(api::http::field::upgrade, "websocket");
        req.set(api::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(api::http::field::sec_websocket_version, c.version);
        if (c.origin) req.set(api::http::field::origin, c.origin);
        EXPECT_EQ(upgradeProblem(req).empty(), c.ok) << c.name << ": " << upgradeProblem(req);
    }
}

Task<void> stalledPage() {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = co_await tcpPair();
    auto pub = publisher::make(ex, webDeps{});
    api::Request req;
    req.msg = api::HttpRequest{api::http::verb::get, "/_ws", 11};
    req.msg.set(api::http::field::host, "127.0.0.1:4040");
    req.msg.set(api::http::field::connection, "Upgrade");
    req.msg.set(api::http::field::upgrade, "websocket");
    req.msg.set(api::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.msg.set(api::http::field::sec_websocket_version, "13");
    auto res = pub->upgrade(req);
    EXPECT_TRUE(res.takeover);
    if (!res.takeover) co_return;
    spawn(ex, res.takeover(pxy::ConnStream(ex, server)), "takeover");
    // The takeover runs as its own task, so the count is polled, for at most about five seconds.
    for (int i = 0; i < 500 && pub->openSockets() == 0; i++)
        co_await sleepFor(10ms);
    EXPECT_EQ(pub->openSockets(), 1);

    // The page reads nothing: far more than its socket buffers hold is
    // published, and publishing never waits for it.
    auto big = singleFrame(std::string(64 * 1024, 'x'));
    // The publisher and the message are passed by value, so the coroutine frame holds its own
    // references to them.
    auto publishAll = [](std::shared_ptr<publisher> p, liveMessage m) -> Task<void> {
        // 2000 frames of 64 KiB are about 125 MiB.
        for (int i = 0; i < 2000; i++)
            co_await p->live()->Pub(m);
    };
    auto r = co_await withTimeout(publishAll(pub, big), 60s);
    EXPECT_TRUE(r.has_value()) << "the broadcast waited for a page that does not read";
    for (int i = 0; i < 500 && pub->openSockets() != 0; i++)
        co_await sleepFor(10ms);
    EXPECT_EQ(pub->openSockets(), 0);

    // What the page got: the handshake, then frames, then the end.
    std::string got;
    std::vector<char> buf(1 << 16);
    while (true) {
        auto n = co_await client->Read(asio::buffer(buf));
        if (!n || *n == 0) break;
        got.append(buf.data(), *n);
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    // Receiving less than everything published shows that the page was cut off and the backlog was
    // not delivered late.
    EXPECT_LT(got.size(), 2000u * big->wire.size());
    (void)client->Close();
}

TEST(WebSocket, APageThatStopsReadingIsDroppedNotWaitedFor) {
    asio::io_context io;
    runAwait(io, stalledPage());
}

} // namespace
} // namespace tavro::web
