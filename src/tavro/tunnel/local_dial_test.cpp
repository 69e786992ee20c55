/*
 * Checks the local dialer against loopback sockets, and the two in-memory connections against byte
 * strings. Each test owns an io_context and hands its coroutines to runAwait. The dial tests tell
 * which family won by the remote address of the connection that comes back, or by the address
 * inside the error text.
 */
#include "tavro/tunnel/canned_conn.h"
#include "tavro/tunnel/local_dial.h"
#include "tavro/tunnel/tunnel_testing.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::tuntest;

namespace {

asio::ip::tcp::endpoint ep(const char* ip, unsigned short port) {
    return {asio::ip::make_address(ip), port};
}

// Port 0 lets the system pick a free port, so port() is the way to learn it. The acceptor listens
// from construction on and the kernel completes connects by itself, which is why the tests need no
// accept call.
struct Listener {
    asio::ip::tcp::acceptor acc;
    Listener(asio::io_context& io, const char* ip) : acc(io, ep(ip, 0)) {}
    unsigned short port() const { return acc.local_endpoint().port(); }
};

} // namespace

TEST(LocalDial, RefusedIsTheDialError) {
    asio::io_context io;
    std::string down = closedPort(io);
    auto r = runAwait(io, dialLocal(down));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dial tcp " + down + ": connect: connection refused");
}

// localhost may list ::1 first; a service on 127.0.0.1 alone is still found.
TEST(LocalDial, NameWithServiceOnOneFamilyOnly) {
    asio::io_context io;
    Listener v4(io, "127.0.0.1");
    auto r = runAwait(io, dialLocal("localhost:" + std::to_string(v4.port())));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->RemoteAddr().address, "127.0.0.1:" + std::to_string(v4.port()));
}

TEST(LocalDial, FirstFamilyWinsAndItsFailureStartsTheOtherAtOnce) {
    asio::io_context io;
    Listener v4(io, "127.0.0.1");
    Listener v6(io, "::1");
    std::string v4addr = "127.0.0.1:" + std::to_string(v4.port());
    std::string v6addr = "[::1]:" + std::to_string(v6.port());

    // Both answer: the first family wins.
    auto both = runAwait(io, dialEndpoints({ep("127.0.0.1", v4.port()), ep("::1", v6.port())}, 200ms));
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)->RemoteAddr().address, v4addr);

    // The first family fails: the other one starts at once instead of after
    // the (here very long) delay.
    std::string down = closedPort(io);
    // closedPort returns an IPv4 "ADDR:PORT", so the first colon is the one before the port.
    auto port = static_cast<unsigned short>(std::stoi(down.substr(down.find(':') + 1)));
    auto race = dialEndpoints({ep("127.0.0.1", port), ep("::1", v6.port())}, std::chrono::minutes(10));
    // The limit turns a fallback that sits out the ten minutes into a failure after 20s. The
    // result has two layers: the outer one is the time limit, the inner one the dial.
    auto fallback = runAwait(io, withTimeout(std::move(race), 20s));
    ASSERT_TRUE(fallback) << fallback.error().message();
    ASSERT_TRUE(*fallback) << fallback->error().message();
    EXPECT_EQ((**fallback)->RemoteAddr().address, v6addr);

    // All fail: the first family's error.
    auto none = runAwait(io, dialEndpoints({ep("127.0.0.1", port), ep("::1", port)}, 50ms));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "dial tcp " + down + ": connect: connection refused");
}

TEST(CannedConn, ReadsItsBytesAndDropsWrites) {
    asio::io_context io;
    auto c = std::make_shared<cannedConn>("answer", discard());
    EXPECT_EQ(c->LocalAddr(), Addr{});
    EXPECT_EQ(c->RemoteAddr(), Addr{});
    // This deadline is already due, yet the write and the read below must succeed.
    c->SetDeadline(Clock::now());
    auto w = runAwait(io, c->Write(asio::buffer(std::string("ignored"))));
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(runAwait(io, readAll(*c)), "answer");
    EXPECT_TRUE(c->Close());
}

// The replay client keeps its connection open after the request until it
// is closed, so the local service answers before it sees the end.
TEST(CannedConn, ClientWaitsForCloseBeforeEndOfStream) {
    asio::io_context io;
    auto c = std::make_shared<cannedClientConn>(io.get_executor(), "GET / HTTP/1.1\r\n\r\n");
    runAwait(io, [](std::shared_ptr<cannedClientConn> c) -> Task<void> {
        char buf[64];
        auto r = co_await c->Read(asio::buffer(buf));
        // The request line has 14 characters and the two line ends add 4, hence 18.
        EXPECT_TRUE(r && *r == 18);
        bool ended = false;
        auto pending = [](std::shared_ptr<cannedClientConn> c, bool* ended) -> Task<void> {
            char b[8];
            auto r = co_await c->Read(asio::buffer(b));
            EXPECT_TRUE(!r && r.error().is(ErrEOF));
            *ended = true;
        };
        auto ex = co_await asio::this_coro::executor;
        // The second read needs its own task, because awaiting it here would keep Close from being
        // reached. It sets a flag in this coroutine's frame, so the frame has to stay until the
        // read has ended.
        spawn(ex, pending(c, &ended));
        co_await sleepFor(20ms);
        EXPECT_FALSE(ended);
        EXPECT_TRUE(c->Close());
        EXPECT_TRUE(c->Close()); // a second close does nothing
        auto doneCond = [&ended] { return ended; };
        bool done = co_await eventually(doneCond);
        EXPECT_TRUE(done);
    }(c));
}
