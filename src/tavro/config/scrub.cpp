// The configuration check: refuse contradictory or malformed settings with a
// message for the user, fill every default and derive the fields that are not
// read from files.
#include "tavro/assets/assets.h"
#include "tavro/config/address.h"
#include "tavro/config/config.h"
#include "tavro/config/config_log.h"
#include "tavro/config/defaults.h"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

namespace tavro {
namespace {

std::string joinList(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ' ';
        s += items[i];
    }
    return s + "]";
}

bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// A URL or relative reference. The error is the parser's message.
Result<boost::urls::url_view> parseURL(std::string_view text) {
    auto u = boost::urls::parse_uri_reference(text);
    if (!u) return fail("invalid URL syntax");
    return *u;
}

bool isIP(const std::string& s) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool canOpenTty(int flags) {
    int fd = ::open("/dev/tty", flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A console display needs standard output to be a terminal and the
// controlling terminal to be usable in both directions.
bool consoleAvailable() {
    struct termios t {};
    return ::tcgetattr(STDOUT_FILENO, &t) == 0 && canOpenTty(O_WRONLY) && canOpenTty(O_RDONLY);
}

Result<void> scrubMasquerade(Config& c) {
    if (!c.Masquerade) return {};
    if (!c.RootCAs.empty()) return fail("You may not specify both 'masquerade' and 'root_cas'");
    if (!c.ServerSNI.empty()) return fail("You may not specify both 'masquerade' and 'server_sni'");
    c.RootCAs = "masquerade";
    c.ServerSNI = std::string(defaults::masqueradeServerName);
    return {};
}

Result<void> scrubServerAddr(Config& c) {
    if (!c.ServerAddr.empty() && !c.Region.empty())
        return fail("You may not specify both 'region' and 'server_addr'");
    if (c.Region.empty()) c.Region = std::string(defaults::region);
    auto region = findRegion(c.Region);
    if (!region)
        return fail(
            propertyError("region", c.Region, "Invalid region, must be one of ('us', 'eu', 'ap', 'au')"));
    if (c.ServerAddr.empty()) c.ServerAddr = std::string(region->serverAddr);
    auto addr = normalizeAddress(c.ServerAddr);
    if (!addr) return fail(propertyError("server_addr", c.ServerAddr, addr.error().message()));
    c.ServerAddr = *addr;
    return {};
}

// The roots that verify the tunnel server, as PEM; empty for the host's.
Result<std::string> rootsPEM(const std::string& rootCAs) {
    if (rootCAs == "host") return std::string();
    if (rootCAs == "trusted" || rootCAs == "masquerade") {
        auto name = rootCAs == "trusted" ? defaults::trustedRootAsset : defaults::masqueradeRootAsset;
        auto pem = Asset(name);
        if (!pem) return fail(propertyError("root_cas", "", pem.error().message()));
        if (pem->empty()) return fail("failed to parse any CA certs in PEM data");
        return pem;
    }
    auto pem = readWholeFile(rootCAs);
    if (!pem) return fail(propertyError("root_cas", "", pem.error().message()));
    // An empty file holds no certificate either.
    if (pem->empty()) return fail("failed to parse any CA certs in PEM data");
    return pem;
}

Result<void> scrubRootCAs(Config& c) {
    if (c.RootCAs.empty()) c.RootCAs = "trusted";
    auto hp = splitAddress(c.ServerAddr);
    c.TLSConfig = {};
    c.TLSConfig.ServerName = hp ? hp->host : c.ServerAddr;
    auto pem = rootsPEM(c.RootCAs);
    if (!pem) return fail(pem.error());
    auto ctx = newClientTLSContext(*pem);
    if (!ctx) return fail(ctx.error());
    c.TLSConfig.RootsPEM = std::move(*pem);
    c.TLSConfig.Context = std::move(*ctx);
    return {};
}

Result<void> scrubHTTPProxy(Config& c) {
    if (c.HTTPProxy.empty()) {
        const char* env = std::getenv("http_proxy");
        if (env) c.HTTPProxy = env;
    }
    if (c.HTTPProxy.empty()) return {};
    auto u = parseURL(c.HTTPProxy);
    if (!u) return fail(propertyError("http_proxy", c.HTTPProxy, u.error().message()));
    if (!equalFold(u->scheme(), "http") && !equalFold(u->scheme(), "https"))
        return fail(propertyError("http_proxy", c.HTTPProxy, "URL scheme must be 'http' or 'https'"));
    // The parser has checked the user information's percent-escapes already,
    // so decoding it cannot fail here.
    return {};
}

Result<void> scrubSOCKS5Proxy(Config& c) {
    if (c.SOCKS5Proxy.empty()) return {};
    auto u = parseURL(c.SOCKS5Proxy);
    if (!u) return fail(propertyError("socks5_proxy", c.SOCKS5Proxy, u.error().message()));
    if (!equalFold(u->scheme(), "socks5"))
        return fail(propertyError("socks5_proxy", c.SOCKS5Proxy, "URL scheme must be 'socks5'"));
    return {};
}

Result<void> scrubJsonResolverURL(Config& c) {
    if (c.JsonResolverURL.empty()) c.JsonResolverURL = std::string(defaults::jsonResolverURL);
    if (!parseURL(c.JsonResolverURL))
        return fail(
            propertyError("json_resolver_url", c.JsonResolverURL, "Invalid URL for json_resolver_url"));
    return {};
}

Result<void> scrubDNSResolverIPs(Config& c) {
    if (c.DNSResolverIPs.empty())
        c.DNSResolverIPs.assign(defaults::dnsResolverIPs.begin(), defaults::dnsResolverIPs.end());
    for (const auto& ip : c.DNSResolverIPs) {
        if (!isIP(ip))
            return fail(propertyError("dns_resolver_ips", joinList(c.DNSResolverIPs),
                                      fmt::format("Invalid IP in dns_resolver_ips: '{}'", ip)));
    }
    return {};
}

Result<void> scrubWebAddr(Config& c) {
    if (c.WebAddr == "false") return {};
    if (c.WebAddr.empty()) {
        c.WebAddr = std::string(defaults::webAddr);
        c.WebAddrDefault = true;
    }
    auto addr = normalizeAddress(c.WebAddr);
    if (!addr) return fail(propertyError("web_addr", c.WebAddr, addr.error().message()));
    c.WebAddr = *addr;
    return {};
}

Result<void> scrubPprofAddr(Config& c) {
    if (c.PprofAddr.empty()) c.PprofAddr = "false";
    if (c.PprofAddr == "false") return {};
    auto addr = normalizeAddress(c.PprofAddr);
    if (!addr) return fail(propertyError("pprof_addr", c.PprofAddr, addr.error().message()));
    c.PprofAddr = *addr;
    return {};
}

Result<void> scrubUpdateChannel(Config& c) {
    if (c.UpdateChannel.empty()) c.UpdateChannel = std::string(defaults::updateChannel);
    if (c.UpdateChannel != "beta" && c.UpdateChannel != "stable")
        return fail(propertyError("update_channel", c.UpdateChannel,
                                  "Unrecognized channel. Acceptable values are 'stable' or 'beta'"));
    return {};
}

void scrubConsoleUI(Config& c) {
    std::string_view mode = c.ConsoleUIStr;
    if (mode.empty()) mode = "iftty";
    if (mode == "true")
        c.ConsoleUI = true;
    else if (mode == "iftty")
        c.ConsoleUI = consoleAvailable();
    else
        c.ConsoleUI = false; // "false", and any other text without complaint
}

Result<void> scrubConsoleUIColor(Config& c) {
    if (c.ConsoleUIColor.empty()) c.ConsoleUIColor = std::string(defaults::consoleUIColor);
    if (c.ConsoleUIColor != "black" && c.ConsoleUIColor != "transparent")
        return fail(propertyError("console_ui_color", c.ConsoleUIColor,
                                  "color must be one of ('black', 'transparent')"));
    return {};
}

Result<void> scrubCrashReportURL(Config& c) {
    if (c.CrashReportURL.empty() || c.CrashReportURL == "true") {
        c.CrashReportURL = std::string(defaults::crashReportURL);
        return {};
    }
    if (c.CrashReportURL == "false") {
        c.CrashReportURL.clear();
        return {};
    }
    auto u = parseURL(c.CrashReportURL);
    if (!u) return fail(propertyError("crash_report_url", c.CrashReportURL, u.error().message()));
    if (!equalFold(u->scheme(), "http") && !equalFold(u->scheme(), "https"))
        return fail(
            propertyError("crash_report_url", c.CrashReportURL, "crash report URL must be HTTP or HTTPS"));
    return {};
}

Result<void> scrubInspectDBSize(Config& c) {
    if (c.InspectDBSize == 0) c.InspectDBSize = defaults::inspectDBSize;
    if (c.InspectDBSize < -1)
        return fail(
            propertyError("inspect_db_size", std::to_string(c.InspectDBSize),
                          "inspect db size must be a positive integer, 0 for default, or -1 to disable"));
    return {};
}

Result<void> scrubProperties(Config& c) {
    auto r = scrubServerAddr(c);
    if (r) r = scrubRootCAs(c);
    if (!r) return r;
    if (!c.ServerSNI.empty()) c.TLSConfig.ServerName = c.ServerSNI;
    r = scrubHTTPProxy(c);
    if (r) r = scrubSOCKS5Proxy(c);
    if (!r) return r;
    if (c.ConnectTimeout.count() == 0) c.ConnectTimeout = defaults::connectTimeout;
    r = scrubJsonResolverURL(c);
    if (r) r = scrubDNSResolverIPs(c);
    if (r) r = scrubWebAddr(c);
    if (r) r = scrubPprofAddr(c);
    if (!r) return r;
    c.Update = c.UpdatePtr.value_or(false);
    r = scrubUpdateChannel(c);
    if (!r) return r;
    if (c.LogTarget.empty()) c.LogTarget = std::string(defaults::logTarget);
    if (c.LogFormat.empty()) c.LogFormat = std::string(defaults::logFormat);
    if (c.LogLevel.empty()) c.LogLevel = std::string(defaults::logLevel);
    scrubConsoleUI(c);
    r = scrubConsoleUIColor(c);
    if (r) r = scrubCrashReportURL(c);
    if (r) r = scrubInspectDBSize(c);
    return r;
}

Result<void> scrubTunnels(Config& c) {
    for (const auto& [name, node] : c.YAMLTunnels) {
        auto t = parseTunnelConfig(node);
        if (!t) return fail(t.error());
        c.Tunnels[name] = *t;
    }
    for (const auto& [name, t] : c.Tunnels) {
        auto r = t->scrub(name, c.InspectDBSize);
        if (!r) return r;
    }
    return {};
}

} // namespace

Result<void> Config::Scrub() {
    auto r = scrubMasquerade(*this);
    if (r) r = scrubProperties(*this);
    if (!r) return r;

    // Log lines on the terminal and the console display cannot share it.
    if ((LogTarget == "stdout" || LogTarget == "stderr") && ConsoleUI) {
        ConsoleUI = false;
        if (ConsoleUIStr == "true") return fail("You can't enable the console UI and log stdout or stderr");
    }
    // Nothing would show captured traffic, so nothing is captured.
    if (WebAddr == "false" && !ConsoleUI) {
        config_log::noDisplay();
        InspectDBSize = -2;
    }
    if (!HTTPProxy.empty() && !SOCKS5Proxy.empty())
        return fail("You may not specify both a SOCKS5 proxy and an HTTP proxy");
    return scrubTunnels(*this);
}

} // namespace tavro
