/*
 * Runs parseDuration and formatDuration over tables of texts and values, including both ends of
 * the 64-bit range. Accepted texts are compared by value, rejected ones by the start of their
 * message, and formatted values are parsed again to prove the round trip.
 */
#include "lib/base/duration.h"

#include <cstdint>
#include <gtest/gtest.h>

using namespace tavro;
using namespace std::chrono_literals;

TEST(Duration, ParsesTheUsualNotation) {
    struct Case {
        const char* text;
        std::chrono::nanoseconds want;
    } cases[] = {
        {"10s", 10s},
        {"1m30s", 90s},
        {"1.5h", 90min},
        {"300ms", 300ms},
        {"-5s", -5s},
        {"+5s", 5s},
        {"0", 0ns},
        {"1us", 1us},
        {"1µs", 1us},
        {"2h45m0.5s", 2h + 45min + 500ms},
        {"1.s", 1s},
        {".5s", 500ms},
        {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
        {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
        {"0.000000001s", 1ns},
        {"1h2m3s", 3723s},
        {"1.5s", 1500ms},
        {"10us", 10us},
    };
    for (const auto& c : cases) {
        auto d = parseDuration(c.text);
        // ASSERT leaves the test on failure, so the next line never dereferences a result that
        // holds an error.
        ASSERT_TRUE(d) << c.text << ": " << d.error().message();
        EXPECT_EQ(*d, c.want) << c.text;
    }
    // The two large values fail at different checks: 9223372036854775808ns is one past the
    // positive maximum, while 3000000h is too large once multiplied by its unit.
    for (const char* bad :
         {"", "5", "s", "1x", ".s", "-", "1h-5m", "9223372036854775808ns", "3000000h", "10", "5 years"}) {
        auto d = parseDuration(bad);
        EXPECT_FALSE(d) << bad;
        if (!d) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(d.error().message().rfind("invalid duration \"", 0), 0u) << d.error().message();
        }
    }
}

TEST(Duration, FormatsShortestFormThatReadsBack) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},       {5ns, "5ns"},
        {1500us, "1.5ms"}, {1us, "1µs"},
        {10s, "10s"},      {90s, "1m30s"},
        {1h, "1h0m0s"},    {1500ms, "1.5s"},
        {-90s, "-1m30s"},  {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDuration(c.d), c.want);
        auto back = parseDuration(formatDuration(c.d));
        ASSERT_TRUE(back) << c.want;
        EXPECT_EQ(*back, c.d) << c.want;
    }
}
