// Moving-average rates: exponentially weighted averages of events per second
// over 1, 5 and 15 minutes, brought up to date in 5-second steps.
#pragma once

#include "tavro/metrics/time_source.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tavro::metrics {

// The step between two updates of every average.
inline constexpr std::chrono::seconds tickInterval{5};

// One average. tick() folds the events counted since the previous tick into
// it: the first tick sets it to that interval's rate, later ones move it by
// alpha towards it.
class EWMA {
public:
    // The weight for an average over the given number of minutes.
    static double alphaFor(double minutes);

    explicit EWMA(double alpha) : alpha_(alpha) {}
    void update(std::int64_t n) { uncounted_ += n; }
    void tick();
    // k ticks without events, at once.
    void idleTicks(std::int64_t k);
    // Events per second.
    double rate() const { return rate_; }

private:
    double alpha_;
    std::int64_t uncounted_ = 0;
    double rate_ = 0;
    bool init_ = false;
};

struct Rates {
    double rate1 = 0, rate5 = 0, rate15 = 0;
};

// A count of events and their 1-, 5- and 15-minute rates. The averages step
// every 5 seconds of the time source; each meter catches up on the steps that
// fell due when it is next marked or read, which gives the same figures as a
// ticker running in the background without one. Safe for concurrent use.
class Meter {
public:
    explicit Meter(const TimeSource& time = systemTime());
    void Mark(std::int64_t n = 1);
    std::int64_t Count() const { return count_.load(std::memory_order_relaxed); }
    Rates rates();

private:
    void catchUp(); // with mu_ held

    const TimeSource& time_;
    std::atomic<std::int64_t> count_{0};
    std::mutex mu_;
    Clock::time_point lastTick_;
    EWMA m1_, m5_, m15_;
};

} // namespace tavro::metrics
