// Small helpers that travel with the logger.
#pragma once

#include <string>

namespace tavro::log {

// Whether fd is a terminal (the terminal-attributes query succeeds on it).
bool IsTty(int fd);

// n pseudo-random bytes as 2n lowercase hex digits, for telling log lines of
// one request or connection apart. Not a cryptographic source.
std::string RandId(int n);

} // namespace tavro::log
