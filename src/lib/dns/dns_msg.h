// The DNS messages of the name server resolver, built and parsed by ldns:
// one query asking for the A and the AAAA records of a name at once, and the
// addresses of the answer.
#pragma once

#include "lib/base/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::dns {

inline constexpr std::uint16_t typeA = 1, typeAAAA = 28;

// A query with the given id and the recursion-desired flag, holding one
// question of class IN per type for the fully qualified host, in order.
Result<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view host,
                                             std::span<const std::uint16_t> types);

// The one query for both kinds of address: type A, then type AAAA.
inline Result<std::vector<std::uint8_t>> buildAddressQuery(std::uint16_t id, std::string_view host) {
    static constexpr std::uint16_t both[] = {typeA, typeAAAA};
    return buildQuery(id, host, both);
}

struct Response {
    int rcode = 0;
    // In answer order: the text of each A record's IPv4 address and each
    // AAAA record's IPv6 address; other records are skipped.
    std::vector<std::string> addrs;
};

inline constexpr int rcodeFormErr = 1, rcodeNotImp = 4, rcodeRefused = 5;

// The response to query id; nullopt when data is not a well-formed response
// with that id (a stray or forged datagram, to be ignored).
std::optional<Response> parseResponse(std::span<const std::uint8_t> data, std::uint16_t id);

} // namespace tavro::dns
