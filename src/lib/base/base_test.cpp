#include <gtest/gtest.h>

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/strings.h"
#include "lib/base/testing.h"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// A connected pair of TcpConns over loopback.
Task<std::pair<ConnPtr, ConnPtr>> tcpPair() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    auto dial = dialTcp("127.0.0.1:" + std::to_string(port));
    auto [r, accepted] = co_await (std::move(dial) && acc.async_accept(nothrow));
    auto [ec, sock] = std::move(accepted);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(r.has_value());
    co_return std::pair<ConnPtr, ConnPtr>{*r, std::make_shared<TcpConn>(std::move(sock))};
}

}  // namespace

TEST(Error, SentinelsCompareByIdentityNotText) {
    static constexpr ErrorKind other{"EOF"};
    Error e = ErrEOF;
    EXPECT_TRUE(e.is(ErrEOF));
    EXPECT_FALSE(e.is(other));
    EXPECT_FALSE(Error("EOF").is(ErrEOF));
    auto w = e.wrap("reading");
    EXPECT_EQ(w.message(), "reading: EOF");
    EXPECT_TRUE(w.is(ErrEOF));
}

TEST(SplitHostPort, Cases) {
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"127.0.0.1:80", true, "127.0.0.1", "80"}, {"[::1]:443", true, "::1", "443"},
        {"localhost", true, "localhost", ""},      {"[::1]", true, "::1", ""},
        {"::1:80", false, "", ""},                 {"[::1", false, "", ""},
        {":8080", true, "", "8080"},
    };
    for (const auto& c : cases) {
        auto r = splitHostPort(c.in);
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        if (!c.ok) continue;
        EXPECT_EQ(r->host, c.host) << c.in;
        EXPECT_EQ(r->port, c.port) << c.in;
    }
}

TEST(TcpConn, CopiesHalfClosesAndTimesOut) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [a, b] = co_await tcpPair();
        EXPECT_EQ(a->RemoteAddr(), b->LocalAddr());
        std::array<asio::const_buffer, 2> parts{asio::buffer("hello ", 6), asio::buffer("world", 5)};
        auto w = co_await a->Writev(parts);
        EXPECT_EQ(w.value(), 11u);
        auto cw = co_await a->CloseWrite();
        EXPECT_TRUE(cw);

        std::string got(11, '\0');
        auto full = co_await ReadFull(*b, asio::buffer(got));
        EXPECT_TRUE(full);
        EXPECT_EQ(got, "hello world");
        char c;
        auto eof = co_await b->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!eof && eof.error().is(ErrEOF));

        // The other direction still works after the half close.
        auto wx = co_await b->Write(asio::buffer("x", 1));
        EXPECT_TRUE(wx);
        auto n = co_await a->Read(asio::buffer(&c, 1));
        EXPECT_EQ(n.value(), 1u);

        a->SetReadDeadline(Clock::now() + 20ms);
        auto t = co_await a->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!t && t.error().is(ErrTimeout));

        EXPECT_TRUE(a->Close());
        EXPECT_FALSE(a->Close());
        auto closed = co_await a->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!closed && closed.error().is(ErrClosed));
    }());
}

TEST(Async, TimeoutSignalsAndWaitGroup) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto slow = withTimeout(sleepFor(1h), 10ms);
        auto r = co_await std::move(slow);
        EXPECT_TRUE(!r && r.error().is(ErrTimeout));

        auto ex = co_await asio::this_coro::executor;
        Signal s(ex, 1);
        EXPECT_TRUE(trySend(s));
        EXPECT_FALSE(trySend(s));  // capacity 1: notices collapse
        bool got1 = co_await recv(s);
        EXPECT_TRUE(got1);

        WaitGroup wg(ex);
        int finished = 0;
        for (int i = 0; i < 3; i++) {
            wg.add();
            spawn(ex, [](WaitGroup* wg, int* finished, int i) -> Task<void> {
                co_await sleepFor(std::chrono::milliseconds(i));
                ++*finished;
                wg->done();
            }(&wg, &finished, i));
        }
        co_await wg.wait();
        EXPECT_EQ(finished, 3);
    }());
}

TEST(GoQuote, EscapesLikeTheQuotedFormat) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"assets/credits.txt", "\"assets/credits.txt\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r\x01\x7f", "\"\\n\\t\\r\\x01\\x7f\""},
        {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
        {"\xff\xc3", "\"\\xff\\xc3\""},
        {"\xc2\x85", "\"\\u0085\""},
    };
    for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.out) << c.in;
}
