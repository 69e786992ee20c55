// The public HTTP front: reading the head of the first request on a public
// connection far enough to route it (Host) and to check basic
// authentication, and the server's own answers (404, 401, 502, ...). Once
// routed, the connection's bytes, head included, go to the agent unchanged.
#pragma once

#include "lib/base/asio.h"
#include "lib/errpage/errpage.h"

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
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
    std::string why; // for Bad
};

// What routing needs from a request, collected while Beast's parser checks
// the head; the body is only counted, never kept.
class RequestFraming final : public boost::beast::http::basic_parser<true> {
public:
    RequestFraming();
    // Whether method and target are kept: routing needs neither, and the
    // gate reads every request of a connection.
    bool keepRequestLine = false;
    std::string method, target;
    std::string host; // the last Host header, normalized
    int hosts = 0;
    std::optional<std::string> authorization;
    bool connect = false;

private:
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int,
                         error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view, string_view value, error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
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
