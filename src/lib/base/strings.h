// Text helpers shared by messages across the agent.
#pragma once

#include "lib/base/error.h"

#include <string>
#include <string_view>

namespace tavro {

// A double-quoted, escaped form of s: quotes and backslashes escaped, \a \b
// \f \n \r \t \v by name, other control bytes and invalid UTF-8 as \xNN, C1
// controls as \u00NN; printable UTF-8 is kept as it is.
// Record texts, error messages and the "%#v" form of messages all quote with it.
std::string quotedText(std::string_view s);
// The same, appended to out.
void appendQuotedText(std::string& out, std::string_view s);

// Query-string escaping, as forms encode values: unreserved bytes (ASCII
// letters and digits, "-", "_", ".", "~") stay, a space becomes "+",
// everything else %XX with upper-case digits.
std::string queryEscape(std::string_view s);
// The reverse: "+" is a space, "%XX" a byte; fails with "invalid URL escape"
// on a malformed escape.
Result<std::string> queryUnescape(std::string_view s);

// The length of the valid UTF-8 sequence at s[i] (1 to 4) with its code point
// in cp, or 0 when the bytes there are not one: a stray or missing
// continuation byte, an overlong form, a surrogate or a value past U+10FFFF.
std::size_t utf8Rune(std::string_view s, std::size_t i, char32_t& cp);

} // namespace tavro
