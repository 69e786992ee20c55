#include "tavrod/http_front.h"

#include <charconv>
#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tavro::tavrod {

namespace {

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

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

HeadScan bad(std::string why) {
    HeadScan s;
    s.state = HeadScan::State::Bad;
    s.why = std::move(why);
    return s;
}

// Position just past the empty line that ends the head, or npos.
std::size_t headEnd(std::string_view b, std::size_t from) {
    for (std::size_t i = from; i < b.size(); i++) {
        if (b[i] != '\n') continue;
        if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
        if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

int b64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> base64Decode(std::string_view s) {
    while (!s.empty() && s.back() == '=')
        s.remove_suffix(1);
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = b64(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

std::string normalizeHost(std::string_view v) {
    v = trim(v);
    std::string_view host = v;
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
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

HeadScan scanRequestHead(std::string_view bytes, std::size_t& searchFrom) {
    std::size_t end = headEnd(bytes, searchFrom);
    if (end == std::string_view::npos) {
        searchFrom = bytes.size() >= 2 ? bytes.size() - 2 : 0;
        HeadScan s;
        if (bytes.size() >= maxRequestHead) s.state = HeadScan::State::TooLarge;
        return s;
    }
    if (end > maxRequestHead) {
        HeadScan s;
        s.state = HeadScan::State::TooLarge;
        return s;
    }
    HeadScan out;
    out.headLen = end;
    std::string_view head = bytes.substr(0, end);
    bool first = true, hostSeen = false;
    while (!head.empty()) {
        auto nl = head.find('\n');
        if (nl == std::string_view::npos) break;
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            auto sp1 = line.find(' ');
            auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1)
                return bad("malformed request line");
            for (char c : line.substr(0, sp1))
                if (!isTokenChar(c)) return bad("malformed request line");
            if (line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) return bad("malformed request line");
            out.method = std::string(line.substr(0, sp1));
            out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            continue;
        }
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return bad("malformed header line");
        std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (!isTokenChar(c)) return bad("malformed header line");
        std::string_view value = trim(line.substr(colon + 1));
        if (equalFold(name, "host")) {
            // Two Host headers could route one way and be read another.
            if (hostSeen) return bad("more than one Host header");
            hostSeen = true;
            out.host = normalizeHost(value);
        } else if (equalFold(name, "origin")) {
            out.origin = true;
        } else if (equalFold(name, "authorization") && !out.authorization) {
            out.authorization = std::string(value);
        } else if (equalFold(name, "content-length")) {
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || p != value.data() + value.size()) return bad("malformed Content-Length");
            out.contentLength = n;
        }
    }
    if (!hostSeen || out.host.empty()) return bad("missing Host header");
    out.state = HeadScan::State::Done;
    return out;
}

bool basicAuthMatches(const std::optional<std::string>& header, std::string_view userPass) {
    if (!header) return false;
    std::string_view h = trim(*header);
    auto sp = h.find(' ');
    if (sp == std::string_view::npos || !equalFold(h.substr(0, sp), "basic")) return false;
    auto decoded = base64Decode(trim(h.substr(sp + 1)));
    if (!decoded || decoded->size() != userPass.size()) return false;
    return CRYPTO_memcmp(decoded->data(), userPass.data(), userPass.size()) == 0;
}

std::string httpResponse(int status, std::string_view reason, std::string_view extraHeaders,
                         std::string_view contentType, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
                       "\r\n{}",
                       status, reason, extraHeaders, contentType, body.size(), body);
}

namespace {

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

std::string headTooLargeResponse() {
    return httpResponse(431, "Request Header Fields Too Large", "", html,
                        page("Request header too large", "The request head is larger than 64 KiB."));
}

} // namespace tavro::tavrod
