#include "tavro/serialize/text.h"

#include "tavro/serialize/serialize.h"

#include <cstdint>
#include <cstring>

namespace tavro::serialize {

bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        // Most captured text is ASCII: eight bytes at a time while it is.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; k++)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

namespace {

constexpr char b64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: half the lookups of one per six.
struct b64Pairs {
    char pair[4096][2];
    constexpr b64Pairs() : pair{} {
        for (int v = 0; v < 4096; v++) {
            pair[v][0] = b64Alphabet[v >> 6];
            pair[v][1] = b64Alphabet[v & 63];
        }
    }
};
constexpr b64Pairs pairs;

} // namespace

void appendBase64(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size(), start = out.size(), len = (n + 2) / 3 * 4;
    // Written in place: no zero fill first.
    out.resize_and_overwrite(start + len, [&](char* buf, std::size_t) {
        char* o = buf + start;
        std::size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
            std::memcpy(o, pairs.pair[v >> 12], 2);
            std::memcpy(o + 2, pairs.pair[v & 4095], 2);
            o += 4;
        }
        if (n - i == 1) {
            std::uint32_t v = p[i] << 16;
            *o++ = b64Alphabet[v >> 18];
            *o++ = b64Alphabet[(v >> 12) & 63];
            *o++ = '=';
            *o++ = '=';
        } else if (n - i == 2) {
            std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
            *o++ = b64Alphabet[v >> 18];
            *o++ = b64Alphabet[(v >> 12) & 63];
            *o++ = b64Alphabet[(v >> 6) & 63];
            *o++ = '=';
        }
        // Not the size given to this function: libstdc++ 12 passes the
        // capacity there.
        return start + len;
    });
}

std::string base64(std::string_view bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

namespace {

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query-string unescaping: "+" is a space, "%XX" a byte.
bool unescape(std::string_view s, std::string& out, std::string& err) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= s.size()) {
                err = "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
                return false;
            }
            int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
            if (h < 0 || l < 0) {
                err = "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
                return false;
            }
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

bool isTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

parsedForm parseQuery(std::string_view query) {
    parsedForm f;
    std::string key, value;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            if (f.error.empty()) f.error = "invalid semicolon separator in query";
            continue;
        }
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string_view k = pair.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        std::string err;
        if (!unescape(k, key, err) || !unescape(v, value, err)) {
            if (f.error.empty()) f.error = err;
            continue;
        }
        f.values[key].push_back(value);
    }
    return f;
}

void appendCanonicalHeaderKey(std::string& out, std::string_view name) {
    for (unsigned char c : name)
        if (!isTokenChar(c)) {
            out += name;
            return;
        }
    bool upper = true;
    for (char c : name) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out += c;
        upper = c == '-';
    }
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    appendCanonicalHeaderKey(out, name);
    return out;
}

} // namespace tavro::serialize
