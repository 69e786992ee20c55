/*
 * Checks Backoff with both jitter sources: with random jitter each sleep is held to bounds
 * computed from the one before, and with fixed jitter the exact nanoseconds and the call that
 * reaches the cap are compared. Both tests use one object again after Reset.
 */
#include "lib/reliable/backoff.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tavro::reliable;
using namespace std::chrono_literals;

TEST(Backoff, EachSleepWithinItsBoundsUntilCapped) {
    Backoff b(reconnectMin, reconnectMax);
    for (int loop = 0; loop < 20; ++loop) {
        Duration prev = b.Next();
        // 500 ms times 1.25 and 1.75; the upper bound is exclusive because jitter stays below 1.
        EXPECT_GE(prev, 625ms);
        EXPECT_LT(prev, 875ms);
        bool capped = false;
        // Enough steps for any draw: even the smallest factor reaches 30 s on call 19.
        for (int i = 0; i < 40; ++i) {
            Duration d = b.Next();
            if (capped) {
                ASSERT_EQ(d, 30s) << "step " << i;
                continue;
            }
            if (d == 30s) {
                // Reached only when 1.75 times the previous sleep passes 30 s.
                ASSERT_GT(prev * 1.75, Duration(30s));
                capped = true;
                continue;
            }
            // The cast truncates the bound just as Next truncates the span.
            ASSERT_GE(d.count(), static_cast<Duration::rep>(prev.count() * 1.25)) << "step " << i;
            ASSERT_LT(d.count(), prev.count() * 1.75) << "step " << i;
            prev = d;
        }
        ASSERT_TRUE(capped);
        b.Reset(); // a later loss starts again from the minimum
    }
}

TEST(Backoff, PinnedFactors) {
    struct Case {
        const char* name;
        double jitter;
        std::vector<Duration::rep> first; // the first sleeps, in nanoseconds
        int callsToCap;                   // the call that first returns 30 s
    } cases[] = {
        {"smallest factor 1.25", -1.0, {625000000, 781250000, 976562500, 1220703125}, 19},
        // Factor 1.5: the ninth step truncates 19221679687.5 and the tenth
        // 28832519530.5.
        {"factor 1.5 truncates",
         0.0,
         {750000000, 1125000000, 1687500000, 2531250000, 3796875000, 5695312500, 8542968750, 12814453125,
          19221679687, 28832519530},
         11},
    };
    for (const auto& c : cases) {
        Backoff b(reconnectMin, reconnectMax, [j = c.jitter] { return j; });
        for (std::size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(b.Next().count(), c.first[i]) << c.name << " call " << i + 1;
        // Counting starts from the minimum again, so the calls checked above are not missed.
        b.Reset();
        int calls = 0;
        Duration d{};
        // The limit of 100 ends the loop if the cap is never reached.
        while (d != 30s && calls < 100) {
            d = b.Next();
            ++calls;
        }
        EXPECT_EQ(calls, c.callsToCap) << c.name;
        EXPECT_EQ(b.Next(), 30s) << c.name;
        b.Reset();
        EXPECT_EQ(b.Next().count(), c.first[0]) << c.name;
    }
}
