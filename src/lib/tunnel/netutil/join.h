// Join: copies bytes both ways between two connections until each direction
// has ended.
#pragma once

#include "lib/base/conn.h"
#include "log/log.h"

#include <cstdint>

namespace tavro::netutil {

struct JoinCounts {
    std::int64_t intoA = 0; // bytes copied from b into a
    std::int64_t intoB = 0; // bytes copied from a into b
};

// Copies b into a and a into b at the same time. When one source ends (end of
// stream or an error), its destination is shut down: a TCP connection (also
// behind a logged connection) only loses its sending side, so the other
// direction can still finish; any other connection is closed completely.
// Returns when both directions have ended. ctx (alternating keys and values)
// extends the logger of the join.
Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b, log::Ctx ctx);
Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b);

} // namespace tavro::netutil
