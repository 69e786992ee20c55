// The time stamp of a received frame, as the "^t" line carries it.
#pragma once

#include <cstddef>
#include <sys/time.h>

// Writes the local time of tv as "YYYY-MM-DDTHH:MM:SS.mmm" into buf (at least
// STAMP_SIZE bytes). The milliseconds are the microseconds rounded to the
// nearest millisecond; a rounding up to 1000 carries into the seconds.
inline constexpr std::size_t STAMP_SIZE = 40;
void formatStamp(const struct timeval& tv, char* buf, std::size_t size);
