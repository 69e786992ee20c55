// The agent's built-in values that no setting names explicitly: the regional
// tunnel servers, the fallback resolver document, masquerade mode's server
// name and the crash-report endpoint. Kept together so the README can list
// them and a self-hosted deployment can find them in one place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tavro::defaults {

struct Region {
    std::string_view code;        // "us", as written in the configuration
    std::string_view displayName; // shown by the console display
    std::string_view serverAddr;  // host:443 of the region's tunnel server
};

inline constexpr std::array<Region, 4> regions{{
    {"us", "United States", "tunnel.us.tavro.io:443"},
    {"eu", "Europe", "tunnel.eu.tavro.io:443"},
    {"ap", "Asia Pacific", "tunnel.ap.tavro.io:443"},
    {"au", "Australia", "tunnel.au.tavro.io:443"},
}};

inline constexpr std::string_view region = "us";

// A JSON document on a public object store naming the tunnel servers'
// addresses, used when name resolution fails.
inline constexpr std::string_view jsonResolverURL = "https://objects.tavro.io/dns/tunnel-servers.json";
inline constexpr std::array<std::string_view, 2> dnsResolverIPs{"8.8.8.8", "8.8.4.4"};

// Masquerade mode presents this name to the server so the connection looks
// like ordinary traffic to a large public web site.
inline constexpr std::string_view masqueradeServerName = "www.wikipedia.org";
inline constexpr std::string_view crashReportURL = "https://crash.tavro.io/v1/report";

inline constexpr std::string_view webAddr = "127.0.0.1:4040";
inline constexpr std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
inline constexpr std::int64_t inspectDBSize = 50 * 1024 * 1024;
inline constexpr std::string_view updateChannel = "stable";
inline constexpr std::string_view logTarget = "false";
inline constexpr std::string_view logLevel = "info";
inline constexpr std::string_view logFormat = "terminal";
inline constexpr std::string_view consoleUIColor = "black";

// Built-in root certificates selected by root_cas.
inline constexpr std::string_view trustedRootAsset = "assets/tls/trusted.root.crt";
inline constexpr std::string_view masqueradeRootAsset = "assets/tls/masquerade.root.crt";

} // namespace tavro::defaults
