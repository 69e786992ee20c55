// TLS settings built by the configuration check: the client side for the
// connection to the tunnel server, the server side for tunnels that terminate
// TLS in the agent. Both are ready-made OpenSSL contexts (through Asio) that
// the dialer and the forwarding use as they are.
#pragma once

#include "lib/base/error.h"
#include "lib/tls/context.h"

#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace tavro {

struct TLSClientConfig {
    // Sent as SNI and checked against the server certificate.
    std::string ServerName;
    // The PEM roots the context trusts; empty when the host's roots verify.
    std::string RootsPEM;
    // Verifies the peer against the roots above. The dialer sets the server
    // name per connection (SNI and host name verification).
    tls::SslContextPtr Context;
};

// A client context that verifies peers against the certificates of rootsPem,
// or against the host's trusted roots when rootsPem is empty. A non-empty
// rootsPem without a single certificate is "failed to parse any CA certs in
// PEM data".
Result<tls::SslContextPtr> newClientTLSContext(std::string_view rootsPem);

// A server context presenting the key pair read from two PEM files (the
// certificate file may hold a chain). Errors name the file at fault.
Result<tls::SslContextPtr> loadServerKeyPair(const std::string& crtPath, const std::string& keyPath);

// Requires and verifies client certificates chaining to the certificates of
// caPem, and accepts TLS 1.0 as the lowest version. Returns the number of
// certificates taken; zero (nothing changed) when none parses.
Result<int> requireClientCAs(boost::asio::ssl::context& ctx, std::string_view caPem);

// Reads a whole file; the error is "open PATH: reason" or "read PATH: reason".
Result<std::string> readWholeFile(const std::string& path);

} // namespace tavro
