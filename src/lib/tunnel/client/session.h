// The reconnecting session: what the agent holds for its whole life. It hides
// that connections to the tunnel server come and go: it dials, swaps in a new
// raw session after every loss, lets the agent re-authenticate through a
// callback, re-binds every tunnel under its id, and routes each proxied
// connection to its tunnel by the id in the proxy header. Every change of the
// connection's state is reported on a queue.
#pragma once

#include "lib/base/async.h"
#include "lib/reliable/backoff.h"
#include "lib/tunnel/client/tunnel.h"
#include "lib/tunnel/proto/msg.h"
#include "mux/heartbeat.h"
#include "mux/session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::client {

// What Auth returns: the response as received (empty after a transport
// failure) and the failure, if any. A refusal is a failure whose text is the
// response's Error.
struct AuthResult {
    proto::AuthResp resp;
    std::optional<Error> err;
    bool ok() const { return !err; }
};

class Session {
public:
    virtual ~Session() = default;

    // Authenticates with the client id of the last successful authentication.
    virtual Task<AuthResult> Auth(proto::AuthExtra extra) = 0;
    // Ends the session: the connect loop stops and every tunnel is closed.
    virtual Result<void> Close() = 0;
    // Binds a new tunnel. extra is kept and sent again on every re-bind, so
    // changes the caller makes to it (the token) travel with re-binds.
    virtual Task<Result<TunnelPtr>> Listen(std::string protocol, proto::BindOpts opts,
                                           std::shared_ptr<proto::BindExtra> extra) = 0;

    Task<Result<TunnelPtr>> ListenHTTP(proto::HTTPOptions opts, std::shared_ptr<proto::BindExtra> extra);
    Task<Result<TunnelPtr>> ListenHTTPS(proto::HTTPOptions opts, std::shared_ptr<proto::BindExtra> extra);
    Task<Result<TunnelPtr>> ListenTCP(proto::TCPOptions opts, std::shared_ptr<proto::BindExtra> extra);
    Task<Result<TunnelPtr>> ListenTLS(proto::TLSOptions opts, std::shared_ptr<proto::BindExtra> extra);
    Task<Result<TunnelPtr>> ListenSSH(proto::SSHOptions opts, std::shared_ptr<proto::BindExtra> extra);
};
using SessionPtr = std::shared_ptr<Session>;

// A connection to the tunnel server, ready for the multiplexer (TLS and
// compression already in place), or the reason there is none.
using Dialer = std::function<Task<Result<tavro::ConnPtr>>()>;

// Called after every successful dial, before the tunnels are re-bound; an
// error makes the attempt fail.
using ReconnectCallback = std::function<Task<Result<void>>(SessionPtr)>;

// A state change: no error for an established connection, the error for a
// lost connection or a failed attempt.
using StateChange = std::optional<Error>;
using StateChanges = Chan<StateChange>;

// Settings of the reconnecting session; tests shorten the intervals.
struct SessionSettings {
    std::chrono::nanoseconds backoffMin = reliable::reconnectMin;
    std::chrono::nanoseconds backoffMax = reliable::reconnectMax;
    // The heartbeat of every raw session (its stream type is fixed).
    mux::HeartbeatConfig heartbeat;
    // The multiplexed session over every connection. Unless set, the server
    // may keep at most defaultMaxServerStreams streams open at once: a broken
    // or hostile server must not be able to grow the agent without end.
    mux::Config mux;
    // Time a server-opened stream has to deliver its proxy header.
    std::chrono::nanoseconds proxyHeaderTimeout = std::chrono::seconds(10);
};

inline constexpr std::uint32_t defaultMaxServerStreams = 4096;
// Unless set, a stream whose local side reads all it is sent lets the
// server's window grow to this, so that one bulk transfer is not held back by
// the session's 256 KiB window. It is also the most one stream buffers.
inline constexpr std::uint32_t defaultMaxReceiveWindow = 1024 * 1024;

// Returns at once; connecting happens in a task of its own on ex. Every state
// change is sent on stateChanges, waiting until it is taken, so its consumer
// must keep taking values; after the last one ("not reconnecting, session
// closed by the client side") the queue is closed.
SessionPtr NewReconnectingSession(Executor ex, Dialer dialer, std::shared_ptr<StateChanges> stateChanges,
                                  ReconnectCallback callback, SessionSettings settings = {});

} // namespace tavro::client
