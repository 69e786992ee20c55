/*
 * Drives one session at a time against a scripted peer that sends and receives raw frames, and
 * checks both the exact frames on the wire and the errors that the stream calls return. The
 * session handles incoming frames in order, so many tests send a later frame with a visible
 * effect, often a newly opened stream, to learn that an earlier one has been handled. That nothing
 * is sent is shown by a short wait that must time out. Towards the end, two real sessions echo
 * data to each other over a connected pair, and one session runs on an empty in-memory connection.
 */
#include "mux/frame/bytes_conn.h"
#include "mux/stream.h"
#include "mux/test_peer.h"
#include "mux/typed.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::mux;
using namespace tavro::mux::testing;

namespace {

// Reads exactly n bytes, however many reads that takes. A failure is recorded here but does not
// stop the test: the caller still gets a string of n bytes, so its own comparison usually fails as
// well.
Task<std::string> readN(Conn& c, std::size_t n) {
    std::string s(n, '\0');
    auto r = co_await ReadFull(c, asio::buffer(s));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    co_return s;
}

// Test data that depends only on length and seed, so sender and checker can each build it. As 131
// is odd, i * 131 alone would repeat every 256 bytes; i >> 9 adds one more for each 512 bytes, so
// a block that lands 512 bytes off no longer matches. With seed 1, byte 0 is 7 and byte 512 is 8.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Holds every write of the session while `held`, so that a test can fill the
// outgoing queue behind a frame the writer task has already taken.
struct WriteGate {
    bool held = true;
    Event opened;
    // The flag is cleared before the wake, because a woken writer looks at it again and would go
    // back to waiting if it were still set.
    void open() {
        held = false;
        opened.notifyAll();
    }
};

// Puts a gate in front of a real framer. Both ways of writing wait for it, so it holds the writer
// task whether one frame or a batch goes out, while reads pass straight through and the session
// keeps handling the peer's frames.
class GatedFramer final : public frame::Framer {
public:
    GatedFramer(std::unique_ptr<frame::Framer> inner, std::shared_ptr<WriteGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    Task<frame::ReadResult> ReadFrame() override { co_return co_await inner_->ReadFrame(); }
    Task<Result<void>> WriteFrame(const frame::Frame& f) override {
        co_await pass();
        co_return co_await inner_->WriteFrame(f);
    }
    Task<Result<void>> WriteFrames(std::span<const frame::Frame* const> frames) override {
        co_await pass();
        co_return co_await inner_->WriteFrames(frames);
    }

private:
    Task<void> pass() {
        // Loops rather than waiting once: a wake lets the write go on only if the gate is really
        // open. With the gate already open this does not wait at all.
        while (gate_->held)
            (void)co_await gate_->opened.wait();
    }
    std::unique_ptr<frame::Framer> inner_;
    std::shared_ptr<WriteGate> gate_;
};

} // namespace

TEST(Session, StreamIdsAndFirstFrames) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        auto a = s->OpenStream();
        auto b = s->OpenStream();
        // Stops the body here when either stream is missing, since the lines below dereference
        // both results.
        CO_ASSERT(a && b);
        EXPECT_EQ((*a)->Id(), 3u);
        EXPECT_EQ((*b)->Id(), 5u);
        auto nothing = co_await peer->next(50ms); // opening sends nothing
        EXPECT_TRUE(!nothing && nothing.error().is(ErrTimeout));

        auto w = co_await (*a)->Write(asio::buffer("hi", 2));
        EXPECT_EQ(w.value_or(0), 2u);
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::Data);
        EXPECT_EQ(g->id, 3u);
        EXPECT_EQ(g->flags, frame::FlagSyn.bits);
        EXPECT_EQ(g->payload, "hi");

        // The second write on the same stream must carry neither SYN nor FIN, hence flags of
        // exactly 0 below.
        auto w2 = co_await (*a)->Write(asio::buffer("yo", 2));
        EXPECT_TRUE(w2);
        g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->flags, 0); // SYN only on the first frame

        // Stream 5 has not written anything, so the peer does not know it yet. Its close therefore
        // has to open and end the stream in one empty frame that carries both SYN and FIN.
        auto cw = co_await (*b)->CloseWrite();
        EXPECT_TRUE(cw);
        g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->id, 5u);
        EXPECT_EQ(g->flags, frame::FlagSyn.bits | frame::FlagFin.bits);
        EXPECT_EQ(g->payload, "");
        auto again = co_await (*b)->CloseWrite(); // no second FIN
        EXPECT_TRUE(again);
        auto wb = co_await (*b)->Write(asio::buffer("x", 1));
        EXPECT_TRUE(!wb && wb.error().is(ErrStreamClosed));
        // Covers both calls above: neither the repeated CloseWrite nor the refused write may put a
        // frame on the wire.
        auto none = co_await peer->next(50ms);
        EXPECT_TRUE(!none && none.error().is(ErrTimeout));
    });

    // The last argument, false, puts the session in the server role, where its own streams take
    // even ids from 2.
    withPeer(
        [](SessionPtr s, Peer*) -> Task<void> {
            auto a = s->OpenStream();
            auto b = s->OpenStream();
            EXPECT_EQ((*a)->Id(), 2u);
            EXPECT_EQ((*b)->Id(), 4u);
            co_return;
        },
        {}, false);
}

TEST(Session, WriteWaitsForWindowUpdates) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        auto st = s->OpenStream();
        CO_ASSERT(st);
        StreamPtr str = *st;
        auto ex = co_await asio::this_coro::executor;
        // More than two grants' worth: 262,144 bytes fit the initial window, 100,000 follow the
        // first update, and the last 237,856 need the second.
        const std::string data = pattern(600000, 1);
        bool done = false;
        // The write needs a task of its own: it cannot finish before this body grants more window,
        // so awaiting it here would wait for ever. The lambda takes parameters instead of captures
        // because captures live in the lambda object, which is gone after this statement, while
        // parameters are kept in the coroutine's frame. The two pointers refer to locals of this
        // body.
        spawn(ex, [](StreamPtr str, const std::string* data, bool* done) -> Task<void> {
            auto w = co_await str->Write(asio::buffer(*data));
            EXPECT_EQ(w.value_or(0), data->size());
            *done = true;
        }(str, &data, &done));

        std::string got;
        // Counts bytes and not frames, since how the data is split into frames is not what is
        // tested. The exact comparison after the loop catches a session that sends past the
        // window.
        while (got.size() < 262144) {
            auto g = co_await peer->next();
            CO_ASSERT(g && g->type == frame::Type::Data);
            got += g->payload;
        }
        EXPECT_EQ(got.size(), 262144u);
        // With the window used up the session must fall silent, and the write must not report
        // success for data it still holds.
        auto stalled = co_await peer->next(100ms);
        EXPECT_TRUE(!stalled && stalled.error().is(ErrTimeout));
        EXPECT_FALSE(done);

        co_await peer->wndInc(3, 100000);
        // 262,144 already received plus the 100,000 just granted makes 362,144.
        while (got.size() < 362144) {
            auto g = co_await peer->next();
            CO_ASSERT(g);
            got += g->payload;
        }
        EXPECT_EQ(got.size(), 362144u);
        // Grants more than the 237,856 bytes that remain, so the window no longer limits the write
        // and it can finish.
        co_await peer->wndInc(3, 300000);
        while (got.size() < data.size()) {
            auto g = co_await peer->next();
            CO_ASSERT(g);
            got += g->payload;
        }
        EXPECT_TRUE(got == data);
        // The last frame can reach the peer before the writing task has resumed; the pause lets
        // that task set done.
        co_await sleepFor(10ms);
        EXPECT_TRUE(done);
    });
}

TEST(Session, EveryReadReturnsItsBytesToThePeer) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(2, std::string(1000, 'a'), false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        char buf[600];
        // The 600-byte buffer takes only part of the 1000 bytes. The first window update must
        // therefore be 600 and not the size of the frame, and the second read returns the other
        // 400.
        auto n = co_await (*st)->Read(asio::buffer(buf));
        EXPECT_EQ(n.value_or(0), 600u);
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::WndInc);
        EXPECT_EQ(g->id, 2u);
        EXPECT_EQ(g->value, 600u);
        n = co_await (*st)->Read(asio::buffer(buf));
        EXPECT_EQ(n.value_or(0), 400u);
        g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->value, 400u);
    });
}

// Sums the window updates the session sends for a stream until they reach
// `want`; more than that in them is a fault.
Task<std::uint32_t> windowReturned(Peer* peer, frame::StreamId id, std::uint32_t want) {
    std::uint32_t sum = 0;
    // Adds up values because updates of one stream may be merged while they wait in the outgoing
    // queue, so their number is not fixed. With want 0 it returns without reading a frame.
    while (sum < want) {
        auto g = co_await peer->next();
        // A missing frame ends the loop with a sum that is too small, which the caller's
        // comparison then reports.
        if (!g) break;
        EXPECT_EQ(g->type, frame::Type::WndInc);
        EXPECT_EQ(g->id, id);
        sum += g->value;
    }
    co_return sum;
}

// With a receive window that may grow, a stream whose application reads all
// it is sent doubles its limit with every window's worth it reads (up to the
// most allowed), the peer hears of each growth in a window update, and the
// limit enforced on the peer is exactly what it was told. An application
// whose reads leave bytes waiting keeps the first window.
TEST(Session, ReceiveWindowGrowsForAReaderThatKeepsUp) {
    Config cfg;
    // A small first window and a limit that is not a power-of-two multiple of it, so that one
    // doubling fits whole (4096 to 8192) and the next is cut off at 10000.
    cfg.MaxWindowSize = 4096;
    cfg.maxReceiveWindow = 10000;
    withPeer(
        [](SessionPtr s, Peer* peer) -> Task<void> {
            co_await peer->data(2, pattern(4096, 1), false, true);
            auto st = co_await s->AcceptStream();
            CO_ASSERT(st);
            // Each round: what the peer may send, and what it gets back once
            // all of it has been read.
            const std::pair<std::uint32_t, std::uint32_t> rounds[] = {
                {4096, 8192}, {8192, 10000}, {10000, 10000}};
            unsigned seed = 1;
            // Each update returns the bytes read plus the growth of the limit. Round one is 4096 +
            // 4096 = 8192; round two is 8192 + 1808 = 10000, because the limit stops at 10000;
            // round three has no growth left and returns just the 10000 read.
            for (auto [sent, returned] : rounds) {
                // The first round's data already went out with the frame that opened the stream,
                // so only later rounds send here. The seed doubles as the round number and gives
                // each round different bytes.
                if (seed > 1) co_await peer->data(2, pattern(sent, seed));
                auto got = co_await readN(**st, sent);
                EXPECT_TRUE(got == pattern(sent, seed));
                seed++;
                auto back = co_await windowReturned(peer, 2, returned);
                EXPECT_EQ(back, returned) << "after " << sent << " bytes";
            }
            // The limit is the last window told: all of it is taken, one byte
            // more is a flow-control violation.
            co_await peer->data(2, std::string(10000, 'x'));
            // Silence proves two things: 10000 unread bytes are within the limit, and bytes that
            // the application has not read are not returned to the window.
            auto quiet = co_await peer->next(100ms);
            EXPECT_TRUE(!quiet && quiet.error().is(ErrTimeout));
            co_await peer->data(2, "y");
            auto g = co_await peer->next();
            CO_ASSERT(g);
            EXPECT_EQ(g->type, frame::Type::Rst);
            EXPECT_EQ(g->value, 3u);
        },
        cfg);

    withPeer(
        [](SessionPtr s, Peer* peer) -> Task<void> {
            co_await peer->data(2, std::string(4096, 'a'), false, true);
            auto st = co_await s->AcceptStream();
            CO_ASSERT(st);
            // The peer refills what each read returned; a stream it opens
            // after the refill tells that the refill has been buffered.
            char buf[1000];
            // Eight rounds with markers 4 to 18. Each read takes 1000 of 4096 buffered bytes and
            // leaves 3096, and the refill brings it back to 4096. In all 8000 bytes are read,
            // nearly two windows' worth, and still each update is exactly 1000, with no growth in
            // it.
            for (frame::StreamId marker = 4; marker < 4 + 2 * 8; marker += 2) {
                auto n = co_await (*st)->Read(asio::buffer(buf));
                CO_ASSERT(n);
                EXPECT_EQ(*n, 1000u);
                auto back = co_await windowReturned(peer, 2, 1000);
                EXPECT_EQ(back, 1000u);
                co_await peer->data(2, std::string(1000, 'b'));
                co_await peer->data(marker, "", false, true);
                // Accepting the marker is the proof that the refill has arrived, as the marker was
                // sent after it. Without this step the next read could run early, and reads
                // without refills would soon leave nothing buffered, which is what lets the window
                // grow.
                auto m = co_await s->AcceptStream();
                CO_ASSERT(m);
            }
            // The last refill made the buffer full at 4096 bytes, so a single byte more must break
            // the limit if it never grew.
            co_await peer->data(2, "c");
            auto g = co_await peer->next();
            CO_ASSERT(g);
            EXPECT_EQ(g->type, frame::Type::Rst);
            EXPECT_EQ(g->id, 2u);
            EXPECT_EQ(g->value, 3u);
        },
        cfg);
}

// A read that waits before the data arrives takes it straight from the
// connection: bytes beyond its buffer stay buffered in order, each read still
// returns exactly its bytes to the window, and a cancelled read neither loses
// bytes nor has any written into its memory afterwards.
TEST(Session, WaitingReadsGetBytesInOrder) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        // Opens the stream without data, so that the first read below finds nothing buffered and
        // has to wait.
        co_await peer->data(2, "", false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        const std::string body = pattern(3000, 1);
        char buf[1200];
        auto ex = co_await asio::this_coro::executor;
        Signal sent(ex, 1);
        // The strings are taken by value so that the coroutine owns them while it sleeps and
        // sends.
        auto send = [](Peer* peer, std::string a, std::string b, Signal* sent) -> Task<void> {
            // Gives the read time to start waiting before its data arrives; otherwise the bytes
            // would simply be buffered first and the direct path would go untested.
            co_await sleepFor(20ms);
            co_await peer->data(2, a);
            co_await peer->data(2, b);
            trySend(*sent);
        };
        auto first = body.substr(0, 1000);
        auto second = body.substr(1000, 2000);
        spawn(ex, send(peer, first, second, &sent));
        auto n = co_await (*st)->Read(asio::buffer(buf));
        CO_ASSERT(n);
        // The first frame at least; the second may join it before the read
        // resumes.
        EXPECT_GE(*n, 1000u);
        EXPECT_TRUE(std::string(buf, *n) == body.substr(0, *n));
        // Waits until the sender is done with both frames before reading on, so the sender no
        // longer uses the signal or the peer when the later parts of the test begin.
        co_await recv(sent);
        // The first read returned between 1000 and 1200 bytes, so 1800 to 2000 are left, part of
        // them from a frame that may have been split between the two reads.
        auto rest = co_await readN(**st, 3000 - *n);
        EXPECT_TRUE(rest == body.substr(*n));
        std::uint32_t returned = 0;
        while (returned < 3000) {
            auto g = co_await peer->next();
            CO_ASSERT(g);
            EXPECT_EQ(g->type, frame::Type::WndInc);
            returned += g->value;
        }
        EXPECT_EQ(returned, 3000u);

        // Cancelled before anything arrived: the memory is given back at once.
        auto mem = std::make_unique<char[]>(4096);
        auto rd = (*st)->Read(asio::buffer(mem.get(), 4096));
        auto tm = sleepFor(20ms);
        // The first of the two to finish cancels the other, and the result's index tells which one
        // it was: 1 is the timer. The expression completes only after the cancelled read has ended
        // too, which is why its memory can be given up right after.
        auto raced = co_await (std::move(rd) || std::move(tm));
        EXPECT_EQ(raced.index(), 1u);
        mem.reset();
        co_await peer->data(2, "after");
        // Had the cancelled read still been registered, these bytes would have gone to its freed
        // memory; they must all reach this read instead.
        auto after = co_await readN(**st, 5);
        EXPECT_EQ(after, "after");

        // Cancelled in the middle of a frame, after part of it was delivered:
        // the next read gets the whole frame.
        auto mem2 = std::make_unique<char[]>(4096);
        frame::Data d;
        std::string payload = pattern(1000, 2);
        CO_ASSERT(d.Pack(2, asio::buffer(payload), false, false));
        std::string head(static_cast<const char*>(d.head().data()), d.head().size());
        // The header announces 1000 payload bytes but only the first 300 follow, so the session's
        // reader is stuck inside the frame when the waiting read is cancelled. The other 700 are
        // sent after that.
        auto partial = head + payload.substr(0, 300);
        auto late = payload.substr(300);
        auto sendHalf = [](Peer* peer, std::string a) -> Task<void> {
            co_await sleepFor(10ms);
            co_await peer->raw(a);
        };
        spawn(ex, sendHalf(peer, partial));
        auto rd2 = (*st)->Read(asio::buffer(mem2.get(), 4096));
        // The half frame goes out after 10 ms and the timer fires after 100 ms, so the
        // cancellation falls between the two parts of the frame.
        auto tm2 = sleepFor(100ms);
        auto raced2 = co_await (std::move(rd2) || std::move(tm2));
        EXPECT_EQ(raced2.index(), 1u);
        mem2.reset();
        co_await peer->raw(late);
        // All 1000 bytes must come back, including the 300 that had gone to the cancelled read:
        // that read never returned them, so they still count as unread.
        auto whole = co_await readN(**st, 1000);
        EXPECT_TRUE(whole == payload);
    });
}

TEST(Session, PeerExceedingTheWindowIsReset) {
    // In several frames: what arrived within the window is still readable.
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        // 200,000 + 62,144 bytes fill the default window of 262,144 exactly. The single byte sent
        // after them is the one that breaks it.
        co_await peer->data(2, std::string(200000, 'a'), false, true);
        co_await peer->data(2, std::string(62144, 'b'));
        co_await peer->data(2, "c");
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::Rst);
        EXPECT_EQ(g->id, 2u);
        EXPECT_EQ(g->value, 3u);
        // The reset does not take the stream out of the accept queue: the application still gets
        // it, reads what was within the window, and only then meets the error.
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        auto got = co_await readN(**st, 262144);
        // Bytes 199,999 and 200,000 are the last of the first frame and the first of the second,
        // so this checks the seam between the two.
        EXPECT_EQ(got.substr(199999, 2), "ab");
        char c;
        auto r = co_await (*st)->Read(asio::buffer(&c, 1));
        CO_ASSERT(!r);
        EXPECT_TRUE(r.error().is(ErrFlowControl));
        EXPECT_EQ(r.error().message(), "flow control violated");
        EXPECT_EQ(r.error().code(), 3);
        auto w = co_await (*st)->Write(asio::buffer("x", 1));
        EXPECT_TRUE(!w && w.error().is(ErrFlowControl));
        // Frames still in flight are absorbed without another RST.
        co_await peer->data(2, "late");
        auto none = co_await peer->nextNonWnd(100ms);
        EXPECT_TRUE(!none && none.error().is(ErrTimeout));
    });
    // In one frame of 262,145 bytes.
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        // One byte too many inside a single frame. Unlike above, no part of it is delivered: the
        // very first read fails.
        co_await peer->data(2, std::string(262145, 'a'), false, true);
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::Rst);
        EXPECT_EQ(g->value, 3u);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        char c;
        auto r = co_await (*st)->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!r && r.error().is(ErrFlowControl));
    });
}

TEST(Session, DataForUnknownStreams) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(8, "", true); // a late FIN: ignored
        // Data without SYN for a stream that was never opened draws a reset. As the first frame
        // the peer receives is for stream 10, the FIN for stream 8 has drawn none.
        co_await peer->data(10, "x");
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::Rst);
        EXPECT_EQ(g->id, 10u);
        EXPECT_EQ(g->value, 4u);
        // The session is still fine.
        auto st = s->OpenStream();
        CO_ASSERT(st);
        auto w = co_await (*st)->Write(asio::buffer("ok", 2));
        EXPECT_TRUE(w);
    });
}

TEST(Session, ResetByPeer) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(2, "hello", false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        co_await peer->rst(2, 7);
        co_await peer->data(4, "sync", false, true);
        auto st4 = co_await s->AcceptStream(); // the RST was handled before this
        CO_ASSERT(st4);
        char buf[16];
        // The reset has been handled by now, yet the bytes received before it are returned first.
        // Only the next read reports the error, which carries the peer's code 7.
        auto r = co_await (*st)->Read(asio::buffer(buf)); // buffered bytes first
        EXPECT_EQ(r.value_or(0), 5u);
        r = co_await (*st)->Read(asio::buffer(buf));
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().message(), "Stream reset by peer with remote error code: 7");
        EXPECT_EQ(r.error().code(), 7);
        auto w = co_await (*st)->Write(asio::buffer("x", 1));
        EXPECT_TRUE(!w && w.error().code() == 7);
        // The stream is gone at once: more data for it draws RST code 4.
        co_await peer->data(2, "more");
        auto g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::Rst);
        EXPECT_EQ(g->id, 2u);
        EXPECT_EQ(g->value, 4u);
    });
}

// The four streams get the ids 3, 5, 7 and 9. A GOAWAY whose last id is 5 says that the peer will
// not handle 7 and 9, so these two fail in both directions while 3 and 5 go on.
TEST(Session, GoAwayFromPeer) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        std::vector<StreamPtr> mine;
        for (int i = 0; i < 4; i++)
            mine.push_back(s->OpenStream().value());
        EXPECT_EQ(mine[3]->Id(), 9u);
        co_await peer->goAway(5, 2, "going");
        // Accepting this stream shows that the GOAWAY, sent before it, has been handled. It also
        // shows that a peer that goes away may still open streams itself.
        co_await peer->data(2, "sync", false, true);
        auto acc = co_await s->AcceptStream();
        CO_ASSERT(acc);
        for (int i = 2; i < 4; i++) {
            auto w = co_await mine[i]->Write(asio::buffer("x", 1));
            EXPECT_TRUE(!w && w.error().is(ErrRemoteGoneAway)) << mine[i]->Id();
            char c;
            auto r = co_await mine[i]->Read(asio::buffer(&c, 1));
            EXPECT_TRUE(!r && r.error().is(ErrRemoteGoneAway));
        }
        for (int i = 0; i < 2; i++) {
            auto w = co_await mine[i]->Write(asio::buffer("x", 1));
            EXPECT_TRUE(w) << mine[i]->Id();
        }
        // A local stream opened now would get an id above the peer's last one, so it is refused
        // right away and not at its first write.
        auto o = s->OpenStream();
        CO_ASSERT(!o);
        EXPECT_TRUE(o.error().is(ErrRemoteGoneAway));
        EXPECT_EQ(o.error().message(), "remote gone away");
        EXPECT_EQ(o.error().code(), 11);

        (void)s->Close();
        // Although the session dies of the local Close, Wait still reports the GOAWAY that the
        // peer sent earlier.
        auto res = co_await s->Wait();
        CO_ASSERT(res.remoteError.has_value());
        EXPECT_EQ(res.remoteError->code(), 2);
        EXPECT_EQ(res.remoteError->message(), "going");
        EXPECT_EQ(res.remoteDebug, "going");
    });
}

TEST(Session, LocalGoAwayRefusesNewStreams) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        // Accepted before the GOAWAY is sent, so 2 is the last id that the GOAWAY must name.
        // Streams up to it go on, and stream 4 is refused with code 5.
        co_await peer->data(2, "first", false, true);
        auto acc = co_await s->AcceptStream();
        CO_ASSERT(acc);
        auto r = co_await s->GoAway(ErrorCode::NoError, "enough", noDeadline);
        EXPECT_TRUE(r);
        auto g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::GoAway);
        EXPECT_EQ(g->lastId, 2u);
        EXPECT_EQ(g->value, 0u);
        EXPECT_EQ(g->payload, "enough");
        co_await peer->data(4, "abc", false, true);
        g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::Rst);
        EXPECT_EQ(g->id, 4u);
        EXPECT_EQ(g->value, 5u);
        // The open stream still works both ways.
        co_await peer->data(2, "!");
        auto got = co_await readN(**acc, 6);
        EXPECT_EQ(got, "first!");
    });
}

// Nothing is accepted until three streams have been opened, so streams 2 and 4 fill the backlog of
// 2 and stream 6 finds no place. The refusal leaves the two queued ones intact, and they come out
// in the order in which they were opened.
TEST(Session, AcceptQueueOverflowRefusesWithCode9) {
    Config cfg;
    cfg.AcceptBacklog = 2;
    withPeer(
        [](SessionPtr s, Peer* peer) -> Task<void> {
            co_await peer->data(2, "a", false, true);
            co_await peer->data(4, "b", false, true);
            co_await peer->data(6, "c", false, true);
            auto g = co_await peer->next();
            CO_ASSERT(g);
            EXPECT_EQ(g->type, frame::Type::Rst);
            EXPECT_EQ(g->id, 6u);
            EXPECT_EQ(g->value, 9u);
            for (auto [id, want] : {std::pair{2u, "a"}, std::pair{4u, "b"}}) {
                auto st = co_await s->AcceptStream();
                CO_ASSERT(st);
                EXPECT_EQ((*st)->Id(), id);
                auto got = co_await readN(**st, 1);
                EXPECT_EQ(got, want);
            }
            // Data still in flight for the refused stream draws no second RST.
            co_await peer->data(6, "more");
            auto none = co_await peer->nextNonWnd(100ms);
            EXPECT_TRUE(!none && none.error().is(ErrTimeout));
        },
        cfg);
}

// The limit counts registered streams, whether accepted or not. Streams 2 and 4 use it up and
// stream 6 is refused with code 5, a different code from the 9 of a full accept queue. The refused
// stream must not add to the count.
TEST(Session, PeerStreamsBeyondTheLimitAreRefused) {
    Config cfg;
    cfg.maxPeerStreams = 2;
    withPeer(
        [](SessionPtr s, Peer* peer) -> Task<void> {
            co_await peer->data(2, "a", false, true);
            co_await peer->data(4, "b", false, true);
            co_await peer->data(6, "c", false, true);
            auto g = co_await peer->nextNonWnd();
            CO_ASSERT(g);
            EXPECT_EQ(g->type, frame::Type::Rst);
            EXPECT_EQ(g->id, 6u);
            EXPECT_EQ(g->value, 5u);
            EXPECT_EQ(s->peerStreams(), 2u);
            // A closed stream makes room; a raised limit too.
            auto first = co_await s->AcceptStream();
            CO_ASSERT(first);
            (void)(*first)->Close();
            EXPECT_EQ(s->peerStreams(), 1u);
            co_await peer->data(8, "d", false, true);
            // Stream 8 is the second one open, so it fits under the old limit as well as the new
            // one, and it does not matter whether its frame is handled before this call. Stream 10
            // is the third and needs the raised limit, so it is sent after the call.
            s->SetMaxPeerStreams(3);
            co_await peer->data(10, "e", false, true);
            for (frame::StreamId id : {4u, 8u, 10u}) {
                auto st = co_await s->AcceptStream();
                CO_ASSERT(st);
                EXPECT_EQ((*st)->Id(), id);
            }
            auto none = co_await peer->nextNonWnd(100ms);
            EXPECT_TRUE(!none || none->type != frame::Type::Rst);
        },
        cfg);
}

// The session is in the client role and opens odd ids itself, so its peer may only open even ones.
// Opening stream 3 is a protocol error that ends the whole session and not just that stream, and
// the same text goes to the peer and to Wait.
TEST(Session, WrongParityKillsTheSession) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(3, "x", false, true);
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::GoAway);
        EXPECT_EQ(g->value, 1u);
        EXPECT_EQ(g->payload, "initiated stream id has wrong parity for remote endpoint: 0x3");
        auto res = co_await s->Wait();
        EXPECT_EQ(res.dieErr.code(), 1);
        EXPECT_EQ(res.dieErr.message(), "initiated stream id has wrong parity for remote endpoint: 0x3");
        // The stream with the wrong id must not have been queued: accepting returns the error the
        // session died of.
        auto acc = co_await s->AcceptStream();
        EXPECT_TRUE(!acc && acc.error().code() == 1);
    });
}

TEST(Session, MalformedFrameKillsTheSessionWithItsCode) {
    struct Case {
        const char* bytes;
        std::uint32_t code;
    } cases[] = {
        {"\x00\x00\x05\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00", 8}, // RST of length 5
        {"\x00\x00\x04\x20\x00\x00\x00\x00\x00\x00\x00\x01", 1},     // WNDINC on stream 0
    };
    for (const auto& c : cases) {
        struct Ctx {
            std::string bytes;
            std::uint32_t code;
        };
        // Static, so that the lambda can use it without a capture. It is overwritten for each
        // case, so each run has to be over before the next one starts.
        static Ctx ctx;
        // The length is given explicitly because the bytes contain zeros, at which a plain
        // conversion from const char* would stop. The first case has 13 bytes and the second 12.
        ctx = {std::string(c.bytes, c.code == 8 ? 13 : 12), c.code};
        withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
            co_await peer->raw(ctx.bytes);
            auto g = co_await peer->next();
            CO_ASSERT(g);
            EXPECT_EQ(g->type, frame::Type::GoAway);
            EXPECT_EQ(g->value, ctx.code);
            auto res = co_await s->Wait();
            EXPECT_EQ(res.dieErr.code(), static_cast<int>(ctx.code));
        });
    }
}

TEST(Session, CloseSendsGoAwayAndFailsEverything) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(2, "buffered", false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        auto closed = s->Close();
        EXPECT_TRUE(closed);
        // The GOAWAY of an orderly close names the last stream the peer opened, here 2, with code
        // 0 and the text "no error".
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::GoAway);
        EXPECT_EQ(g->lastId, 2u);
        EXPECT_EQ(g->value, 0u);
        EXPECT_EQ(g->payload, "no error");
        auto res = co_await s->Wait();
        EXPECT_TRUE(res.dieErr.is(ErrSessionClosed));
        auto again = s->Close();
        // Closing succeeds once. The second call does not change what the session died of; it only
        // reports that the session is already closed.
        CO_ASSERT(!again);
        EXPECT_EQ(again.error().message(), "session closed");
        EXPECT_EQ(again.error().code(), 14);

        auto got = co_await readN(**st, 8); // bytes already received stay readable
        EXPECT_EQ(got, "buffered");
        char c;
        auto r = co_await (*st)->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!r && r.error().is(ErrSessionClosed));
        auto w = co_await (*st)->Write(asio::buffer("x", 1));
        EXPECT_TRUE(!w && w.error().is(ErrSessionClosed));
        auto o = s->OpenStream();
        EXPECT_TRUE(!o && o.error().is(ErrSessionClosed));
        auto a = co_await s->AcceptStream();
        EXPECT_TRUE(!a && a.error().is(ErrSessionClosed));
        // A dead session has no way left to send, so even this call must return the error at once
        // and not wait, although it has no deadline.
        auto ga = co_await s->GoAway(ErrorCode::NoError, "", noDeadline);
        EXPECT_TRUE(!ga && ga.error().is(ErrSessionClosed));
        // Closing a stream of a dead session twice is harmless.
        EXPECT_TRUE((*st)->Close());
        EXPECT_TRUE((*st)->Close());
    });
}

// A read that is waiting when its data arrives, and a write whose frame has
// just gone out, go on at once inside the reader and the writer task. What
// they do there may end the session (or the stream) under those tasks' feet:
// the session must still die cleanly, with the frames after it unread.
TEST(Session, TasksWokenAtOnceMayEndTheSession) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(2, "", false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        auto ex = co_await asio::this_coro::executor;
        // Two frames in one write: the second is still buffered when the
        // first one's reader ends everything.
        frame::Data d1, d2;
        CO_ASSERT(d1.Pack(2, asio::buffer("abc", 3), false, false));
        CO_ASSERT(d2.Pack(2, asio::buffer("def", 3), true, false));
        // Joined into one string so that a single raw write carries both frames. The second one
        // has FIN set, so the end of the stream is also pending when the session is closed.
        std::string both = std::string(static_cast<const char*>(d1.head().data()), d1.head().size()) + "abc" +
                           std::string(static_cast<const char*>(d2.head().data()), d2.head().size()) + "def";
        auto later = [](Peer* peer, std::string bytes) -> Task<void> {
            co_await sleepFor(20ms);
            co_await peer->raw(bytes);
        };
        spawn(ex, later(peer, both));
        char buf[16];
        auto n = co_await (*st)->Read(asio::buffer(buf));
        CO_ASSERT(n);
        // Only the first three bytes are compared, because the second frame may have joined the
        // first before the read returned, which would give "abcdef".
        EXPECT_EQ(std::string(buf, *n).substr(0, 3), "abc");
        EXPECT_TRUE((*st)->Close());
        EXPECT_TRUE(s->Close());
        auto res = co_await s->Wait();
        EXPECT_TRUE(res.dieErr.is(ErrSessionClosed));
    });

    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        auto a = s->OpenStream();
        auto b = s->OpenStream();
        CO_ASSERT(a && b);
        auto ex = co_await asio::this_coro::executor;
        // b's write is queued behind a's, in the same batch.
        auto other = [](StreamPtr st) -> Task<void> {
            auto w = co_await st->Write(asio::buffer("second", 6));
            // Whether this write gets out before the session closes is left open, so success and
            // "session closed" are both accepted; any other error is a failure.
            EXPECT_TRUE(w || w.error().is(ErrSessionClosed));
        };
        spawn(ex, other(*b));
        auto w = co_await (*a)->Write(asio::buffer("first", 5));
        EXPECT_TRUE(w);
        EXPECT_TRUE(s->Close());
        bool goAway = false;
        // At most two data frames can come before the GOAWAY, so three tries are enough and the
        // loop cannot run on.
        for (int i = 0; i < 3 && !goAway; i++) {
            auto g = co_await peer->next();
            CO_ASSERT(g);
            goAway = g->type == frame::Type::GoAway;
        }
        EXPECT_TRUE(goAway);
        auto res = co_await s->Wait();
        EXPECT_TRUE(res.dieErr.is(ErrSessionClosed));
    });
}

// A freed slot of the outgoing queue wakes one waiting writer. One that wakes
// and then does not queue (here: its stream was closed meanwhile) hands the
// slot on, or the writers behind it would wait for ever.
TEST(Session, RoomInTheQueueIsHandedOn) {
    // Static, so that both the framer factory and the test body can reach the gate without
    // captures. It is dropped again at the end of the test.
    static std::shared_ptr<WriteGate> gate;
    gate = std::make_shared<WriteGate>();
    Config cfg;
    // With room for a single frame, one queued write is enough to make the next ones wait.
    cfg.writeFrameQueueDepth = 1;
    cfg.NewFramer = [](Conn& r, Conn& w) -> std::unique_ptr<frame::Framer> {
        return std::make_unique<GatedFramer>(frame::NewFramer(r, w), gate);
    };
    withPeer(
        [](SessionPtr s, Peer* peer) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<StreamPtr> st;
            for (int i = 0; i < 4; i++)
                st.push_back(s->OpenStream().value());
            // closedOk marks the write whose stream is closed while it waits: that one must fail
            // with ErrStreamClosed, and the others must succeed.
            auto write = [](StreamPtr st, std::string text, bool closedOk) -> Task<void> {
                auto w = co_await st->Write(asio::buffer(text));
                if (closedOk)
                    EXPECT_TRUE(!w && w.error().is(ErrStreamClosed));
                else
                    EXPECT_TRUE(w) << w.error().message();
            };
            // The writer task takes a's frame and is held; b's fills the
            // queue; c and d wait for room, in that order.
            spawn(ex, write(st[0], "a", false));
            // Lets the writer task take the first frame out of the queue and stop at the gate. If
            // b were queued before that, the roles of the four writes would shift.
            co_await sleepFor(20ms);
            spawn(ex, write(st[1], "b", false));
            spawn(ex, write(st[2], "c", true));
            spawn(ex, write(st[3], "d", false));
            co_await sleepFor(20ms);
            EXPECT_TRUE(st[2]->Close());
            // Now a goes out and the writer takes b, which frees the only slot and may wake c. As
            // c's stream is closed, c leaves without queueing and has to pass the slot on, or d
            // would never be sent.
            gate->open();
            std::string seen;
            // Ends when d arrives or when nothing comes for two seconds. A slot that is lost
            // therefore shows up as "ab" in the comparison below and not as a test that hangs.
            for (;;) {
                auto g = co_await peer->next(2s);
                if (!g) break;
                if (g->type == frame::Type::Data) seen += g->payload;
                if (g->payload == "d") break;
            }
            EXPECT_EQ(seen, "abd");
        },
        cfg);
    gate.reset();
}

TEST(Session, EndOfConnection) {
    // At a frame boundary: the peer's end of stream.
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(2, "abc", false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        // Closes only the peer's sending direction, so the session reads the end of the connection
        // but can still send its GOAWAY back.
        auto cw = co_await peer->conn->CloseWrite();
        EXPECT_TRUE(cw);
        auto g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::GoAway);
        EXPECT_EQ(g->value, 15u);
        EXPECT_EQ(g->payload, "read EOF from remote peer");
        auto res = co_await s->Wait();
        EXPECT_TRUE(res.dieErr.is(ErrPeerEOF));
        EXPECT_EQ(res.dieErr.message(), "read EOF from remote peer");
        auto got = co_await readN(**st, 3);
        EXPECT_EQ(got, "abc");
        char c;
        auto r = co_await (*st)->Read(asio::buffer(&c, 1));
        // Streams fail with the general "session closed"; the reason, ErrPeerEOF, is what Wait
        // reports.
        EXPECT_TRUE(!r && r.error().is(ErrSessionClosed));
    });
    // Inside a frame: an unexpected end, which carries no code of its own.
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        // The explicit length keeps the zero bytes in the string. The connection then ends before
        // the frame is complete, so this must not count as an orderly end: the code is 255 and not
        // 15.
        co_await peer->raw(std::string("\x00\x00\x09\x12\x00\x00\x00\x02xy", 10));
        auto cw = co_await peer->conn->CloseWrite();
        EXPECT_TRUE(cw);
        auto g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::GoAway);
        EXPECT_EQ(g->value, 255u);
        EXPECT_EQ(g->payload, "unexpected EOF");
        auto res = co_await s->Wait();
        EXPECT_TRUE(res.dieErr.is(ErrUnexpectedEOF));
    });
}

TEST(Session, HalfClose) {
    // The peer opens and half-closes in one frame; the reply still goes back.
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        // FIN and SYN together: the peer has nothing more to send from the start. The payload must
        // still be readable before the end of stream is reported, and this side's own direction
        // stays open.
        co_await peer->data(2, "request", true, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        auto got = co_await readN(**st, 7);
        EXPECT_EQ(got, "request");
        char c;
        auto eof = co_await (*st)->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!eof && eof.error().is(ErrEOF));
        auto w = co_await (*st)->Write(asio::buffer("reply", 5));
        EXPECT_TRUE(w);
        auto g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->payload, "reply");
        // Neither flag is set: SYN belongs to the side that opened the stream, and FIN follows
        // only with CloseWrite below.
        EXPECT_EQ(g->flags, 0);
        auto cw = co_await (*st)->CloseWrite();
        EXPECT_TRUE(cw);
        g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_TRUE(g->fin());
        // Both halves closed: the stream is gone.
        co_await peer->data(2, "late");
        g = co_await peer->nextNonWnd();
        CO_ASSERT(g);
        EXPECT_EQ(g->type, frame::Type::Rst);
        EXPECT_EQ(g->value, 4u);
    });
    // This side half-closes first and keeps reading.
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        auto st = s->OpenStream().value();
        auto w = co_await st->Write(asio::buffer("q", 1));
        EXPECT_TRUE(w);
        auto cw = co_await st->CloseWrite();
        EXPECT_TRUE(cw);
        auto g = co_await peer->next();
        CO_ASSERT(g);
        // The first frame, with the data and SYN, was read just above. This second one is the FIN
        // alone, without SYN, because the stream is already open.
        g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_TRUE(g->fin() && !g->syn());
        // Arrives after this side has sent its FIN. The stream must still be registered, or the
        // answer would be treated as data for an unknown stream.
        co_await peer->data(3, "answer", true);
        auto got = co_await readN(*st, 6);
        EXPECT_EQ(got, "answer");
        char c;
        auto eof = co_await st->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!eof && eof.error().is(ErrEOF));
    });
}

TEST(Session, CloseOfAStream) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(2, "unread", false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        EXPECT_TRUE((*st)->Close());
        // Closing again succeeds and sends nothing, which the wait for a second frame confirms.
        EXPECT_TRUE((*st)->Close());
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->id, 2u);
        EXPECT_TRUE(g->fin());
        auto none = co_await peer->next(50ms); // one FIN only
        EXPECT_TRUE(!none && none.error().is(ErrTimeout));
        // Closing does not throw away what had already been received; the owner's own close is
        // reported only once these bytes are read.
        auto got = co_await readN(**st, 6);
        EXPECT_EQ(got, "unread");
        char c;
        auto r = co_await (*st)->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!r && r.error().is(ErrClosedByOwner));
        auto w = co_await (*st)->Write(asio::buffer("x", 1));
        EXPECT_TRUE(!w && w.error().is(ErrClosedByOwner));
        EXPECT_EQ(w.error().message(), "stream closed");
    });
}

TEST(Session, TypedStreams) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        TypedStreamSession ts(s);
        // The type goes out as four bytes at the head of the stream, most significant first, in
        // the same frame that carries SYN. The highest value shows that the full 32 bits are used.
        auto st = co_await ts.OpenTypedStream(0xFFFFFFFF);
        CO_ASSERT(st);
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_TRUE(g->syn());
        EXPECT_EQ(g->payload, std::string("\xff\xff\xff\xff", 4));

        // Type and data share one frame. Accepting must take only the first four bytes, giving
        // 0x107, and leave "hello" for the application.
        co_await peer->data(2, std::string("\x00\x00\x01\x07hello", 9), false, true);
        auto acc = co_await ts.AcceptTypedStream();
        CO_ASSERT(acc);
        EXPECT_EQ((*acc)->StreamType(), 0x107u);
        auto got = co_await readN(**acc, 5);
        EXPECT_EQ(got, "hello");

        // A stream that ends before its type is closed and its error returned.
        co_await peer->data(4, std::string("\x00\x01", 2), true, true);
        auto bad = co_await ts.AcceptTypedStream();
        EXPECT_TRUE(!bad && bad.error().is(ErrUnexpectedEOF));
    });
}

TEST(Session, WriteDeadline) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        auto st = s->OpenStream().value();
        st->SetWriteDeadline(Clock::now() + 50ms);
        // 262,144 of these bytes fit the window. The other 37,856 wait for an update that the peer
        // does not send, so the write runs into its deadline.
        std::string big(300000, 'z');
        auto w = co_await st->Write(asio::buffer(big));
        CO_ASSERT(!w);
        EXPECT_TRUE(w.error().is(ErrWriteTimeout));
        EXPECT_EQ(w.error().message(), "write timed out");
        EXPECT_EQ(w.error().code(), 13);
        std::size_t got = 0;
        // The part that fitted the window was really sent although the write as a whole failed. It
        // is read here so that the next frame seen is the one from the later write.
        while (got < 262144) {
            auto g = co_await peer->next();
            CO_ASSERT(g);
            got += g->payload.size();
        }
        // The stream stays usable.
        co_await peer->wndInc(3, 1000);
        // The old deadline has passed and would apply to the next write as well, so it is lifted
        // first. The update of 1000 is needed too, as the failed write used up the whole window.
        st->SetWriteDeadline(noDeadline);
        auto w2 = co_await st->Write(asio::buffer("after", 5));
        EXPECT_TRUE(w2);
        auto g = co_await peer->next();
        CO_ASSERT(g);
        EXPECT_EQ(g->payload, "after");
    });
}

TEST(Session, ReadDeadlineDoesNotInterruptRead) {
    withPeer([](SessionPtr s, Peer* peer) -> Task<void> {
        co_await peer->data(2, "", false, true);
        auto st = co_await s->AcceptStream();
        CO_ASSERT(st);
        (*st)->SetReadDeadline(Clock::now() - 1s);
        auto ex = co_await asio::this_coro::executor;
        spawn(ex, [](Peer* peer) -> Task<void> {
            co_await sleepFor(50ms);
            co_await peer->data(2, "late");
        }(peer));
        char buf[8];
        // The deadline lies a second in the past when this read starts, yet it must wait for the
        // data sent 50 ms later and return its 4 bytes.
        auto r = co_await (*st)->Read(asio::buffer(buf));
        EXPECT_EQ(r.value_or(0), 4u);
    });
}

TEST(Session, ClientAndServerCarryManyStreamsBothWays) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [a, b] = co_await tcpPair();
        auto ex = co_await asio::this_coro::executor;
        Config cfg;
        // At 65,536 bytes a window, 300,000 bytes need more than four windows in each direction,
        // so no stream gets through unless window updates flow both ways.
        cfg.MaxWindowSize = 65536; // several window rounds per stream
        auto cli = Client(ex, a, cfg);
        auto srv = Server(ex, b, cfg);
        constexpr int n = 16;
        WaitGroup wg(ex);
        // Server: echo every stream back with its bytes reversed in order.
        spawn(ex, [](SessionPtr srv, int n) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < n; i++) {
                auto st = co_await srv->AcceptStream();
                if (!st) co_return;
                // Each stream is moved into a task of its own, so that accepting goes on while
                // earlier streams are still being echoed.
                spawn(ex, [](StreamPtr st) -> Task<void> {
                    std::string all;
                    char buf[7000];
                    // Collects everything until the read fails, which happens at the latest when
                    // the client has half-closed. Any other error ends the loop in the same way
                    // and then shows as a mismatch on the client's side.
                    for (;;) {
                        auto r = co_await st->Read(asio::buffer(buf));
                        if (!r) break;
                        all.append(buf, *r);
                    }
                    std::reverse(all.begin(), all.end());
                    auto w = co_await st->Write(asio::buffer(all));
                    EXPECT_TRUE(w);
                    auto cw = co_await st->CloseWrite();
                    EXPECT_TRUE(cw);
                }(std::move(*st)));
            }
        }(srv, n));
        for (int i = 0; i < n; i++) {
            // Counted before the task is spawned, so that the wait below cannot find the count at
            // zero while tasks have still to start.
            wg.add();
            spawn(ex, [](SessionPtr cli, WaitGroup* wg, int i) -> Task<void> {
                auto st = cli->OpenStream().value();
                // The stream's index is the seed, so each stream carries different data and bytes
                // that end up on the wrong stream are noticed.
                std::string data = pattern(300000, i);
                auto w = co_await st->Write(asio::buffer(data));
                EXPECT_EQ(w.value_or(0), data.size());
                auto cw = co_await st->CloseWrite();
                EXPECT_TRUE(cw);
                std::string back;
                char buf[5000];
                for (;;) {
                    auto r = co_await st->Read(asio::buffer(buf));
                    if (!r) {
                        // The echo must end with the server's half-close. A reset or a dying
                        // session would also stop the loop, but with another error.
                        EXPECT_TRUE(r.error().is(ErrEOF));
                        break;
                    }
                    back.append(buf, *r);
                }
                // Undoes the server's reversal, so the result must equal what was sent. The
                // reversal makes the reply differ from the request, which shows that it really
                // came from the echo.
                std::reverse(back.begin(), back.end());
                EXPECT_TRUE(back == data) << i;
                wg->done();
            }(cli, &wg, i));
        }
        co_await wg.wait();
        EXPECT_EQ(cli->Addr(), cli->LocalAddr());
        EXPECT_EQ(cli->LocalAddr(), srv->RemoteAddr());
        (void)cli->Close();
        // The client's close sends a GOAWAY and then ends the connection. The server therefore
        // dies of the peer's end of stream, while the GOAWAY's code 0 and text are reported
        // separately as the remote error.
        auto rs = co_await srv->Wait();
        EXPECT_TRUE(rs.dieErr.is(ErrPeerEOF));
        CO_ASSERT(rs.remoteError.has_value());
        EXPECT_EQ(rs.remoteError->message(), "no error");
        EXPECT_EQ(rs.remoteError->code(), 0);
        co_await cli->Wait();
    }());
    io.run();
}

TEST(Session, AddressesWithoutConnectionAddresses) {
    asio::io_context io;
    // This connection supplies no addresses of its own, so the session has to answer with its
    // fixed placeholders.
    auto c = std::make_shared<frame::BytesConn>("");
    auto s = Client(io.get_executor(), c);
    EXPECT_EQ(s->LocalAddr(), (tavro::Addr{"braido", "braido: local"}));
    EXPECT_EQ(s->RemoteAddr(), (tavro::Addr{"braido", "braido: remote"}));
    io.run(); // the empty connection ends at once: the session dies of it
    // Waiting on a session that is already dead still returns what it died of.
    auto res = runAwait(io, s->Wait());
    EXPECT_TRUE(res.dieErr.is(ErrPeerEOF));
    auto st = s->OpenStream();
    EXPECT_TRUE(!st && st.error().is(ErrSessionClosed));
}
