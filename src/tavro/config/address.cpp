/*
 * Splits, joins and normalizes network addresses, and looks up regions by code. normalizeAddress
 * gives a bare port a leading colon, has splitAddress check the shape, fills in localhost and lets
 * joinHostPort rebuild the text. The port's text is not checked, so a service name such as http
 * passes.
 */
#include "tavro/config/address.h"

#include <algorithm>
#include <fmt/format.h>

namespace tavro {

Result<HostAndPort> splitAddress(std::string_view s) {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");

    std::string_view host;
    std::size_t afterOpen = 0, afterClose = 0;
    if (!s.empty() && s[0] == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 == s.size()) return fail("missing port in address");
        // The last colon must directly follow the bracket. In "[::1]:80" they sit at 5 and 4; in
        // "[::1]:80:90" the last colon is at 8, so there are too many.
        if (close + 1 != colon) {
            return fail(s[close + 1] == ':' ? "too many colons in address" : "missing port in address");
        }
        host = s.substr(1, close - 1);
        afterOpen = 1;
        afterClose = close + 1;
    } else {
        host = s.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    }
    if (s.find('[', afterOpen) != std::string_view::npos) return fail("unexpected '[' in address");
    if (s.find(']', afterClose) != std::string_view::npos) return fail("unexpected ']' in address");
    return HostAndPort{std::string(host), std::string(s.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<std::string> normalizeAddress(std::string_view address) {
    std::string text(address);
    // all_of holds for empty text, so without the first test "" would become ":" and pass as an
    // address.
    bool barePort =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (barePort) text = ":" + text;
    auto hp = splitAddress(text);
    if (!hp) return fail(fmt::format("invalid address '{}': {}", text, hp.error().message()));
    if (hp->host.empty()) hp->host = "localhost";
    return joinHostPort(hp->host, hp->port);
}

std::optional<defaults::Region> findRegion(std::string_view code) {
    for (const auto& r : defaults::regions)
        if (r.code == code) return r;
    return std::nullopt;
}

} // namespace tavro
