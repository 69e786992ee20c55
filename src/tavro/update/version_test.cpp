/*
 * Checks the version ordering with a table of pairs, each compared in both directions, and checks
 * that malformed strings are rejected with an error quoting the input. Expected values are exactly
 * -1, 0 or 1, so a result of another size fails even if its sign is right.
 */
#include "tavro/update/version.h"

#include <gtest/gtest.h>

using tavro::update::compareVersions;

TEST(CompareVersions, Ordering) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"2.2.8", "2.2.8", 0},
        {"2.2.10", "2.2.9", 1}, // numbers, not text
        {"2.10", "2.9.9", 1},
        {"2.2.8", "2.3.0", -1},
        {"3", "2.99.99", 1},
        {"2.3", "2.3.0", 0},
        {"v2.3.0", "2.3", 0},
        {"2.3.0-beta.1", "2.3.0", -1},
        {"2.3.0-beta.2", "2.3.0-beta.10", -1},
        {"2.3.0-beta", "2.3.0-alpha", 1},
        {"2.3.0-1", "2.3.0-rc", -1},
        {"2.3.0-rc.1", "2.3.0-rc", 1},
        {"2.3.0-rc.1", "2.2.9", 1},
        {"18446744073709551615", "18446744073709551614", 1},
    };
    for (const auto& c : cases) {
        auto r = compareVersions(c.a, c.b);
        ASSERT_TRUE(r) << c.a << " " << c.b << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, so each row needs listing only once.
        auto back = compareVersions(c.b, c.a);
        EXPECT_EQ(*back, -c.want) << c.b << " vs " << c.a;
    }
}

// The last entry is all digits but exceeds 64 bits, so it fails on range, not on form.
TEST(CompareVersions, Invalid) {
    for (const char* bad : {"", "v", "2..3", "2.3.", "a.b", "2.x", "2.3-", "2.3-rc..1", "-1.0", "2.3 ", "1e3",
                            "99999999999999999999"}) {
        auto r = compareVersions(bad, "2.2.8");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), std::string("invalid version \"") + bad + "\"");
    }
}
