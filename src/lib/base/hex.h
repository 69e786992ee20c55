// Hexadecimal digits for every text that spells bytes out: ids, escapes in
// quoted and JSON texts, percent-encoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tavro {

inline constexpr char lowerHexDigits[] = "0123456789abcdef";
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

// Appends b as two digits, high half first. Percent-encoding takes the upper
// case digits; everything else here writes lower case.
inline void appendHexByte(std::string& out, unsigned char b, const char* digits = lowerHexDigits) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
}

// bytes as 2n lower-case digits.
inline std::string hexText(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes)
        appendHexByte(out, b);
    return out;
}

} // namespace tavro
