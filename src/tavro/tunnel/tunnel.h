// What the tunnel session and its users (the API, the console, the inspector)
// see of a started tunnel, and of the session as a whole: the tunnel
// interface, the per-tunnel state and the session's published snapshot.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"
#include "lib/tunnel/netutil/conn.h"
#include "tavro/config/tunnels.h"
#include "tavro/metrics/tunnel_metrics.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

class tunnelSession;

// The connection status of the session. The number reaches the web
// inspector, the text the console.
enum class sessionStatus : int {
    connecting = 0,
    online = 1,
    reconnecting = 2,
    shutdown = 3,
};

// "connecting", "online", "reconnecting", "shutdown". Any other value is a
// program fault and ends the program with "unreachable".
std::string_view to_string(sessionStatus s);

struct tunnelState {
    std::string URL;   // as the server bound it
    std::string Proto; // "http", "https", "tcp", "tls"
    metrics::tunnelMetricsSnapshot Metrics;
    tunnelSession* Session = nullptr; // the owning session
    TunnelConfigPtr Config;
};

class tunnel {
public:
    virtual ~tunnel() = default;
    // Serves one proxied connection until both directions are finished, and
    // closes it.
    virtual Task<void> Handle(netutil::ConnPtr conn) = 0;
    // Replays the raw bytes of one complete captured request through the
    // forwarding path; returns when that replayed connection has ended.
    virtual Task<void> Play(std::string raw) = 0;
    // Accepts proxied connections until the binding is closed.
    virtual Task<void> Run() = 0;
    virtual tunnelState State() const = 0;
    // Releases the binding at the server and leaves the session's table.
    virtual Task<Result<void>> Stop() = 0;
};
using TunnelPtr = std::shared_ptr<tunnel>;

// The session's published state: an immutable record, replaced as a whole.
struct tunnelSessionState {
    sessionStatus Status = sessionStatus::connecting;
    std::optional<Error> LastError;
    std::map<std::string, TunnelPtr> Tunnels;
    std::string Version;
    metrics::tunnelMetricsSnapshot Metrics;
    std::string PlanName;
    std::string AccountName;
};
using SessionStatePtr = std::shared_ptr<const tunnelSessionState>;

} // namespace tavro
