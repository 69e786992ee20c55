// The public side of a routed HTTP connection, as the copy to the agent
// reads it: every request on a keep-alive connection is checked before its
// bytes pass, not only the first. A request whose Host is routed elsewhere,
// or whose credentials do not match, ends the client's direction instead:
// the agent sees end of stream after the requests before it, and the
// connection closes once their answers are out. After an upgrade (WebSocket)
// or CONNECT the bytes are no longer HTTP and pass as they come.
#pragma once

#include "lib/base/conn.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::tavrod {

// Whether a request with this Host (normalized) and Authorization header may
// go to the tunnel the connection was routed to.
using RequestCheck = std::function<bool(const std::string& host, const std::optional<std::string>& auth)>;

// initial holds bytes already read from pub; on return it holds the part of
// them that passed (to go out at once), the rest is kept for the next reads.
ConnPtr GateRequests(ConnPtr pub, std::string& initial, RequestCheck check);

} // namespace tavro::tavrod
