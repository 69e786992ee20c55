// Test helpers: a loopback TCP pair and a scripted peer that speaks raw frames
// to a session (writes frames as given, reads back what the session sends).
#pragma once

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "mux/frame/framer.h"
#include "mux/session.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace tavro::mux::testing {

using namespace std::chrono_literals;

// One frame as the peer read it, payload included.
struct Got {
    frame::Type type{};
    frame::StreamId id = 0;
    std::uint8_t flags = 0;
    std::string payload;        // DATA payload or GOAWAY debug data
    std::uint32_t value = 0;    // RST code, WNDINC increment, GOAWAY code
    frame::StreamId lastId = 0; // GOAWAY
    bool fin() const { return flags & frame::FlagFin.bits; }
    bool syn() const { return flags & frame::FlagSyn.bits; }
};

class Peer {
public:
    explicit Peer(ConnPtr c) : conn(std::move(c)), fr(frame::NewFramer(*conn, *conn)) {}

    Task<void> data(frame::StreamId id, std::string payload, bool fin = false, bool syn = false) {
        frame::Data d;
        EXPECT_TRUE(d.Pack(id, asio::buffer(payload), fin, syn));
        auto r = co_await fr->WriteFrame(d);
        EXPECT_TRUE(r) << r.error().message();
    }
    Task<void> rst(frame::StreamId id, std::uint32_t code) {
        frame::Rst f;
        EXPECT_TRUE(f.Pack(id, static_cast<frame::ErrorCode>(code)));
        auto r = co_await fr->WriteFrame(f);
        EXPECT_TRUE(r);
    }
    Task<void> wndInc(frame::StreamId id, std::uint32_t inc) {
        frame::WndInc f;
        EXPECT_TRUE(f.Pack(id, inc));
        auto r = co_await fr->WriteFrame(f);
        EXPECT_TRUE(r);
    }
    Task<void> goAway(frame::StreamId last, std::uint32_t code, std::string debug) {
        frame::GoAway f;
        EXPECT_TRUE(f.Pack(last, static_cast<frame::ErrorCode>(code), asio::buffer(debug)));
        auto r = co_await fr->WriteFrame(f);
        EXPECT_TRUE(r);
    }
    Task<void> raw(std::string bytes) {
        auto r = co_await conn->Write(asio::buffer(bytes));
        EXPECT_TRUE(r);
    }

    // The next frame the session sent, or an error (ErrTimeout after `limit`).
    Task<Result<Got>> next(std::chrono::milliseconds limit = 5s) {
        auto r = co_await withTimeout(readOne(), limit);
        if (!r) co_return fail(r.error());
        co_return std::move(*r);
    }
    // The next frame that is not a window update.
    Task<Result<Got>> nextNonWnd(std::chrono::milliseconds limit = 5s) {
        for (;;) {
            auto g = co_await next(limit);
            if (!g || g->type != frame::Type::WndInc) co_return g;
        }
    }

    ConnPtr conn;
    std::unique_ptr<frame::Framer> fr;

private:
    Task<Result<Got>> readOne() {
        auto r = co_await fr->ReadFrame();
        if (!r) co_return fail(r.error().err);
        frame::Frame* f = *r;
        Got g{f->Type(), f->StreamId(), f->Flags().bits};
        switch (f->Type()) {
        case frame::Type::Data: {
            auto& rd = static_cast<frame::Data*>(f)->Reader();
            g.payload.resize(rd.remaining());
            auto full = co_await rd.ReadFull(asio::buffer(g.payload));
            if (!full) co_return fail(full.error());
            break;
        }
        case frame::Type::Rst:
            g.value = static_cast<std::uint32_t>(static_cast<frame::Rst*>(f)->ErrorCode());
            break;
        case frame::Type::WndInc:
            g.value = static_cast<frame::WndInc*>(f)->WindowIncrement();
            break;
        case frame::Type::GoAway: {
            auto* ga = static_cast<frame::GoAway*>(f);
            g.value = static_cast<std::uint32_t>(ga->ErrorCode());
            g.lastId = ga->LastStreamId();
            g.payload.resize(ga->Debug().remaining());
            auto full = co_await ga->Debug().ReadFull(asio::buffer(g.payload));
            if (!full) co_return fail(full.error());
            break;
        }
        default: {
            auto d = co_await static_cast<frame::Unknown*>(f)->PayloadReader().Discard();
            if (!d) co_return fail(d.error());
        }
        }
        co_return g;
    }
};

using Body = Task<void> (*)(SessionPtr, Peer*);

// Runs body against a session (client role unless told) whose connection's
// other end is a scripted peer; afterwards closes everything and lets every
// task of the session finish.
inline void withPeer(Body body, Config cfg = {}, bool client = true) {
    asio::io_context io;
    runAwait(io, [](Body body, Config cfg, bool client) -> Task<void> {
        auto [a, b] = co_await tcpPair();
        auto ex = co_await asio::this_coro::executor;
        SessionPtr s = client ? Client(ex, a, cfg) : Server(ex, a, cfg);
        Peer peer(b);
        co_await body(s, &peer);
        (void)s->Close();
        co_await s->Wait();
        (void)peer.conn->Close();
    }(body, cfg, client));
    io.run();
}

} // namespace tavro::mux::testing
