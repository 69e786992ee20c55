// A small HTTPS GET client over Boost.Beast: certificate and host name
// checked, redirects followed, every step bounded in time and the body bounded
// in size, the body handed to a sink chunk by chunk.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"
#include "lib/tls/context.h"

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::update {

class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once the response headers of the final response arrived, with
    // the announced length if there is one.
    virtual Task<Result<void>> Begin(std::optional<std::uint64_t> contentLength) = 0;
    virtual Task<Result<void>> Write(std::string_view chunk) = 0;
};

struct FetchLimits {
    std::chrono::milliseconds step{30000}; // resolve, connect, handshake, request, headers, each read
    std::chrono::milliseconds total{120000};
    std::uint64_t maxBody = 1 << 20;
    int maxRedirects = 5;
};

// TLS client settings: the system's roots, plus the certificates of caFile
// when it is not empty.
Result<tls::SslContextPtr> newTlsContext(std::string caFile);

// Fetches url (https only) into sink. Statuses other than 200 after
// redirects are errors; so are bodies larger than limits.maxBody and bodies cut
// short.
Task<Result<void>> httpsGet(tls::SslContextPtr tls, std::string url, FetchLimits limits, BodySink* sink);

// Whether the calling task has been asked to stop (by `||` or a timeout).
Task<bool> cancelled();

} // namespace tavro::update
