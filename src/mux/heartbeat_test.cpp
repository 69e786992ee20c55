/*
 * Runs heartbeats between two connected sessions and against a scripted peer, with the callback
 * appending to a vector that the tests then inspect. Positive entries are round trips, zeros are
 * time-outs. The short settings give a limit of 20 + 30 = 50 ms, so a 250 ms sleep leaves time for
 * several reports if one outage were reported repeatedly.
 */
#include "lib/base/testing.h"
#include "mux/heartbeat.h"
#include "mux/test_peer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace tavro;
using namespace tavro::mux;
using namespace tavro::mux::testing;

namespace {

using Beats = std::vector<std::chrono::nanoseconds>;

HeartbeatConfig shortBeats() {
    HeartbeatConfig c;
    c.Interval = 20ms;
    c.Tolerance = 30ms;
    return c;
}

// The callback keeps the raw pointer, so the vector must outlive the check task once Start is
// called.
std::shared_ptr<Heartbeat> heartbeatOn(SessionPtr s, Beats* beats, HeartbeatConfig cfg = shortBeats()) {
    return std::make_shared<Heartbeat>(
        std::make_shared<TypedStreamSession>(std::move(s)),
        [beats](std::chrono::nanoseconds d) { beats->push_back(d); }, cfg);
}

int zeros(const Beats& b) {
    return static_cast<int>(std::count(b.begin(), b.end(), std::chrono::nanoseconds(0)));
}

} // namespace

TEST(Heartbeat, BeatsBetweenTwoSessions) {
    asio::io_context io;
    Beats beats;
    runAwait(io, [](Beats* beats) -> Task<void> {
        auto [a, b] = co_await tcpPair();
        auto ex = co_await asio::this_coro::executor;
        // A loaded machine may delay a beat well past a short tolerance;
        // this test is about beats arriving, not about time-outs.
        auto cfg = shortBeats();
        cfg.Tolerance = 2s;
        auto cli = heartbeatOn(Client(ex, a), beats, cfg);
        Beats unused;
        // Not started, so it sends no beats and its vector stays empty; it only answers.
        auto srv = heartbeatOn(Server(ex, b), &unused);
        // The server side answers heartbeat streams while it accepts.
        spawn(ex, [](std::shared_ptr<Heartbeat> srv) -> Task<void> {
            auto s = co_await srv->Accept();
            EXPECT_FALSE(s); // only heartbeat streams arrive, then the end
        }(srv));
        cli->Start();
        co_await sleepFor(200ms);
        EXPECT_TRUE(cli->Close());
        co_await srv->Wait();
    }(&beats));
    io.run();
    // 200 ms with 20 ms pauses allows about ten beats at most; asking for three leaves a slow
    // machine room.
    ASSERT_GE(beats.size(), 3u);
    EXPECT_EQ(zeros(beats), 0);
    for (auto d : beats)
        EXPECT_GT(d.count(), 0);
}

TEST(Heartbeat, SilentPeerIsReportedOnce) {
    // Static because the callback may still point here after the test's coroutine is done; cleared
    // because a repeated run would find old entries.
    static Beats beats;
    beats.clear();
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        auto hb = heartbeatOn(s, &beats);
        hb->Start();
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_TRUE(g->syn());
        EXPECT_EQ(g->payload, std::string("\xff\xff\xff\xff", 4));
        g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->payload.size(), 4u); // a beat nobody answers
        co_await sleepFor(250ms);
        // Five limits have passed, but without a completed beat the timer is not armed again, so
        // one report is expected.
        EXPECT_EQ(beats.size(), 1u);
        EXPECT_EQ(zeros(beats), 1);
        EXPECT_TRUE(hb->Close());
    });
}

TEST(Heartbeat, WrongEchoEndsTheBeats) {
    if (testEmulator())
        GTEST_SKIP() << "timing under " << testEmulator() << ": echoes must come back within 30 ms";
    static Beats beats;
    beats.clear();
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        auto hb = heartbeatOn(s, &beats);
        hb->Start();
        auto g = co_await peer->next(); // the stream with its type
        CO_ASSERT(g);
        for (int i = 0; i < 3; i++) {
            g = co_await peer->nextNonWnd();
            CO_ASSERT(g && g->payload.size() == 4);
            std::string echo = g->payload;
            // Flips the lowest bit of the third echo, so the value read back is off by one and the
            // requester stops.
            if (i == 2) echo[3] = static_cast<char>(echo[3] ^ 1);
            co_await peer->data(g->id, echo);
        }
        co_await sleepFor(250ms);
        // Two good beats, then a single time-out report.
        CO_ASSERT(beats.size() == 3u);
        EXPECT_GT(beats[0].count(), 0);
        EXPECT_GT(beats[1].count(), 0);
        EXPECT_EQ(beats[2].count(), 0);
        // Longer than the 20 ms pause, so a requester still running would have sent again by now.
        auto more = co_await peer->nextNonWnd(50ms); // no beats any more
        EXPECT_TRUE(!more && more.error().is(ErrTimeout));
        (void)hb->Close();
    });
}

TEST(Heartbeat, AnswersPeerBeatsAndHidesTheirStreams) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        Beats beats;
        // Start is not called, so the frame the peer reads below can only be an echo, and beats
        // stays empty.
        auto hb = heartbeatOn(s, &beats);
        // Stream 2 carries the heartbeat type and then a beat, stream 4 type 0 and one byte of
        // data. Explicit lengths keep the zero bytes in the second literal.
        co_await peer->data(2, std::string("\xff\xff\xff\xff\x01\x02\x03\x04", 8), false, true);
        co_await peer->data(4, std::string("\x00\x00\x00\x00x", 5), false, true);
        auto acc = co_await hb->AcceptTypedStream();
        CO_ASSERT(acc);
        EXPECT_EQ((*acc)->Id(), 4u);
        EXPECT_EQ((*acc)->StreamType(), 0u);
        auto g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->id, 2u);
        EXPECT_EQ(g->payload, "\x01\x02\x03\x04");

        EXPECT_TRUE(hb->Close());
        auto again = hb->Close(); // does not block; the session says it is closed
        EXPECT_TRUE(!again && again.error().is(ErrSessionClosed));
        EXPECT_TRUE(beats.empty());
    });
}
