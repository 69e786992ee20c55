// Heartbeat: notices a dead peer or a silently broken path when no data
// flows. It keeps one typed stream on which it sends a random 4-byte value
// every Interval and times the peer's echo; it answers the peer's heartbeat
// streams the same way. To everyone else it looks like the typed session it
// wraps, except that heartbeat streams never reach the application.
#pragma once

#include "lib/base/async.h"
#include "mux/typed.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tavro::mux {

struct HeartbeatConfig {
    std::chrono::nanoseconds Interval = std::chrono::seconds(10);  // pause before each beat
    std::chrono::nanoseconds Tolerance = std::chrono::seconds(15); // extra time before a time-out
    StreamType Type = 0xFFFFFFFF;                                  // type of heartbeat streams
};

class Heartbeat {
public:
    // cb(latency) after every completed beat; cb(0) once no beat has completed
    // for Interval + Tolerance. It runs on the check task and must not block.
    using Callback = std::function<void(std::chrono::nanoseconds)>;

    Heartbeat(std::shared_ptr<TypedStreamSession> session, Callback cb, HeartbeatConfig config);

    // Starts the requester and the check task.
    void Start();

    // The next stream of another type; heartbeat streams met on the way get a
    // responder task.
    Task<Result<TypedStreamPtr>> AcceptTypedStream();
    Task<Result<TypedStreamPtr>> AcceptStream() { return AcceptTypedStream(); }
    Task<Result<ConnPtr>> Accept();

    // Stops the check task (without waiting) and closes the session; returns
    // the session's result, so a second call returns ErrSessionClosed.
    Result<void> Close();

    Result<StreamPtr> OpenStream() { return st_->session->OpenStream(); }
    Result<ConnPtr> Open() { return st_->session->Open(); }
    Task<Result<StreamPtr>> OpenTypedStream(StreamType t) { return st_->session->OpenTypedStream(t); }
    Task<WaitResult> Wait() { return st_->session->Wait(); }
    tavro::Addr Addr() const { return st_->session->Addr(); }
    tavro::Addr LocalAddr() const { return st_->session->LocalAddr(); }
    tavro::Addr RemoteAddr() const { return st_->session->RemoteAddr(); }

private:
    struct State {
        State(std::shared_ptr<TypedStreamSession> s, Callback c, HeartbeatConfig cfg);
        std::shared_ptr<TypedStreamSession> session;
        Callback cb;
        HeartbeatConfig config;
        // Close sets the flag as well as the signal: a signal taken by a wait
        // that lost its race to the timer is gone, the flag is not.
        bool closing = false;
        Signal closed;                        // capacity 1: the first stop wins
        Chan<std::chrono::nanoseconds> beats; // unbuffered hand-over to the check task
    };
    static Task<void> requester(std::shared_ptr<State> st);
    static Task<void> checker(std::shared_ptr<State> st);
    static Task<void> responder(TypedStreamPtr s);

    std::shared_ptr<State> st_;
};

} // namespace tavro::mux
