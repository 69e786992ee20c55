// Dialing the tunnel's local address: every address the name resolves to,
// racing the two address families so that a dead IPv6 (or IPv4) route costs at
// most a short delay.
#pragma once

#include "lib/base/conn.h"

#include <chrono>
#include <string>
#include <vector>

namespace tavro {

// How long the addresses of the first family have alone before the other
// family joins the race.
inline constexpr std::chrono::milliseconds fallbackDelay{300};

// Dials "host:port" over TCP. The addresses of the family that the resolver
// lists first are tried one after another; the other family's addresses start
// fallbackDelay later, or at once when the first family has failed. The first
// connection made wins; the other attempt is abandoned. When all fail, the
// error is the first family's ("dial tcp ADDR: connect: REASON").
Task<Result<ConnPtr>> dialLocal(std::string hostPort, std::chrono::milliseconds delay = fallbackDelay);

// The race over already resolved endpoints (tests use it with addresses that
// never answer).
Task<Result<ConnPtr>> dialEndpoints(std::vector<asio::ip::tcp::endpoint> eps,
                                    std::chrono::milliseconds delay);

} // namespace tavro
