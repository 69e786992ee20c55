/*
 * Checks the time stamp text against fixed instants, each in its own time zone, covering the
 * rounding, its carry and the local offset.
 */
#include "stamp.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string stampIn(const char* tz, time_t sec, suseconds_t usec) {
    // This changes the zone of the whole process; tzset is called because localtime_r need not
    // look at TZ again by itself.
    setenv("TZ", tz, 1);
    tzset();
    struct timeval tv {};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    char buf[STAMP_SIZE];
    formatStamp(tv, buf, sizeof buf);
    return buf;
}

TEST(Stamp, RoundsToTheNearestMillisecondAndCarriesIntoTheSeconds) {
    struct Case {
        const char* tz;
        time_t sec;
        suseconds_t usec;
        const char* want;
    };
    // 999499 + 500 divides down to 999 and stays in its second, while 999500 + 500 gives 1000 and
    // carries.
    const Case cases[] = {
        {"UTC0", 0, 0, "1970-01-01T00:00:00.000"},
        {"UTC0", 0, 499, "1970-01-01T00:00:00.000"},
        {"UTC0", 0, 1500, "1970-01-01T00:00:00.002"},
        {"UTC0", 0, 999499, "1970-01-01T00:00:00.999"},
        {"UTC0", 0, 999500, "1970-01-01T00:00:01.000"},
        // The carry reaches the date: the last half millisecond of a year.
        {"UTC0", 1704067199, 999600, "2024-01-01T00:00:00.000"},
        // Local time: two hours east of UTC.
        {"XST-2", 1704067199, 250000, "2024-01-01T01:59:59.250"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stampIn(c.tz, c.sec, c.usec), c.want) << c.tz << " " << c.sec << " " << c.usec;
    }
}

} // namespace
