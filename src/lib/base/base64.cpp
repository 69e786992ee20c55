/*
 * Converts between bytes and padded base64 text. Encoding appends straight into the caller's
 * string, taking three bytes at a time through a table built at compile time and the last one or
 * two by single characters. Decoding checks the length itself and leaves the characters to
 * OpenSSL.
 */
#include "lib/base/base64.h"

#include <cstdint>
#include <cstring>
#include <openssl/evp.h>

namespace tavro {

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
    // Every started group of three bytes gives four characters: 4 bytes make 8, none make 0.
    const std::size_t n = bytes.size(), start = out.size(), len = (n + 2) / 3 * 4;
    // Written in place: no zero fill first.
    out.resize_and_overwrite(start + len, [&](char* buf, std::size_t) {
        char* o = buf + start;
        std::size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            // For "foo" v is 0x666f6f: the upper 12 bits, 0x666, look up "Zm" and the lower,
            // 0xf6f, "9v".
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

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

std::optional<std::string> decodeBase64(std::string_view s, std::size_t maxText) {
    // The size limit comes before the allocation and before the size is narrowed to int for
    // OpenSSL.
    if (s.empty() || s.size() % 4 != 0 || s.size() > maxText) return std::nullopt;
    std::string out(s.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return std::nullopt;
    // The block decoder counts the padding as zero bytes.
    std::size_t pad = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
    // "Zg==" decodes to n = 3 with two padding characters, which leaves the single byte "f".
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

} // namespace tavro
