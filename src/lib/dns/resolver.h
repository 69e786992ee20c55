// Fallback name resolution: the resolvers the session dialer turns to when
// the system's resolution of the tunnel server may be blocked or poisoned,
// and the dialer that resolves with one of them before connecting.
#pragma once

#include "lib/base/conn.h"
#include "lib/pxy/dialer.h"

#include <memory>
#include <string>
#include <vector>

namespace tavro::dns {

using Addrs = std::vector<std::string>;

class Resolver {
public:
    virtual ~Resolver() = default;
    // The addresses of host as text, ending by deadline (noDeadline: the
    // resolver's own limit, if it has one).
    virtual Task<Result<Addrs>> Lookup(Deadline deadline, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The address some registries return for a name that must not resolve.
inline constexpr std::string_view nameCollisionAddr = "127.0.53.53";

// Resolves the host of each address with resolver (IP literals are dialed as
// they are), then dials the first address found through the base dialer.
class resolvingDialer final : public pxy::Dialer {
public:
    resolvingDialer(pxy::DialerPtr base, Clock::duration timeout, ResolverPtr resolver)
        : dialer(std::move(base)), timeout(timeout), resolver(std::move(resolver)) {}

    Task<Result<ConnPtr>> Dial(std::string network, std::string address) override;

    pxy::DialerPtr dialer;
    // Bounds the lookup; zero means no limit.
    Clock::duration timeout;
    ResolverPtr resolver;
};

} // namespace tavro::dns
