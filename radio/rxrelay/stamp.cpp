/*
 * Formats a wall-clock time as local text, rounding to milliseconds before the calendar conversion
 * so that a carried second reaches the date.
 */
#include "stamp.h"

#include <cstdio>
#include <ctime>

void formatStamp(const struct timeval& tv, char* buf, std::size_t size) {
    time_t seconds = tv.tv_sec;
    long ms = (tv.tv_usec + 500) / 1000;
    if (ms >= 1000) {
        ms -= 1000;
        seconds += 1;
    }
    struct tm local;
    char date[32] = "";
    if (localtime_r(&seconds, &local) != nullptr) strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    snprintf(buf, size, "%s.%03ld", date, ms);
}
