// The one JSON string escaper: the tunnel protocol's messages, the inspector's
// records and the logger's JSON lines all write their texts with it.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Appends s as a JSON string. Quote and backslash are escaped, \n \r \t \b \f
// by name and other control characters as \u00XX; "<", ">" and "&" become
// \u003c, \u003e and \u0026 so the text can sit inside an HTML page; U+2028 and
// U+2029 are escaped because script parsers take them for line ends; a byte
// that is not part of valid UTF-8 becomes \ufffd. Runs that need nothing are
// copied in one piece.
void appendJsonString(std::string& out, std::string_view s);

} // namespace tavro
