#include "tavro/metrics/tunnel_metrics.h"

#include <boost/json.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>

using namespace tavro::metrics;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> keysOf(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o)
        keys.emplace_back(kv.key());
    return keys;
}

} // namespace

TEST(Percentiles, PositionRule) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> values; // in any order
        double p50, p90, p95, p99;
    } cases[] = {
        {"no values", {}, 0, 0, 0, 0},
        {"one value", {7}, 7, 7, 7, 7},
        // n=2: p50 at 1.5 lies between the two; p90 at 2.7 is past the end.
        {"two values", {200, 100}, 150, 200, 200, 200},
        // n=10: p50 at 5.5 -> 5.5; p90 at 9.9 -> 9 + 0.9; p95 at 10.45 -> last.
        {"one to ten", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5.5, 9.9, 10, 10},
        // n=100 (1..100): p50 at 50.5 -> 50.5; p90 at 90.9; p95 at 95.95; p99 at 99.99.
        {"one to a hundred", {}, 50.5, 90.9, 95.95, 99.99},
        {"equal values", {1000000000, 1000000000, 1000000000}, 1e9, 1e9, 1e9, 1e9},
    };
    for (int i = 1; i <= 100; ++i)
        cases[4].values.push_back(101 - i);
    static constexpr double ps[] = {0.5, 0.9, 0.95, 0.99};
    for (const auto& c : cases) {
        auto got = samplePercentiles(c.values, ps);
        EXPECT_NEAR(got[0], c.p50, 1e-9) << c.name;
        EXPECT_NEAR(got[1], c.p90, 1e-9) << c.name;
        EXPECT_NEAR(got[2], c.p95, 1e-9) << c.name;
        EXPECT_NEAR(got[3], c.p99, 1e-9) << c.name;
    }
    // Below position 1 the smallest value counts.
    static constexpr double low[] = {0.1};
    EXPECT_EQ(samplePercentiles({300, 100, 200}, low)[0], 100);
}

TEST(Rates, MovingAveragesAgainstHandComputedValues) {
    // Steps: marks to add, then time to let pass.
    struct Step {
        int marks;
        std::chrono::milliseconds wait;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double rate1, rate5, rate15;
    } cases[] = {
        {"fresh", {}, 0, 0, 0},
        {"no step due yet", {{60, 4999ms}}, 0, 0, 0},
        // 60 events in the first 5 s: 12 per second in every average.
        {"first step", {{60, 5s}}, 12, 12, 12},
        // Then a minute without events: 12*exp(-60/60), 12*exp(-60/300), 12*exp(-60/900).
        {"idle minute", {{60, 5s}, {0, 60s}}, 4.414553294057308, 9.824769036935782, 11.226083820379413},
        // 30 events in the second step (6/s): 12 + (1 - exp(-5/60/m)) * (6 - 12).
        {"second step", {{60, 5s}, {30, 5s}}, 11.52026648777594, 11.900828722929704, 11.96675908802938},
        // An empty first step sets the averages to 0; 50 events then move
        // them by alpha towards 10/s: 10 * (1 - exp(-5/60/m)).
        {"empty first step",
         {{0, 5s}, {50, 5s}},
         0.7995558537067671,
         0.16528546178382508,
         0.05540151995103271},
        // Read 62 s later without anything in between: 12 steps fell due, the
        // first with the events, 11 empty: 12 * exp(-5/60/m)^11.
        {"late reading", {{60, 62s}}, 4.798195852138171, 9.989887351339233, 11.288624516013774},
    };
    for (const auto& c : cases) {
        ManualTime clock;
        Timer t(clock);
        for (const auto& s : c.steps) {
            for (int i = 0; i < s.marks; ++i)
                t.Update(1ms);
            clock.advance(s.wait);
        }
        auto snap = t.Snapshot();
        EXPECT_NEAR(snap.rate1, c.rate1, 1e-9) << c.name;
        EXPECT_NEAR(snap.rate5, c.rate5, 1e-9) << c.name;
        EXPECT_NEAR(snap.rate15, c.rate15, 1e-9) << c.name;
    }
}

TEST(Sample, RecentValuesOutweighOldOnes) {
    ManualTime clock;
    Timer t(clock);
    // A reservoir of 1028 keeps everything up to its size.
    for (int i = 1; i <= 1028; ++i)
        t.Update(std::chrono::nanoseconds(i));
    auto full = t.Snapshot();
    EXPECT_NEAR(full.p50, 514.5, 1e-9);

    // Many old values, then as many recent ones as the reservoir holds, ten
    // minutes later: their weight is exp(0.015 * 600), about 8100 times
    // larger, so the reservoir is practically all recent values.
    for (int i = 0; i < 5000; ++i)
        t.Update(1ms);
    clock.advance(10min);
    for (int i = 0; i < 1028; ++i)
        t.Update(2ms);
    auto s = t.Snapshot();
    EXPECT_EQ(s.count, 1028 + 5000 + 1028);
    EXPECT_EQ(s.p50, 2e6);
    EXPECT_EQ(s.p99, 2e6);

    // Past the hourly move of the weights' landmark the weighting goes on
    // the same way and stays finite.
    clock.advance(2h);
    for (int i = 0; i < 1028; ++i)
        t.Update(3ms);
    auto later = t.Snapshot();
    EXPECT_EQ(later.p50, 3e6);
    EXPECT_EQ(later.p95, 3e6);
    clock.advance(30min);
    for (int i = 0; i < 1028; ++i)
        t.Update(4ms);
    EXPECT_EQ(t.Snapshot().p50, 4e6);
}

TEST(TunnelMetrics, TunnelsAndSession) {
    ManualTime clock;
    auto session = newTunnelMetrics(nullptr, clock);
    auto a = newTunnelMetrics(session, clock);
    auto b = newTunnelMetrics(session, clock);

    // A fresh tunnel's figures are all zero, members in their fixed order.
    auto zero = boost::json::value_from(a->Snapshot()).as_object();
    const std::vector<std::string> connKeys = {"count", "gauge", "rate1", "rate5", "rate15",
                                               "p50",   "p90",   "p95",   "p99"};
    const std::vector<std::string> httpKeys = {"count", "rate1", "rate5", "rate15",
                                               "p50",   "p90",   "p95",   "p99"};
    EXPECT_EQ(keysOf(zero), (std::vector<std::string>{"conns", "http"}));
    EXPECT_EQ(keysOf(zero.at("conns").as_object()), connKeys);
    EXPECT_EQ(keysOf(zero.at("http").as_object()), httpKeys);
    for (const char* member : {"conns", "http"})
        for (const auto& kv : zero.at(member).as_object())
            EXPECT_EQ(kv.value().to_number<double>(), 0) << kv.key();
    EXPECT_TRUE(zero.at("conns").at("count").is_int64());

    a->ConnStart();
    b->ConnStart();
    EXPECT_EQ(a->Snapshot().conns.gauge, 1);
    EXPECT_EQ(b->Snapshot().conns.gauge, 1);
    EXPECT_EQ(session->Snapshot().conns.gauge, 2);
    b->ConnEnd(1s);
    EXPECT_EQ(b->Snapshot().conns.gauge, 0);
    EXPECT_EQ(session->Snapshot().conns.gauge, 1);

    // Ten connections of one second each on tunnel a (it is a TCP tunnel:
    // no round trips), three round trips on b.
    for (int i = 0; i < 10; ++i) {
        a->ConnStart();
        a->ConnEnd(1s);
    }
    for (auto d : {10ms, 20ms, 30ms})
        b->HTTPEnd(d);
    clock.advance(5s);

    auto sa = a->Snapshot();
    EXPECT_EQ(sa.conns.count, 10);
    EXPECT_EQ(sa.conns.gauge, 1);
    EXPECT_EQ(sa.conns.p50, 1e9);
    EXPECT_EQ(sa.conns.rate1, 2.0);
    EXPECT_EQ(sa.http.count, 0);
    EXPECT_EQ(sa.http.p99, 0);
    EXPECT_EQ(sa.http.rate1, 0);

    auto sb = b->Snapshot();
    EXPECT_EQ(sb.http.count, 3);
    EXPECT_EQ(sb.http.p50, 20e6);
    EXPECT_NEAR(sb.http.rate5, 0.6, 1e-12);

    auto ss = session->Snapshot();
    EXPECT_EQ(ss.conns.count, 11);
    EXPECT_EQ(ss.conns.gauge, 1);
    EXPECT_EQ(ss.conns.p50, 1e9);
    EXPECT_NEAR(ss.conns.rate15, 11 / 5.0, 1e-12);
    EXPECT_EQ(ss.http.count, 3);
    EXPECT_EQ(ss.http.p50, 20e6);

    auto j = boost::json::value_from(ss).as_object();
    EXPECT_EQ(j.at("conns").at("count").as_int64(), 11);
    EXPECT_EQ(j.at("http").at("p50").as_double(), 20e6);
    EXPECT_FALSE(j.at("http").as_object().contains("gauge"));
}

TEST(TunnelMetrics, ConcurrentUpdates) {
    auto session = newTunnelMetrics(nullptr);
    auto tunnel = newTunnelMetrics(session);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                tunnel->ConnStart();
                tunnel->HTTPEnd(std::chrono::microseconds(i));
                tunnel->ConnEnd(std::chrono::microseconds(i));
                if (i % 500 == 0) (void)session->Snapshot();
            }
        });
    for (auto& t : ts)
        t.join();
    auto s = session->Snapshot();
    EXPECT_EQ(s.conns.gauge, 0);
    EXPECT_EQ(s.conns.count, 20000);
    EXPECT_EQ(s.http.count, 20000);
    EXPECT_EQ(tunnel->Snapshot().conns.count, 20000);
    EXPECT_LE(s.conns.p99, 4999e3);
}
