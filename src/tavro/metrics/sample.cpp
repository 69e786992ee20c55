#include "tavro/metrics/sample.h"

#include "lib/id/id.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace tavro::metrics {

namespace {

// Weights grow as exp(alpha * seconds since the landmark); moving the
// landmark every hour keeps them far from overflowing.
constexpr auto rescaleThreshold = std::chrono::hours(1);

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

ExpDecaySample::ExpDecaySample(const TimeSource& time, std::size_t reservoirSize, double alpha)
    : time_(time), size_(reservoirSize), alpha_(alpha), t0_(time.now()), t1_(t0_ + rescaleThreshold) {
    heap_.reserve(size_);
}

void ExpDecaySample::Update(std::int64_t v) {
    // A uniform number from (0, 1], so the division below is always finite.
    double u = 1.0 - id::sharedRand().Float64();
    std::lock_guard lock(mu_);
    auto t = time_.now();
    if (t > t1_) {
        double scale = std::exp(-alpha_ * secondsBetween(t0_, t));
        for (auto& item : heap_)
            item.priority *= scale; // a uniform scale keeps the heap order
        t0_ = t;
        t1_ = t + rescaleThreshold;
    }
    Item item{std::exp(alpha_ * secondsBetween(t0_, t)) / u, v};
    if (heap_.size() < size_) {
        heap_.push_back(item);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else if (size_ > 0 && item.priority > heap_.front().priority) {
        // The value with the lowest priority leaves; a newcomer with a lower
        // priority than all kept values is not taken.
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        heap_.back() = item;
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
}

std::vector<std::int64_t> ExpDecaySample::Values() const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> out;
    out.reserve(heap_.size());
    for (const auto& item : heap_)
        out.push_back(item.v);
    return out;
}

std::vector<double> samplePercentiles(std::vector<std::int64_t> values, std::span<const double> ps) {
    std::vector<double> out(ps.size(), 0.0);
    if (values.empty()) return out;
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    for (std::size_t i = 0; i < ps.size(); ++i) {
        double pos = ps[i] * (n + 1);
        if (pos < 1.0) {
            out[i] = static_cast<double>(values.front());
        } else if (pos >= n) {
            out[i] = static_cast<double>(values.back());
        } else {
            auto k = static_cast<std::size_t>(pos);
            double lower = static_cast<double>(values[k - 1]);
            double upper = static_cast<double>(values[k]);
            out[i] = lower + (pos - std::floor(pos)) * (upper - lower);
        }
    }
    return out;
}

} // namespace tavro::metrics
