// The HTTP GET client: http or https (TLS through lib/tls) with Beast's
// parser, the server's certificate checked, redirects followed, every stage
// bounded by a step limit and the whole by one deadline, the body bounded in
// size and handed to a sink as it arrives.
#pragma once

#include "lib/base/conn.h"
#include "lib/tls/context.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::fetch {

class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once the head of the final response arrived, with the announced
    // length if there is one.
    virtual Task<Result<void>> Begin(std::optional<std::uint64_t> contentLength) = 0;
    virtual Task<Result<void>> Write(std::string_view chunk) = 0;
};

struct Limits {
    // Each stage: resolving, connecting, the TLS handshake, sending the
    // request, the response head, each read of the body. Zero: none.
    std::chrono::nanoseconds step{};
    // The whole fetch, redirects included. Zero: none.
    std::chrono::nanoseconds total{};
    std::uint64_t maxBody = 1 << 20;
    // Redirects followed; the one after them is an error.
    int maxRedirects = 10;
};

struct Options {
    // Verifies https servers; null: the system's roots.
    tls::SslContextPtr tls;
    Limits limits;
    // The fetch ends here at the latest, whatever limits.total says.
    Deadline deadline = noDeadline;
    std::string userAgent = "tavro";
    // Refuses http URLs, redirects included.
    bool httpsOnly = false;
    // A final status other than 200 is the error "server answered STATUS
    // REASON", and its body is not read.
    bool requireOK = false;
};

struct Response {
    unsigned status = 0;
};

// GETs url into sink, following redirects (301, 302, 303, 307, 308 with a
// Location; one without is the final response). A body cut short or larger
// than limits.maxBody is an error ("response body larger than N bytes").
Task<Result<Response>> Get(std::string url, Options opts, BodySink* sink);

struct StringResponse {
    unsigned status = 0;
    std::string body;
};

// The same, the body collected in memory.
Task<Result<StringResponse>> GetString(std::string url, Options opts);

// Whether the calling task has been asked to stop (by `||` or a timeout).
Task<bool> cancelled();

} // namespace tavro::fetch
