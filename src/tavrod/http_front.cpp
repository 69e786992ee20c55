/*
 * Reads the head of an HTTP request out of buffered bytes, checks Basic credentials and builds
 * complete error responses. scanRequestHead first looks for the empty line that ends the head and
 * only then runs the Beast parser over exactly those bytes; the callbacks of RequestFraming
 * collect the host, credentials and request line, which move into the result. While the head is
 * incomplete, the caller repeats the scan with the longer buffer and the same searchFrom. The
 * error pages share one escaping template and one response format.
 */
#include "tavrod/http_front.h"

#include "lib/base/base64.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tavro::tavrod {

namespace {

namespace http = boost::beast::http;

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

HeadScan bad(std::string why) {
    HeadScan s;
    s.state = HeadScan::State::Bad;
    s.why = std::move(why);
    return s;
}

// Position just past the empty line that ends the head, or npos. A bare line
// feed ends it too, so that such a head is refused at once rather than
// waited on until it grows too large.
std::size_t headEnd(std::string_view b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); i++) {
        // Each line feed is tested as the end of the last line. In "GET / HTTP/1.1\r\n\r\n" the
        // one at index 15 is followed by "\r\n", so the result is 18, the full length.
        if (b[i] != '\n') continue;
        if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
        if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

} // namespace

// Gives the form in which hosts are compared: "App.Example.:8080" becomes "app.example" and
// "[::1]:443" becomes "[::1]", brackets kept. An empty result means that the value is unusable.
std::string normalizeHost(std::string_view v) {
    v = trim(v);
    std::string_view host = v;
    // Brackets are handled before the port because an IPv6 address has colons of its own.
    if (!v.empty() && v.front() == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos) return "";
        host = v.substr(0, close + 1);
    } else if (auto colon = v.find(':'); colon != std::string_view::npos) {
        host = v.substr(0, colon);
    }
    std::string out;
    out.reserve(host.size());
    for (char c : host) {
        // Nothing could route a name with spaces or control characters in it.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";
        out += lower(c);
    }
    // A fully qualified name may end in a dot. A host made of dots alone ends up empty and is then
    // treated as missing.
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

HeadScan scanRequestHead(std::string_view bytes, std::size_t& searchFrom) {
    std::size_t end = headEnd(bytes, searchFrom);
    if (end == std::string_view::npos) {
        // The longest ending, "\n\r\n", has three bytes, and two of them may already be here. With
        // 17 of 18 bytes read, the next search starts at 15, on the line feed that begins the
        // ending; starting at 17 would miss it.
        searchFrom = bytes.size() >= 2 ? bytes.size() - 2 : 0;
        HeadScan s;
        if (bytes.size() >= maxRequestHead) s.state = HeadScan::State::TooLarge;
        return s;
    }
    // One large read can bring the end of the head along with it, beyond the limit. A head of
    // exactly maxRequestHead bytes still passes.
    if (end > maxRequestHead) {
        HeadScan s;
        s.state = HeadScan::State::TooLarge;
        return s;
    }
    RequestFraming p;
    // Has to be set before put, which runs the callbacks that look at it.
    p.keepRequestLine = true;
    p.eager(false);
    error_code ec;
    p.put(asio::buffer(bytes.data(), end), ec);
    // Beast reads only CRLF line ends: a head that ended above but that it
    // still wants more of has bare line feeds in it.
    if (ec == http::error::need_more && !p.is_header_done()) return bad("malformed request: bare line feed");
    if (ec && ec != http::error::need_more) return bad("malformed request: " + ec.message());
    // The count is checked first because host holds just the last value seen. Repeated headers are
    // refused even when they agree.
    if (p.hosts > 1) return bad("more than one Host header");
    if (p.hosts == 0 || p.host.empty()) return bad("missing Host header");
    HeadScan out;
    out.state = HeadScan::State::Done;
    out.headLen = end;
    out.method = std::move(p.method);
    out.target = std::move(p.target);
    // A request without Content-Length gives 0, and so does a chunked one, so 0 does not prove
    // that there is no body.
    out.contentLength = static_cast<std::size_t>(p.content_length().value_or(0));
    out.host = std::move(p.host);
    out.authorization = std::move(p.authorization);
    return out;
}

RequestFraming::RequestFraming() {
    eager(true);
    // Lifts Beast's default body limit, so that a long body does not end in a parse error.
    body_limit(boost::none);
    header_limit(static_cast<std::uint32_t>(maxRequestHead));
}

void RequestFraming::on_request_impl(http::verb verb, string_view methodText, string_view path, int,
                                     error_code&) {
    // Recorded for each request, while the copies below are made only on demand. They must be
    // copies, since the views are valid only during the callback.
    connect = verb == http::verb::connect;
    if (!keepRequestLine) return;
    method = std::string(methodText);
    target = std::string(path);
}

void RequestFraming::on_field_impl(http::field name, string_view, string_view value, error_code&) {
    if (name == http::field::host) {
        hosts++;
        host = normalizeHost(std::string_view(value.data(), value.size()));
    } else if (name == http::field::authorization && !authorization) {
        // The first Authorization header wins; later ones are ignored.
        authorization = std::string(value);
    }
}

// userPass is the plain "user:password" text: the header "Basic dXNlcjpwYXNz" matches "user:pass".
// The scheme is compared without regard to case, the credentials exactly.
bool basicAuthMatches(const std::optional<std::string>& header, std::string_view userPass) {
    if (!header) return false;
    std::string_view h = trim(*header);
    auto sp = h.find(' ');
    if (sp == std::string_view::npos || !equalFold(h.substr(0, sp), "basic")) return false;
    auto decoded = decodeBase64(trim(h.substr(sp + 1)), maxRequestHead);
    if (!decoded || decoded->size() != userPass.size()) return false;
    // The comparison takes equally long wherever the bytes differ, so its timing does not tell how
    // much of a guess was right. It reads the same length from both sides, hence the size check
    // above.
    return CRYPTO_memcmp(decoded->data(), userPass.data(), userPass.size()) == 0;
}

// extraHeaders is inserted as it stands, so each header in it must bring its own "\r\n"; an empty
// string adds nothing. Content-Length is counted from body in bytes.
std::string httpResponse(int status, std::string_view reason, std::string_view extraHeaders,
                         std::string_view contentType, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
                       "\r\n{}",
                       status, reason, extraHeaders, contentType, body.size(), body);
}

namespace {

// Both texts are escaped here, so callers pass plain text; the host and the reason for a refusal
// can contain what a client sent.
std::string page(std::string_view title, std::string_view text) {
    return fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
                       "<body><h1>{0}</h1><p>{1}</p></body></html>\n",
                       htmlEscape(title), htmlEscape(text));
}

constexpr std::string_view html = "text/html; charset=utf-8";

} // namespace

std::string notFoundResponse(std::string_view host) {
    std::string text = fmt::format("Tunnel {} not found", host);
    return httpResponse(404, "Not Found", "", html, page(text, text));
}

// The WWW-Authenticate header is what makes a browser ask for a name and password and send the
// request again.
std::string unauthorizedResponse() {
    return httpResponse(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"tavrod\"\r\n", html,
                        page("Unauthorized", "This tunnel needs a user name and password."));
}

std::string offlineResponse(std::string_view host) {
    std::string text = fmt::format("Tunnel {} is offline: its agent is not connected", host);
    return httpResponse(502, "Bad Gateway", "", html, page("Tunnel offline", text));
}

std::string busyResponse(std::string_view host) {
    std::string text = fmt::format("Tunnel {} has too many open connections", host);
    return httpResponse(503, "Service Unavailable", "", html, page("Tunnel busy", text));
}

std::string badRequestResponse(std::string_view why) {
    return httpResponse(400, "Bad Request", "", html, page("Bad request", why));
}

// The size in the text is written out and does not follow maxRequestHead by itself.
std::string headTooLargeResponse() {
    return httpResponse(431, "Request Header Fields Too Large", "", html,
                        page("Request header too large", "The request head is larger than 64 KiB."));
}

} // namespace tavro::tavrod
