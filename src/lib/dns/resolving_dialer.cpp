/*
 * Turns a host name into an address before the base dialer connects. An IP literal goes on with
 * its address text unchanged and without a lookup; a name costs one lookup, and its first address
 * is joined with the original port. An error of the split or the lookup is returned before
 * anything is dialed.
 */
#include "lib/base/tcp_conn.h"
#include "lib/dns/resolver.h"

#include <fmt/format.h>

namespace tavro::dns {

Task<Result<ConnPtr>> resolvingDialer::Dial(std::string network, std::string address) {
    auto hp = splitHostPort(address);
    if (!hp) co_return fail(hp.error());
    if (address.find(':') == std::string::npos)
        co_return fail(fmt::format("address {}: missing port in address", address));
    error_code lit;
    (void)asio::ip::make_address(hp->host, lit);
    if (!lit) {
        auto dial = dialer->Dial(network, address);
        auto c = co_await std::move(dial);
        co_return c;
    }

    Deadline deadline = timeout > Clock::duration::zero() ? Clock::now() + timeout : noDeadline;
    auto lookup = resolver->Lookup(deadline, hp->host);
    auto addrs = co_await std::move(lookup);
    if (!addrs) co_return fail(addrs.error());
    // The collision address counts as no result just when it stands alone; followed by a second
    // address, it is dialed like any other.
    if (addrs->empty() || (addrs->size() == 1 && addrs->front() == nameCollisionAddr))
        co_return fail(fmt::format("resolved {} has no records", hp->host));
    // Only the first address is tried: a failure moves the next attempt to
    // another strategy rather than retrying here.
    auto target = pxy::joinHostPort(addrs->front(), hp->port);
    auto dial = dialer->Dial(network, target);
    auto c = co_await std::move(dial);
    co_return c;
}

} // namespace tavro::dns
