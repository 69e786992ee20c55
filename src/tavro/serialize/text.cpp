#include "tavro/serialize/text.h"

#include "lib/base/strings.h"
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

bool isTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

parsedForm parseQuery(std::string_view query) {
    parsedForm f;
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
        auto key = queryUnescape(k);
        if (!key) {
            if (f.error.empty()) f.error = key.error().message();
            continue;
        }
        auto value = queryUnescape(v);
        if (!value) {
            if (f.error.empty()) f.error = value.error().message();
            continue;
        }
        f.values[*key].push_back(std::move(*value));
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
