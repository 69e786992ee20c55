// The session dialer: one attempt to reach the tunnel server per call, each
// giving a connection ready for the multiplexer. TCP directly or through an
// HTTP CONNECT or SOCKS5 proxy, TLS with the configured roots and server
// name, gzip when the server agrees. Because the agent must work on hostile
// networks, the way the server's name is resolved (and, for the default
// servers, the name presented in TLS) changes with the number of failed
// attempts in a row.
#pragma once

#include "lib/base/conn.h"
#include "lib/dns/resolvers.h"
#include "lib/pxy/dialer.h"
#include "log/logger.h"
#include "tavro/config/config.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::dialer {

// Settings the configuration does not carry: the fallback services' own
// addresses and trust. Tests point them at loopback servers.
struct Options {
    // The resolve endpoint of the DNS-over-HTTPS service.
    std::string dohURL = std::string(dns::defaultDoHURL);
    // Verifies the DNS-over-HTTPS service and the JSON document server;
    // null: the host's roots.
    tls::SslContextPtr resolverTLS;
    // Verifies an https proxy; null: the host's roots.
    tls::SslContextPtr proxyTLS;
    // The port the configured name servers are asked on.
    unsigned short dnsPort = 53;
};

class SessionDialer {
public:
    virtual ~SessionDialer() = default;
    // One connection attempt: a connection to the tunnel server with TLS
    // (and gzip) in place, owned by the caller, or why there is none.
    virtual Task<Result<ConnPtr>> NewSession() = 0;
};

class sessionDialer final : public SessionDialer {
public:
    Task<Result<ConnPtr>> NewSession() override;

    // The dialer this attempt uses, by the failures so far.
    pxy::DialerPtr chooseDialer() const;
    // The TLS server name this attempt presents and verifies.
    std::string evd() const;

    // Base dialer: direct, or through the configured proxy.
    pxy::DialerPtr dialer;
    // Failed attempts in a row since the last success.
    std::int64_t dialFailures = 0;
    // The configuration's TLS settings. The server name of each attempt is
    // applied to that connection only; the shared settings are never changed.
    TLSClientConfig tlsConfig;
    // Offered application protocols ("1/gzip", "1" when compression is
    // asked for).
    std::vector<std::string> alpn;
    // Bounds every stage of an attempt.
    Clock::duration timeout{};
    std::string serverAddr;
    std::string serverName;
    bool socks5Dialer = false;
    // serverName plus ":443" is one of the regions' default addresses.
    bool defaultServerAddr = false;
    log::Logger logr;
    std::vector<std::string> dnsResolverIPs;
    std::string jsonResolverURL;
    Options opts;

private:
    Task<Result<ConnPtr>> tls(ConnPtr conn);
};

// Builds the dialer from a checked configuration. Fails only for a proxy URL
// the configuration check would have refused.
Result<std::shared_ptr<sessionDialer>> NewSessionDialer(const Config& config, log::Logger logger,
                                                        Options opts = {});

// The dial function of the reconnecting session.
std::function<Task<Result<ConnPtr>>()> dialFunc(std::shared_ptr<SessionDialer> d);

// name with all but its last four characters reversed (characters, not
// bytes): "abcdefgh" becomes "dcbaefgh".
std::string reversedServerName(std::string_view name);

} // namespace tavro::dialer
