/*
 * Turns event counts into decaying per-second rates without a background thread. Marking or
 * reading a meter first replays the steps that have fallen due, under the meter's lock. New events
 * are added only afterwards, or they would land in a step already over.
 */
#include "tavro/metrics/rate.h"

#include <cmath>

namespace tavro::metrics {

namespace {

constexpr double intervalSeconds = std::chrono::duration<double>(tickInterval).count();

struct SystemTime final : TimeSource {
    Clock::time_point now() const override { return Clock::now(); }
};

} // namespace

const TimeSource& systemTime() {
    static const SystemTime t;
    return t;
}

double EWMA::alphaFor(double minutes) {
    // For one minute this is 1 - exp(-5/60), about 0.08.
    return 1 - std::exp(-intervalSeconds / 60.0 / minutes);
}

void EWMA::tick() {
    double instant = static_cast<double>(uncounted_) / intervalSeconds;
    uncounted_ = 0;
    if (init_) {
        rate_ += alpha_ * (instant - rate_);
    } else {
        rate_ = instant;
        init_ = true;
    }
}

void EWMA::idleTicks(std::int64_t k) {
    if (k <= 0) return;
    tick();
    // An empty tick has instant 0, so it just multiplies the rate by 1 - alpha.
    if (k > 1) rate_ *= std::pow(1 - alpha_, static_cast<double>(k - 1));
}

Meter::Meter(const TimeSource& time)
    : time_(time), lastTick_(time.now()), m1_(EWMA::alphaFor(1)), m5_(EWMA::alphaFor(5)),
      m15_(EWMA::alphaFor(15)) {}

void Meter::catchUp() {
    auto now = time_.now();
    if (now <= lastTick_) return;
    std::int64_t steps = (now - lastTick_) / tickInterval;
    if (steps == 0) return;
    // Events counted so far all belong to the first step that fell due; the
    // steps after it saw none.
    m1_.idleTicks(steps);
    m5_.idleTicks(steps);
    m15_.idleTicks(steps);
    // Moves by whole steps, not to now, so the remainder still counts: after 62 s, 12 steps
    // advance it 60 s.
    lastTick_ += steps * std::chrono::duration_cast<Clock::duration>(tickInterval);
}

void Meter::Mark(std::int64_t n) {
    std::lock_guard lock(mu_);
    catchUp();
    m1_.update(n);
    m5_.update(n);
    m15_.update(n);
    count_.fetch_add(n, std::memory_order_relaxed);
}

Rates Meter::rates() {
    std::lock_guard lock(mu_);
    catchUp();
    return {m1_.rate(), m5_.rate(), m15_.rate()};
}

} // namespace tavro::metrics
