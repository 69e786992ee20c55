// Text helpers shared by messages across the agent.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

// A double-quoted, escaped form of s: quotes and backslashes escaped, \a \b
// \f \n \r \t \v by name, other control bytes and invalid UTF-8 as \xNN, C1
// controls as \u00NN; printable UTF-8 is kept as it is.
std::string quotedText(std::string_view s);

} // namespace tavro
