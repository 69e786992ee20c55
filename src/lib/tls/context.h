// The OpenSSL context TLS connections are made from, as every part that
// configures or hands one on names it.
#pragma once

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace tavro::tls {

// Shared, never copied: connections made from it keep it alive.
using SslContextPtr = std::shared_ptr<boost::asio::ssl::context>;

} // namespace tavro::tls
