// Back-off between reconnection attempts: each sleep grows by a random factor
// of 1.25 to 1.75 until it reaches the maximum, so many agents that lost the
// same server do not all come back at the same moment.
#pragma once

#include <chrono>
#include <functional>

namespace tavro::reliable {

using Duration = std::chrono::nanoseconds;

// The spans the reconnecting session uses.
inline constexpr Duration reconnectMin = std::chrono::milliseconds(500);
inline constexpr Duration reconnectMax = std::chrono::seconds(30);

class Backoff {
public:
    // A uniform number from [-1, 1).
    using Jitter = std::function<double()>;

    // Draws from the process-wide generator.
    Backoff(Duration min, Duration max);
    // Draws from jitter (tests use it to pin the factor).
    Backoff(Duration min, Duration max, Jitter jitter);

    // Grows the span unless it has reached the maximum, and returns it: the
    // first call after construction or Reset already returns 1.25 to 1.75
    // times the minimum.
    Duration Next();
    // Starts again from the minimum.
    void Reset() { next_ = min_; }

    Duration min() const { return min_; }
    Duration max() const { return max_; }

private:
    Duration min_, max_, next_;
    Jitter jitter_;
};

} // namespace tavro::reliable
