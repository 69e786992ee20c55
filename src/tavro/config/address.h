// Addresses as the configuration takes them: host:port, [v6]:port, or a bare
// port meaning localhost.
#pragma once

#include "lib/base/error.h"
#include "tavro/config/defaults.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavro {

struct HostAndPort {
    std::string host, port;
};

// Splits host:port or [host]:port. Unlike the lenient splitHostPort of the
// event-loop core this refuses a missing port; the error is the reason alone
// ("missing port in address", "too many colons in address", ...).
Result<HostAndPort> splitAddress(std::string_view address);

// host:port, with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// A bare port becomes localhost:port and an empty host becomes localhost;
// otherwise the address comes back as it was. Error: "invalid address 'A':
// REASON".
Result<std::string> normalizeAddress(std::string_view address);

// The region table's entry for a code ("us", "eu", "ap", "au"), if any.
std::optional<defaults::Region> findRegion(std::string_view code);

} // namespace tavro
