/*
 * Keeps the last span returned in next_, so each Next multiplies the previous result until max_ is
 * reached.
 */
#include "lib/reliable/backoff.h"

#include "lib/id/id.h"

namespace tavro::reliable {

Backoff::Backoff(Duration min, Duration max)
    : Backoff(min, max, [] { return 2.0 * id::sharedRand().Float64() - 1.0; }) {}

Backoff::Backoff(Duration min, Duration max, Jitter jitter)
    : min_(min), max_(max), next_(min), jitter_(std::move(jitter)) {}

Duration Backoff::Next() {
    if (next_ < max_) {
        // Jitter -1 gives 1.25, 0 gives 1.5, and just under 1 nearly 1.75.
        double factor = 1.5 + 0.25 * jitter_();
        // Truncated to whole nanoseconds.
        auto grown = Duration(static_cast<Duration::rep>(static_cast<double>(next_.count()) * factor));
        next_ = grown < max_ ? grown : max_;
    }
    return next_;
}

} // namespace tavro::reliable
