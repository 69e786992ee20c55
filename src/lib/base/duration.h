// Durations as users write them: a sequence of numbers with units ("10s",
// "1m30s", "1.5h", "300ms"; units ns, us/µs, ms, s, m, h), optionally signed.
#pragma once

#include "lib/base/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace tavro {

Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest form that parseDuration reads back to the same value: "0s",
// "5ns", "1.5ms", "10s", "1m30s", "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

} // namespace tavro
