/*
 * Turns integers, floats, times and strings into log text, each appended to a buffer the caller
 * owns. The three time layouts share one split of Unix nanoseconds into local calendar fields and
 * a fraction, so they follow the process's time zone. Strings are quoted and escaped only when
 * their characters call for it, either while being appended or afterwards on the tail of the
 * buffer.
 */
#include "log/text.h"

#include "lib/base/json_number.h"
#include "lib/base/strings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace tavro::log::text {

namespace {

// Writes the last two digits of a non-negative number: 7 gives "07", 123 gives "23".
void append2(int v, std::string& out) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// Four digits suffice for the years here, as 64-bit nanoseconds reach only from 1677 to 2262.
void append4(int v, std::string& out) {
    append2(v / 100, out);
    append2(v % 100, out);
}

struct LocalTime {
    std::tm tm{};
    long nanos = 0;
};

LocalTime localTime(std::int64_t unixNanos) {
    LocalTime lt;
    std::int64_t secs = unixNanos / 1'000'000'000;
    std::int64_t nanos = unixNanos % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 this
    // borrows a second: secs -1, nanos 999999999.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs--;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    localtime_r(&t, &lt.tm);
    lt.nanos = static_cast<long>(nanos);
    return lt;
}

void appendDateTime(const std::tm& tm, std::string& out) {
    append4(tm.tm_year + 1900, out);
    out += '-';
    append2(tm.tm_mon + 1, out);
    out += '-';
    append2(tm.tm_mday, out);
    out += 'T';
    append2(tm.tm_hour, out);
    out += ':';
    append2(tm.tm_min, out);
    out += ':';
    append2(tm.tm_sec, out);
}

} // namespace

void appendInt(std::int64_t v, std::string& out) {
    // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room; it writes
    // no terminator, hence the use of r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendUint(std::uint64_t v, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string_view specialFloatName(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "+Inf" : "-Inf";
}

void appendFixed3(double v, std::string& out) {
    if (!std::isfinite(v)) {
        out += specialFloatName(v);
        return;
    }
    // The largest double has 309 digits before the point; sign, point and three decimals make 314.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

void appendShortest(double v, bool is32, std::string& out) {
    if (!std::isfinite(v)) {
        out += specialFloatName(v);
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0" : "0";
        return;
    }
    // The decimal exponent of the shortest form decides the layout.
    std::string sci;
    appendShortestFloat(v, is32, std::chars_format::scientific, sci);
    // atoi reads the sign too. 123456 has exponent 5 and is written in fixed form; 1234567 has
    // exponent 6 and stays scientific.
    int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    if (exp < -4 || exp >= 6) {
        out += sci;
    } else {
        appendShortestFloat(v, is32, std::chars_format::fixed, out);
    }
}

void appendLocalTime(std::int64_t unixNanos, std::string& out) {
    LocalTime lt = localTime(unixNanos);
    appendDateTime(lt.tm, out);
    long off = lt.tm.tm_gmtoff;
    out += off < 0 ? '-' : '+';
    // The sign is already written, and append2 needs a non-negative value. An offset of -12600
    // seconds becomes "-0330".
    off = std::labs(off);
    append2(static_cast<int>(off / 3600), out);
    append2(static_cast<int>(off / 60 % 60), out);
}

void appendRfc3339Nano(std::int64_t unixNanos, std::string& out) {
    LocalTime lt = localTime(unixNanos);
    appendDateTime(lt.tm, out);
    if (lt.nanos != 0) {
        char frac[10] = {'.'};
        long n = lt.nanos;
        for (int i = 9; i >= 1; i--) {
            frac[i] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        // Trailing zeros go, leading ones stay: 5000000 ns gives ".005". The loop stops because
        // nanos is not zero.
        int end = 9;
        while (frac[end] == '0')
            end--;
        out.append(frac, static_cast<std::size_t>(end + 1));
    }
    long off = lt.tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
        return;
    }
    out += off < 0 ? '-' : '+';
    off = std::labs(off);
    append2(static_cast<int>(off / 3600), out);
    out += ':';
    append2(static_cast<int>(off / 60 % 60), out);
}

void appendTermTime(std::int64_t unixNanos, std::string& out) {
    LocalTime lt = localTime(unixNanos);
    append2(lt.tm.tm_mon + 1, out);
    out += '-';
    append2(lt.tm.tm_mday, out);
    out += '|';
    append2(lt.tm.tm_hour, out);
    out += ':';
    append2(lt.tm.tm_min, out);
    out += ':';
    append2(lt.tm.tm_sec, out);
}

// An invalid byte counts as one wide, so callers still advance; a real U+FFFD is three bytes wide,
// which tells the two apart.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& cp) {
    std::size_t n = utf8Rune(s, i, cp);
    if (n != 0) return n;
    cp = 0xFFFD;
    return 1;
}

// A backslash alone is doubled without adding quotes, while a space, "=" or other control
// character brings quotes but may itself stay unchanged.
void appendEscaped(std::string_view s, std::string& out) {
    bool needsQuotes = false;
    bool needsEscape = false;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == '=' || c == '"') needsQuotes = true;
        if (c == '\\' || c == '"' || c == '\n' || c == '\r' || c == '\t') needsEscape = true;
    }
    if (!needsQuotes && !needsEscape) {
        out += s;
        return;
    }
    if (needsQuotes) out += '"';
    // Escaped text is rewritten rune by rune, so invalid UTF-8 turns into
    // U+FFFD here (and only here).
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        const char* rep = nullptr;
        std::size_t width = 1;
        switch (c) {
        case '\\':
            rep = "\\\\";
            break;
        case '"':
            rep = "\\\"";
            break;
        case '\n':
            rep = "\\n";
            break;
        case '\r':
            rep = "\\r";
            break;
        case '\t':
            rep = "\\t";
            break;
        default:
            if (c >= 0x80) {
                char32_t cp;
                width = decodeRune(s, i, cp);
                if (cp == 0xFFFD && width == 1) rep = "\xEF\xBF\xBD";
            }
        }
        if (rep != nullptr) {
            // Copies the untouched run since the last replacement, then skips the replaced bytes:
            // for a"b it appends a, then \", and b follows after the loop.
            out.append(s.substr(start, i - start));
            out += rep;
            start = i + width;
        }
        i += width;
    }
    out.append(s.substr(start));
    if (needsQuotes) out += '"';
}

void escapeTail(std::string& out, std::size_t from) {
    std::string_view tail(out.data() + from, out.size() - from);
    bool plain = true;
    for (char ch : tail) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == '=' || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) return;
    // The tail points into out, which is about to be cut and rewritten, so the text needs storage
    // of its own.
    std::string copy(tail);
    out.resize(from);
    appendEscaped(copy, out);
}

} // namespace tavro::log::text
