// Fuzz target for the DNS messages of the name server resolver: any datagram
// as an answer, and any host name in a query. Built only with TAVRO_FUZZ
// (clang's libFuzzer).
#include "lib/dns/dns_msg.h"

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> datagram(data, size);
    // The id the datagram carries, so that it is taken as the answer.
    const std::uint16_t id = size >= 2 ? std::uint16_t(data[0] << 8 | data[1]) : 0;
    auto r = dns::parseResponse(datagram, id);
    if (r) {
        for (const auto& a : r->addrs) {
            boost::system::error_code ec;
            (void)boost::asio::ip::make_address(a, ec);
            if (ec) {
                std::fprintf(stderr, "not an address: %s\n", a.c_str());
                std::abort();
            }
        }
    }
    (void)dns::parseResponse(datagram, std::uint16_t(id + 1));

    // Every query we build reads back as a query with its id.
    const std::string host(reinterpret_cast<const char*>(data), size);
    auto q = dns::buildAddressQuery(0x1234, host);
    if (q) {
        auto flipped = *q;
        if (flipped.size() > 2) flipped[2] |= 0x80; // as if it were the answer
        auto back = dns::parseResponse(flipped, 0x1234);
        if (!back) {
            std::fprintf(stderr, "our query for %s does not parse\n", host.c_str());
            std::abort();
        }
    }
    return 0;
}
