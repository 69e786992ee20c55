// The HTTP client of the resolvers: GET over http or https with Beast, the
// server's certificate checked, redirects followed, the body bounded in size,
// and every stage (name resolution, connect, handshake, request, response)
// bounded by one deadline.
#pragma once

#include "lib/base/conn.h"
#include "lib/pxy/dialer.h"

#include <string>

namespace tavro::dns {

inline constexpr std::size_t maxResolverBody = 1 << 20;

struct HttpResponse {
    unsigned status = 0;
    std::string body;
};

// GETs url; tls verifies https servers (null: the system's roots). Errors
// read "Get \"URL\": reason". Any status is returned as it is, except that
// redirects are followed (at most 10).
Task<Result<HttpResponse>> httpGet(std::string url, Deadline deadline, tls::SslContextPtr tls);

} // namespace tavro::dns
