// Duration percentiles over an exponentially decaying sample: a reservoir of
// a fixed number of values in which recent values are more likely to stay
// (forward decay), so percentiles follow the last minutes rather than the
// whole life of the process.
#pragma once

#include "tavro/metrics/time_source.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tavro::metrics {

inline constexpr std::size_t defaultReservoirSize = 1028;
inline constexpr double defaultDecayAlpha = 0.015;

class ExpDecaySample {
public:
    explicit ExpDecaySample(const TimeSource& time = systemTime(),
                            std::size_t reservoirSize = defaultReservoirSize,
                            double alpha = defaultDecayAlpha);
    void Update(std::int64_t v);
    // The values now in the reservoir, in no particular order.
    std::vector<std::int64_t> Values() const;

private:
    struct Item {
        double priority;
        std::int64_t v;
        bool operator>(const Item& o) const { return priority > o.priority; }
    };

    const TimeSource& time_;
    std::size_t size_;
    double alpha_;
    mutable std::mutex mu_;
    Clock::time_point t0_, t1_; // landmark of the weights, and when to move it
    std::vector<Item> heap_;    // min-heap on priority
};

// Percentile p of the values: at position p*(n+1) of the sorted values, the
// smallest value below position 1, the largest from position n on, the linear
// interpolation between the two neighbours otherwise; 0 without values.
std::vector<double> samplePercentiles(std::vector<std::int64_t> values, std::span<const double> ps);

} // namespace tavro::metrics
