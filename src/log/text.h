// Text pieces the formats share: numbers, times and escaping, each appended to
// an output buffer without temporary allocations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::log::text {

void appendInt(std::int64_t v, std::string& out);
void appendUint(std::uint64_t v, std::string& out);

// Fixed point with exactly three decimals: 1.5 -> "1.500"; NaN, +Inf, -Inf.
void appendFixed3(double v, std::string& out);

// The shortest text that reads back as the same float, switching to exponent
// form for decimal exponents below -4 or from 6 on ("1e+06"); the form of
// the default value text ("%v").
void appendShortest(double v, bool is32, std::string& out);

// The text of a special float: "NaN", "+Inf", "-Inf".
std::string_view specialFloatName(double v);

// Local time as "2026-12-14T10:05:20+0100".
void appendLocalTime(std::int64_t unixNanos, std::string& out);
// Local time as RFC 3339 with nanoseconds, trailing zeros dropped and the zone
// as "Z" or "+01:00": "2026-12-14T10:05:20.123+01:00".
void appendRfc3339Nano(std::int64_t unixNanos, std::string& out);
// Local time as "12-14|10:05:20".
void appendTermTime(std::int64_t unixNanos, std::string& out);

// The logfmt form of a text: quoted when it contains a control character, a
// space, "=" or a double quote; backslash, quote, newline, carriage return and
// tab escaped. Unchanged (and copied as is) when it needs neither.
void appendEscaped(std::string_view s, std::string& out);
// Escapes in place the tail of out that starts at from.
void escapeTail(std::string& out, std::size_t from);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 1 with U+FFFD for
// an invalid byte.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& cp);

} // namespace tavro::log::text
