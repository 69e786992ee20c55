/*
 * Scans the text once and copies it in runs, breaking a run only where a character must be
 * escaped. ASCII is decided byte by byte, and anything higher goes through utf8Rune, which tells
 * valid sequences from broken ones.
 */
#include "lib/base/json_string.h"

#include "lib/base/hex.h"
#include "lib/base/strings.h"

namespace tavro {

namespace {

bool plainAscii(unsigned char b) {
    return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Writes exactly four hex digits, so cp must not exceed 0xFFFF; the callers pass ASCII, U+2028 or
// U+2029.
void appendU(std::string& out, char32_t cp) {
    out += "\\u";
    appendHexByte(out, static_cast<unsigned char>(cp >> 8));
    appendHexByte(out, static_cast<unsigned char>(cp & 0xff));
}

void appendEscapedAscii(std::string& out, unsigned char b) {
    switch (b) {
    case '\\':
        out += "\\\\";
        break;
    case '"':
        out += "\\\"";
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
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
        break;
    default:
        appendU(out, b);
    }
}

} // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    // s[start, i) is the run not yet copied. Each escape first appends that run, then moves start
    // past the escaped input.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (plainAscii(b)) {
                i++;
                continue;
            }
            out.append(s.substr(start, i - start));
            appendEscapedAscii(out, b);
            start = ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = utf8Rune(s, i, cp);
        if (n == 0) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            start = ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out.append(s.substr(start, i - start));
            appendU(out, cp);
            start = i += n;
        } else {
            i += n;
        }
    }
    // Appends the last run, which is empty when the text ended in an escape.
    out.append(s.substr(start));
    out += '"';
}

} // namespace tavro
