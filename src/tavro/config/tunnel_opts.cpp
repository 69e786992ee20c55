// What a tunnel definition hands to the bind request.
#include "tavro/config/tunnels.h"

namespace tavro {

// The host header and bind_tls settings are left out; scrub expresses bind_tls through ProtoName
// instead.
proto::BindOpts httpConfig::tunnelOpts() const {
    return proto::HTTPOptions{.Hostname = Hostname, .Auth = Auth, .Subdomain = Subdomain};
}

proto::BindOpts TCPConfig::tunnelOpts() const {
    return proto::TCPOptions{.Addr = RemoteAddr};
}

proto::BindOpts tlsConfig::tunnelOpts() const {
    return proto::TLSOptions{.Hostname = Hostname, .Subdomain = Subdomain};
}

// Only the balance flag comes from the definition; Token is left empty.
proto::BindExtra tunnelBindExtra(const tunnelConfig& t) {
    return proto::BindExtra{.Balance = t.balance(), .Token = {}};
}

} // namespace tavro
