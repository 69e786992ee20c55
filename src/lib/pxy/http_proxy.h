// Dialing through an HTTP proxy with CONNECT, over plain http or over TLS to
// the proxy (https), with Basic proxy authentication.
#pragma once

#include "lib/pxy/dialer.h"

#include <boost/url/url.hpp>
#include <string>

namespace tavro::pxy {

inline constexpr std::string_view proxyUserAgent = "Mozilla/5.0 (compatible; tavro)";

class httpProxyDialer final : public Dialer {
public:
    // proxyURL is an "http" or "https" URL; user information in it (percent
    // encoded) becomes the Basic credentials.
    httpProxyDialer(boost::urls::url proxyURL, DialerPtr forward, ProxyOptions opts = {});

    // Connects to the proxy and asks it to CONNECT to address. The returned
    // connection leads to address.
    Task<Result<ConnPtr>> Dial(std::string network, std::string address) override;

    boost::urls::url ProxyURL;
    // The Proxy-Authorization value, empty when the URL has no credentials.
    std::string ProxyAuth;
    // Reaches the proxy itself.
    DialerPtr Dialer;

private:
    std::string proxyHost_, proxyAddr_;
    ProxyOptions opts_;
};

// "Basic " and the base64 of "user:password".
std::string basicAuth(std::string_view user, std::string_view password);

} // namespace tavro::pxy
