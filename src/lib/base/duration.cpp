/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. parseDuration takes off
 * one leading sign, adds up number-and-unit pairs in an unsigned total that may reach 2^63, and
 * applies the sign last. formatDuration also works on the unsigned magnitude and puts the minus in
 * front at the end. It writes at most nine fraction digits, on seconds, so its output stays on the
 * parser's exact integer path when read back.
 */
#include "lib/base/duration.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

namespace tavro {
namespace {

struct Unit {
    std::string_view name;
    std::uint64_t ns;
};

// Names are compared whole, so "m" and "ms" cannot be confused and the order of the entries does
// not matter.
constexpr std::array<Unit, 8> units{{
    {"ns", 1},
    {"us", 1'000},
    {"µs", 1'000}, // U+00B5 micro sign
    {"μs", 1'000}, // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return fail(fmt::format("invalid duration \"{}\": {}", text, why));
    };
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero alone needs no unit, with or without a sign; "00" or "5" fails below with "missing
    // unit".
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid("no number");

    // Accumulate in unsigned nanoseconds; the limit allows exactly the
    // magnitude of the most negative value.
    constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t total = 0;
    while (!s.empty()) {
        std::uint64_t whole = 0;
        bool any = false, overflow = false;
        while (!s.empty() && isDigit(s[0])) {
            // Tested before multiplying, while whole * 10 + 9 still fits. The loop goes on to
            // consume the digits, and the error is returned after the fraction.
            if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
            whole = whole * 10 + std::uint64_t(s[0] - '0');
            any = true;
            s.remove_prefix(1);
        }
        std::uint64_t frac = 0, scale = 1;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            while (!s.empty() && isDigit(s[0])) {
                // Digits beyond what 64 bits hold cannot change the result.
                if (scale <= std::numeric_limits<std::uint64_t>::max() / 10 / 10) {
                    // frac and scale grow together, so leading zeros count: ".05" gives 5 and 100.
                    frac = frac * 10 + std::uint64_t(s[0] - '0');
                    scale *= 10;
                }
                any = true;
                s.remove_prefix(1);
            }
        }
        if (!any) return invalid("expected a number");
        if (overflow) return invalid("out of range");

        std::size_t u = 0;
        // The unit runs to the next digit or dot, whatever lies between. In "1h-5m" it is "h-",
        // which is unknown, so a sign inside the text fails.
        while (u < s.size() && !isDigit(s[u]) && s[u] != '.')
            ++u;
        if (u == 0) return invalid("missing unit");
        std::string_view unitName = s.substr(0, u);
        s.remove_prefix(u);
        const Unit* unit = nullptr;
        for (const auto& x : units)
            if (x.name == unitName) unit = &x;
        if (!unit) return invalid(fmt::format("unknown unit \"{}\"", unitName));

        // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
        // "3000000h" stops here.
        if (whole > limit / unit->ns) return invalid("out of range");
        std::uint64_t v = whole * unit->ns;
        // The fraction counts frac/scale of the unit; exact while the product fits.
        if (frac > 0) {
            if (frac <= std::numeric_limits<std::uint64_t>::max() / unit->ns) {
                // Multiplies before dividing to keep precision, and drops what is below a
                // nanosecond. "1.5h" adds 5 * 3.6e12 / 10, which is 30 minutes.
                v += frac * unit->ns / scale;
            } else {
                long double part =
                    static_cast<long double>(frac) * unit->ns / static_cast<long double>(scale);
                v += static_cast<std::uint64_t>(part);
            }
        }
        // total never exceeds limit, so the subtraction cannot wrap.
        if (v > limit - total) return invalid("out of range");
        total += v;
    }
    if (!neg && total == limit) return invalid("out of range");
    // Unsigned negation wraps, so a total of 2^63 becomes the most negative value without signed
    // overflow.
    std::int64_t n = neg ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
    return std::chrono::nanoseconds(n);
}

std::string formatDuration(std::chrono::nanoseconds d) {
    std::int64_t n = d.count();
    if (n == 0) return "0s";
    bool neg = n < 0;
    // Negated as unsigned because the most negative value has no positive counterpart in 64 signed
    // bits.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

    // "int[.frac]" of u / pow, trailing zeros of the fraction dropped.
    auto fixed = [](std::uint64_t v, std::uint64_t pow) {
        std::string s = std::to_string(v / pow);
        std::uint64_t rest = v % pow;
        if (rest != 0) {
            std::string digits;
            // Starting at pow / 10 keeps leading zeros: 1050000 ns over 1000000 leaves 50000,
            // digits "050000", and the result is "1.05".
            for (std::uint64_t p = pow / 10; p > 0; p /= 10)
                digits += char('0' + (rest / p) % 10);
            while (!digits.empty() && digits.back() == '0')
                digits.pop_back();
            s += "." + digits;
        }
        return s;
    };

    std::string out;
    if (u < 1'000) {
        out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
        out = fixed(u, 1'000) + "µs";
    } else if (u < 1'000'000'000) {
        out = fixed(u, 1'000'000) + "ms";
    } else {
        // 90 s splits into 30 s and 1 minute, giving "1m30s". Once a larger unit appears the
        // smaller ones stay even when zero, as in "1h0m0s".
        std::uint64_t secNs = u % 60'000'000'000;
        std::uint64_t minutes = u / 60'000'000'000;
        out = fixed(secNs, 1'000'000'000) + "s";
        if (minutes > 0) {
            out = std::to_string(minutes % 60) + "m" + out;
            if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

} // namespace tavro
