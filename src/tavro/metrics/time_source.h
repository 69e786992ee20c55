// Where the metrics read the time: the steady clock in the agent, a clock the
// test moves by hand in tests, so rates and decay can be checked without
// sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace tavro::metrics {

using Clock = std::chrono::steady_clock;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual Clock::time_point now() const = 0;
};

// The steady clock; lives for the whole process.
const TimeSource& systemTime();

// A clock that stands still until advanced. Safe to read from several threads.
class ManualTime final : public TimeSource {
public:
    Clock::time_point now() const override { return Clock::time_point(Clock::duration(ticks_.load())); }
    void advance(Clock::duration d) { ticks_.fetch_add(d.count()); }

private:
    std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1)).count()};
};

} // namespace tavro::metrics
