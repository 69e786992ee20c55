// A timer: how many durations were recorded, how often (moving-average
// rates) and how long they took (percentiles of a decaying sample).
#pragma once

#include "tavro/metrics/rate.h"
#include "tavro/metrics/sample.h"

#include <chrono>
#include <cstdint>

namespace tavro::metrics {

struct TimerSnapshot {
    std::int64_t count = 0;
    double rate1 = 0, rate5 = 0, rate15 = 0;
    double p50 = 0, p90 = 0, p95 = 0, p99 = 0; // nanoseconds
};

// Safe for concurrent use.
class Timer {
public:
    explicit Timer(const TimeSource& time = systemTime()) : meter_(time), sample_(time) {}
    void Update(std::chrono::nanoseconds d);
    std::int64_t Count() const { return meter_.Count(); }
    TimerSnapshot Snapshot();

private:
    Meter meter_;
    ExpDecaySample sample_;
};

} // namespace tavro::metrics
