// Copying the bytes of a public connection and its stream both ways.
#pragma once

#include "lib/base/conn.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace tavro::tavrod {

struct JoinCounts {
    std::uint64_t intoA = 0, intoB = 0;
};
// Totals that many joins add to while they run.
using JoinMeter = std::shared_ptr<JoinCounts>;

// Copies a to b and b to a until both directions have ended. The end of one
// direction is passed on as a half close (the other direction goes on); a
// failure in either direction closes both connections, and so does a time of
// idle (no byte either way) when idle is positive: a client that holds a
// connection and sends nothing must not hold a tunnel's slot for ever. Both
// are closed on return.
Task<JoinCounts> Join(ConnPtr a, ConnPtr b, std::chrono::nanoseconds idle = {}, JoinMeter meter = nullptr);

} // namespace tavro::tavrod
