// Dialers: the ways the agent opens a stream connection to the tunnel server.
// Direct TCP, an HTTP CONNECT proxy (over http or https) and a SOCKS5 proxy
// all share one interface, so the session dialer can stack a resolving dialer
// on any of them.
#pragma once

#include "lib/base/conn.h"
#include "lib/tls/context.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::pxy {

class Dialer {
public:
    virtual ~Dialer() = default;
    // Opens a connection to address ("host:port", "[v6]:port") over network
    // ("tcp"). The connection is ready for use; the caller owns it.
    virtual Task<Result<ConnPtr>> Dial(std::string network, std::string address) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// TCP straight to the address: names are resolved by the system, every
// resolved address is tried in order, and the whole dial (resolution
// included) is bounded by Timeout; zero means no limit.
class direct final : public Dialer {
public:
    explicit direct(Clock::duration timeout = {}) : Timeout(timeout) {}
    Task<Result<ConnPtr>> Dial(std::string network, std::string address) override;

    Clock::duration Timeout;
};

// Settings of the proxy dialers that a proxy URL cannot carry.
struct ProxyOptions {
    // Bounds the proxy handshake (the TLS handshake with an https proxy, the
    // CONNECT exchange, the SOCKS5 negotiation); zero means no limit. The
    // TCP connection to the proxy is bounded by the forward dialer.
    Clock::duration timeout{};
    // Roots that verify an https proxy; null means the system's roots.
    tls::SslContextPtr tls;
};

// A dialer for the proxy at proxyURL that reaches the proxy through forward:
// "socks5" (user information, when present, for user/password
// authentication), "http" or "https" (CONNECT); any other scheme is
// "proxy: unknown scheme: SCHEME".
Result<DialerPtr> FromURL(std::string_view proxyURL, DialerPtr forward, ProxyOptions opts = {});

// proxyURL with any password replaced by "xxxxx", for logs; the text itself
// when it does not parse as a URL with a password.
std::string Redacted(std::string_view proxyURL);

// "host:port", with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// A client context that verifies peers against the system's roots.
Result<tls::SslContextPtr> systemRootsContext();
// A new one of those, for a caller that trusts more roots than the system's.
Result<tls::SslContextPtr> newSystemRootsContext();

} // namespace tavro::pxy
