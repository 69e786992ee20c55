/*
 * Decodes UTF-8 and builds the escaped forms of text used in queries and quoted messages. The
 * query functions work on single bytes and do not check UTF-8. The quoting functions step through
 * the text with utf8Rune, which decides whether the bytes at a position are a character or must be
 * spelled out one at a time.
 */
#include "lib/base/strings.h"

#include "lib/base/hex.h"

#include <algorithm>
#include <fmt/format.h>

namespace tavro {

// i must be less than s.size(). After a return of 0, cp may hold a partial value or be unset, so
// callers must test the length first.
std::size_t utf8Rune(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // s.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; k++) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs it. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static constexpr char32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::string queryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The unsigned type keeps bytes from 0x80 up positive for the digit lookup. A two-byte
    // character becomes two escapes: C3 A9 gives "%C3%A9".
    for (unsigned char c : s) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            appendHexByte(out, c, upperHexDigits);
        }
    }
    return out;
}

Result<std::string> queryUnescape(std::string_view s) {
    auto hexVal = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // A missing digit counts as a bad one, so "%4" at the end fails without reading past
            // s.
            int a = i + 1 < s.size() ? hexVal(s[i + 1]) : -1;
            int b = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
            if (a < 0 || b < 0) {
                return fail(fmt::format("invalid URL escape \"{}\"",
                                        s.substr(i, std::min<std::size_t>(3, s.size() - i))));
            }
            out.push_back(static_cast<char>(a * 16 + b));
            // Skips the two digits; the loop's own step skips the percent sign.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string quotedText(std::string_view s) {
    std::string out;
    appendQuotedText(out, s);
    return out;
}

void appendQuotedText(std::string& out, std::string_view s) {
    // Room for the text and its two quotes; escapes may still make the string grow.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = utf8Rune(s, i, cp);
        if (n == 0) {
            out += "\\x";
            appendHexByte(out, static_cast<unsigned char>(s[i]));
            // Moves on by one byte only, so decoding resumes at the very next byte.
            i++;
            continue;
        }
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            if (cp < 0x20 || cp == 0x7F) {
                out += "\\x";
                appendHexByte(out, static_cast<unsigned char>(cp));
            } else if (cp >= 0x80 && cp < 0xA0) {
                out += "\\u00";
                appendHexByte(out, static_cast<unsigned char>(cp));
            } else {
                // Copies the original n bytes, so nothing has to be encoded again.
                out.append(s.substr(i, n));
            }
        }
        i += n;
    }
    out.push_back('"');
}

} // namespace tavro
