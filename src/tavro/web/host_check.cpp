/*
 * Strips port and brackets from the Host header and the bound address, compares them first as
 * names and then as IP addresses, and refuses a name that is neither localhost nor the bound host.
 */
#include "tavro/web/host_check.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string>

namespace tavro::web {

namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view hostOf(std::string_view h) {
    if (!h.empty() && h.front() == '[') {
        auto end = h.find(']');
        // "[::1]:4040" gives "::1"; an unclosed bracket leaves the text whole, which is no valid
        // address.
        return end == std::string_view::npos ? h : h.substr(1, end - 1);
    }
    auto colon = h.find(':');
    // More than one colon is a bare IPv6 address without brackets.
    if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
        return h.substr(0, colon);
    return h;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

bool hostAllowed(std::string_view hostHeader, std::string_view boundHost) {
    if (hostHeader.empty()) return true;
    auto host = hostOf(hostHeader);
    auto bound = hostOf(boundHost);
    if (equalFold(host, "localhost")) return true;
    // A header such as ":80" has an empty host, which must not match an empty bound host here.
    if (!bound.empty() && equalFold(host, bound)) return true;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (ip.is_loopback()) return true;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback())
        return true;
    boost::system::error_code bec;
    auto bip = boost::asio::ip::make_address(std::string(bound), bec);
    return bound.empty() || (!bec && bip.is_unspecified());
}

} // namespace tavro::web
