// Dialing through a SOCKS5 proxy (CONNECT command), with user name and
// password authentication when credentials are given. Host names are sent to
// the proxy unresolved: the proxy resolves them.
#pragma once

#include "lib/pxy/dialer.h"

#include <optional>
#include <string>

namespace tavro::pxy {

struct socks5Auth {
    std::string User, Password;
};

class socks5Dialer final : public Dialer {
public:
    socks5Dialer(std::string proxyAddr, std::optional<socks5Auth> auth, DialerPtr forward,
                 ProxyOptions opts = {});

    Task<Result<ConnPtr>> Dial(std::string network, std::string address) override;

private:
    Task<Result<void>> handshake(Conn& c, std::string network, std::string address);

    std::string proxyAddr_;
    std::optional<socks5Auth> auth_;
    DialerPtr forward_;
    ProxyOptions opts_;
};

} // namespace tavro::pxy
