/*
 * Feeds each duration to both a percentile sample and a rate meter, and reads both back into one
 * snapshot.
 */
#include "tavro/metrics/timer.h"

namespace tavro::metrics {

void Timer::Update(std::chrono::nanoseconds d) {
    sample_.Update(d.count());
    meter_.Mark(1);
}

TimerSnapshot Timer::Snapshot() {
    // samplePercentiles answers by position, so this order must match p[0] to p[3] below.
    static constexpr double ps[] = {0.5, 0.9, 0.95, 0.99};
    TimerSnapshot s;
    s.count = meter_.Count();
    auto r = meter_.rates();
    s.rate1 = r.rate1;
    s.rate5 = r.rate5;
    s.rate15 = r.rate15;
    auto p = samplePercentiles(sample_.Values(), ps);
    s.p50 = p[0];
    s.p90 = p[1];
    s.p95 = p[2];
    s.p99 = p[3];
    return s;
}

} // namespace tavro::metrics
