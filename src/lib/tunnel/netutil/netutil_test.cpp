#include "lib/tunnel/netutil/conn.h"
#include "lib/tunnel/netutil/join.h"
#include "lib/tunnel/netutil/test_log.h"
#include "mux/stream.h"
#include "mux/test_peer.h"

#include <gtest/gtest.h>
#include <regex>

using namespace tavro;
using namespace tavro::netutil;
using tavro::netutil::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

Task<std::string> readAll(tavro::Conn* c) {
    std::string out;
    char buf[256];
    for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) {
            EXPECT_TRUE(n.error().is(ErrEOF)) << n.error().message();
            co_return out;
        }
        out.append(buf, *n);
    }
}

Task<void> writeAndHalfClose(tavro::Conn* c, const char* s) {
    auto w = co_await c->Write(asio::buffer(std::string_view(s)));
    EXPECT_TRUE(w);
    auto h = co_await c->CloseWrite();
    EXPECT_TRUE(h);
}

Task<void> joinInto(tavro::ConnPtr a, tavro::ConnPtr b, JoinCounts* out, bool* done) {
    log::Ctx ctx{{"comp", "test"}};
    *out = co_await Join(std::move(a), std::move(b), std::move(ctx));
    *done = true;
}

// A client and a server multiplexed session over loopback TCP, and one
// stream between them: the client's end and the server's end.
struct StreamPair {
    mux::SessionPtr cli, srv;
    tavro::ConnPtr near, far;
};

Task<StreamPair> streamPair() {
    auto [x, y] = co_await tcpPair();
    auto ex = co_await asio::this_coro::executor;
    StreamPair p{mux::Client(ex, x), mux::Server(ex, y), nullptr, nullptr};
    auto s = p.cli->Open();
    EXPECT_TRUE(s);
    p.near = *s;
    // Nothing goes out before the first write, so say hello to be accepted.
    auto w = co_await p.near->Write(asio::buffer("h", 1));
    EXPECT_TRUE(w);
    auto acc = co_await p.srv->Accept();
    EXPECT_TRUE(acc);
    p.far = *acc;
    char h;
    auto r = co_await ReadFull(*p.far, asio::buffer(&h, 1));
    EXPECT_TRUE(r);
    co_return p;
}

} // namespace

TEST(Join, TcpBothWaysEachDirectionEndsOnItsOwn) {
    LogCapture logs;
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [x, aTcp] = co_await tcpPair();
        auto [bTcp, y] = co_await tcpPair();
        // a behind a logged connection, b plain: both keep their receiving
        // side when the other direction ends.
        auto a = NewConn(aTcp, "type", "test");
        JoinCounts counts;
        bool done = false;
        spawn(ex, joinInto(a, bTcp, &counts, &done));

        co_await writeAndHalfClose(x.get(), "hello");
        auto atY = co_await readAll(y.get());
        EXPECT_EQ(atY, "hello");
        // b's sending side is shut; its receiving side still works.
        co_await writeAndHalfClose(y.get(), "world!");
        auto atX = co_await readAll(x.get());
        EXPECT_EQ(atX, "world!");
        for (int i = 0; i < 200 && !done; ++i)
            co_await sleepFor(5ms);
        EXPECT_TRUE(done);
        EXPECT_EQ(counts.intoA, 6);
        EXPECT_EQ(counts.intoB, 5);
        for (auto& c : {x, y, aTcp, bTcp})
            (void)c->Close();
    }());
    io.run();
    EXPECT_EQ(
        logs.find({"lvl=info", "msg=\"join connections\"", "obj=join", "comp=test", "l=127.0.0.1:"}).size(),
        1u);
    auto halves = logs.find({"lvl=dbug", "msg=\"half join complete\"", "obj=join", "err=nil"});
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(logs.find({"msg=\"half join complete\"", "nbytes=5"}).size(), 1u);
    EXPECT_EQ(logs.find({"msg=\"half join complete\"", "nbytes=6"}).size(), 1u);
}

TEST(Join, TunnelStreamHalfClosedByThePeerKeepsTheOtherDirection) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [x, a] = co_await tcpPair();
        auto p = co_await streamPair();
        JoinCounts counts;
        bool done = false;
        spawn(ex, joinInto(a, p.near, &counts, &done));

        // b reaches end of stream first: only a's sending side is shut and
        // what still comes from a reaches b.
        co_await writeAndHalfClose(p.far.get(), "request");
        auto atX = co_await readAll(x.get());
        EXPECT_EQ(atX, "request");
        co_await writeAndHalfClose(x.get(), "a long response");
        auto atFar = co_await readAll(p.far.get());
        EXPECT_EQ(atFar, "a long response");
        for (int i = 0; i < 200 && !done; ++i)
            co_await sleepFor(5ms);
        EXPECT_TRUE(done);
        EXPECT_EQ(counts.intoA, 7);
        EXPECT_EQ(counts.intoB, 15);
        (void)p.cli->Close();
        (void)p.srv->Close();
        (void)x->Close();
        (void)a->Close();
    }());
    io.run();
}

TEST(Join, TcpEndClosesTheTunnelStreamCompletely) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [x, a] = co_await tcpPair();
        auto p = co_await streamPair();
        JoinCounts counts;
        bool done = false;
        spawn(ex, joinInto(a, p.near, &counts, &done));

        co_await writeAndHalfClose(x.get(), "ping");
        auto atFar = co_await readAll(p.far.get());
        EXPECT_EQ(atFar, "ping");
        // b is closed both ways, so the copy into a ends too and x sees the
        // end of its stream without anything from b.
        auto atX = co_await readAll(x.get());
        EXPECT_EQ(atX, "");
        for (int i = 0; i < 200 && !done; ++i)
            co_await sleepFor(5ms);
        EXPECT_TRUE(done);
        EXPECT_EQ(counts.intoA, 0);
        EXPECT_EQ(counts.intoB, 4);
        auto late = co_await p.far->Write(asio::buffer("late", 4));
        (void)late; // may or may not be refused by now; it must not reach x
        (void)p.cli->Close();
        (void)p.srv->Close();
        (void)x->Close();
        (void)a->Close();
    }());
    io.run();
}

// The server's rule: a tunnel stream is half closed like TCP, the meter adds
// up, both ends are closed at the end, and a join that nothing moves through
// is ended by its idle limit.
TEST(Join, AlwaysHalfClosesCountsAndEndsWhenIdle) {
    LogCapture logs;
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [x, a] = co_await tcpPair();
        auto p = co_await streamPair();
        auto meter = std::make_shared<JoinCounts>();
        JoinOptions opts{.halfClose = HalfClose::Always, .meter = meter, .log = false, .closeAtEnd = true};
        auto join = Join(a, p.near, {}, opts);
        auto peers = [](tavro::ConnPtr x, tavro::ConnPtr far) -> Task<void> {
            co_await writeAndHalfClose(x.get(), "ping");
            auto atFar = co_await readAll(far.get());
            EXPECT_EQ(atFar, "ping");
            // The stream was half closed only: the answer still goes back.
            co_await writeAndHalfClose(far.get(), "a long answer");
            auto atX = co_await readAll(x.get());
            EXPECT_EQ(atX, "a long answer");
        };
        auto both = std::move(join) && peers(x, p.far);
        auto counts = co_await std::move(both);
        EXPECT_EQ(counts.intoA, 13);
        EXPECT_EQ(counts.intoB, 4);
        EXPECT_EQ(meter->intoA, 13);
        EXPECT_EQ(meter->intoB, 4);
        auto after = co_await a->Write(asio::buffer("x", 1));
        EXPECT_FALSE(after) << "closed at the end";

        // Nothing moves: the idle limit closes both.
        auto [y, c] = co_await tcpPair();
        auto [d, z] = co_await tcpPair();
        opts.idle = 50ms;
        auto idleJoin = Join(c, d, {}, opts);
        auto idled = co_await std::move(idleJoin);
        EXPECT_EQ(idled.intoA + idled.intoB, 0);
        auto atY = co_await readAll(y.get());
        EXPECT_EQ(atY, "");
        for (auto& conn : {x, y, z})
            (void)conn->Close();
        (void)p.cli->Close();
        (void)p.srv->Close();
    }());
    io.run();
    EXPECT_TRUE(logs.find({"msg=\"join connections\""}).empty());
}

TEST(LoggedConn, ContextIdAndClose) {
    LogCapture logs;
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [x, y] = co_await tcpPair();
        auto c = NewConn(x, "type", "proxy", "sess", "c1");
        auto* l = dynamic_cast<logged*>(c.get());
        EXPECT_TRUE(l);
        EXPECT_TRUE(std::regex_match(l->Id(), std::regex("[0-9a-f]{12}")));
        EXPECT_EQ(c->String(), "conn:" + l->Id());
        EXPECT_EQ(c->RemoteAddr(), x->RemoteAddr());
        c->Info("hello", "k", 1);
        EXPECT_TRUE(c->Close());
        EXPECT_TRUE(c->Close()); // closing again still succeeds
        std::array<char, 4> buf{};
        auto n = co_await y->Read(asio::buffer(buf));
        EXPECT_FALSE(n); // the wrapped connection was closed
        (void)y->Close();
    }());
    io.run();
    auto hello = logs.find({"msg=hello", "type=proxy", "sess=c1", "k=1"});
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_TRUE(std::regex_search(hello[0], std::regex("id=[0-9a-f]{12} type=proxy sess=c1")));
    // One record for the close that worked, none for the one that failed.
    EXPECT_EQ(logs.find({"lvl=dbug", "msg=close", "err=nil", "type=proxy"}).size(), 1u);
}
