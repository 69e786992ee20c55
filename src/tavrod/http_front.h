// The public HTTP front: reading the head of the first request on a public
// connection far enough to route it (Host) and to check basic
// authentication, and the server's own answers (404, 401, 502, ...). Once
// routed, the connection's bytes, head included, go to the agent unchanged.
#pragma once

#include "lib/errpage/errpage.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::tavrod {

// Largest request head read before routing.
inline constexpr std::size_t maxRequestHead = 64 * 1024;

struct HeadScan {
    enum class State { NeedMore, Done, Bad, TooLarge };
    State state = State::NeedMore;
    std::size_t headLen = 0; // bytes up to and including the empty line
    std::string method, target;
    std::size_t contentLength = 0;
    std::string host; // lower case, without port or trailing dot
    std::optional<std::string> authorization;
    bool origin = false; // an Origin header came (the request is from a web page)
    std::string why;     // for Bad
};

// Scans the bytes received so far. The end of the head is searched from
// searchFrom on (bytes before it were scanned by an earlier call, so a head
// dripping in byte by byte costs linear time); the next call's start is
// stored back.
HeadScan scanRequestHead(std::string_view bytes, std::size_t& searchFrom);

// The host part of a Host header value, lower case, port and trailing dot
// removed ("" when malformed).
std::string normalizeHost(std::string_view value);

// Whether an Authorization header carries Basic credentials equal to
// userPass ("user:password").
bool basicAuthMatches(const std::optional<std::string>& header, std::string_view userPass);

using errpage::htmlEscape;

// A complete response that closes the connection.
std::string httpResponse(int status, std::string_view reason, std::string_view extraHeaders,
                         std::string_view contentType, std::string_view body);

std::string notFoundResponse(std::string_view host);
std::string unauthorizedResponse();
std::string offlineResponse(std::string_view host);
std::string busyResponse(std::string_view host);
std::string badRequestResponse(std::string_view why);
std::string headTooLargeResponse();

} // namespace tavro::tavrod
