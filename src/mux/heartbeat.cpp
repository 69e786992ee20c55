/*
 * Measures round trips on a typed stream and reports them, or their absence, through one callback.
 * The requester writes a random value, reads the echo and hands the latency to the checker, which
 * alone runs the callback and watches the timer. Both hold the shared State, so they may outlive
 * the Heartbeat object. The peer's beats are answered by responder tasks spawned inside
 * AcceptTypedStream, so somebody has to keep accepting for the peer to get its echoes.
 */
#include "mux/heartbeat.h"

#include <array>
#include <random>

namespace tavro::mux {

namespace {

// Most significant byte first whatever the host's order: 0x01020304 becomes 1, 2, 3, 4.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint32_t fromBe32(const std::array<std::uint8_t, 4>& b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

} // namespace

// Both channels take their executor from the session member, since s has been moved from by then;
// session must therefore stay declared before them.
Heartbeat::State::State(std::shared_ptr<TypedStreamSession> s, Callback c, HeartbeatConfig cfg)
    : session(std::move(s)), cb(std::move(c)), config(cfg), closed(session->session()->executor(), 1),
      beats(session->session()->executor(), 0) {}

Heartbeat::Heartbeat(std::shared_ptr<TypedStreamSession> session, Callback cb, HeartbeatConfig config)
    : st_(std::make_shared<State>(std::move(session), std::move(cb), config)) {}

void Heartbeat::Start() {
    const auto& ex = st_->session->session()->executor();
    spawn(ex, requester(st_), "heartbeat requester");
    spawn(ex, checker(st_), "heartbeat check");
}

Result<void> Heartbeat::Close() {
    // The flag goes first, so a checker woken by the signal already sees it.
    st_->closing = true;
    trySend(st_->closed);
    return st_->session->Close();
}

Task<void> Heartbeat::requester(std::shared_ptr<State> st) {
    std::mt19937 rng(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count()));
    // Failures here are never reported: missing beats show as a time-out.
    auto opened = co_await st->session->OpenTypedStream(st->config.Type);
    if (!opened) co_return;
    StreamPtr s = std::move(*opened);
    for (;;) {
        // The pause ends early when the session dies, so nothing lingers.
        auto slept = co_await (sleepFor(st->config.Interval) || st->session->Wait());
        if (slept.index() == 1) co_return;
        // Timed from before the write, so a slow send counts as latency too.
        auto start = Clock::now();
        std::uint32_t sent = rng() & 0x7FFFFFFFu;
        auto out = be32(sent);
        auto w = co_await s->Write(asio::buffer(out));
        if (!w) co_return;
        std::array<std::uint8_t, 4> in{};
        auto r = co_await ReadFull(*s, asio::buffer(in));
        // A wrong echo ends the requester just as a failed read does; the checker then gets no
        // more beats and reports one time-out.
        if (!r || fromBe32(in) != sent) co_return;
        auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        // Waits until the checker takes the beat, and fails once the checker has closed the
        // channel.
        bool handed = co_await send(st->beats, latency);
        if (!handed) co_return;
    }
}

Task<void> Heartbeat::checker(std::shared_ptr<State> st) {
    auto ex = co_await asio::this_coro::executor;
    // With the defaults 10 s + 15 s = 25 s, counted from the checker's start and then from each
    // beat it receives, so a stream that never opens is reported too.
    const auto limit = st->config.Interval + st->config.Tolerance;
    asio::steady_timer timer(ex, limit);
    bool armed = true;
    while (!st->closing) {
        if (armed) {
            auto r = co_await (timer.async_wait(nothrow) || st->beats.async_receive(nothrow) ||
                               st->closed.async_receive(nothrow));
            if (st->closing) break;
            if (r.index() == 0) {
                // One report per outage: only a completed beat re-arms.
                armed = false;
                st->cb(std::chrono::nanoseconds(0));
                continue;
            }
            if (r.index() == 2) break;
            auto [ec, latency] = std::get<1>(r);
            if (ec) break;
            st->cb(latency);
            timer.expires_after(limit);
        } else {
            // After a time-out the session may be gone for good: its end
            // ends the wait too, as there will be no more beats.
            auto r = co_await (st->beats.async_receive(nothrow) || st->closed.async_receive(nothrow) ||
                               st->session->Wait());
            // Index 0 is a beat, 1 is Close and 2 the session's end.
            if (r.index() != 0 || st->closing) break;
            auto [ec, latency] = std::get<0>(r);
            if (ec) break;
            st->cb(latency);
            timer.expires_after(limit);
            armed = true;
        }
    }
    // A requester still handing over a beat must not wait for ever.
    st->beats.close();
}

Task<void> Heartbeat::responder(TypedStreamPtr s) {
    std::array<std::uint8_t, 4> b{};
    for (;;) {
        auto r = co_await ReadFull(*s, asio::buffer(b));
        if (!r) co_return;
        auto w = co_await s->Write(asio::buffer(b));
        if (!w) co_return;
    }
}

Task<Result<TypedStreamPtr>> Heartbeat::AcceptTypedStream() {
    for (;;) {
        auto s = co_await st_->session->AcceptTypedStream();
        if (!s) co_return fail(s.error());
        if ((*s)->StreamType() != st_->config.Type) co_return std::move(*s);
        // Runs on its own, so a long-lived heartbeat stream does not hold up the caller's wait for
        // application streams.
        spawn(st_->session->session()->executor(), responder(std::move(*s)), "heartbeat responder");
    }
}

Task<Result<ConnPtr>> Heartbeat::Accept() {
    auto s = co_await AcceptTypedStream();
    if (!s) co_return fail(s.error());
    co_return ConnPtr(*s);
}

} // namespace tavro::mux
