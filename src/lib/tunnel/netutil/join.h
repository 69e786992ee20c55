// Join: copies bytes both ways between two connections until each direction
// has ended.
#pragma once

#include "lib/base/conn.h"
#include "log/log.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace tavro::netutil {

struct JoinCounts {
    std::int64_t intoA = 0; // bytes copied from b into a
    std::int64_t intoB = 0; // bytes copied from a into b
};

// What happens to a destination once its source has ended.
enum class HalfClose {
    // A connection whose CloseWrite half closes TCP (HalfClosesTcp) only
    // loses its sending side, so the other direction can still finish; any
    // other connection is closed completely, whether the source ended or
    // failed.
    TcpOnly,
    // Every destination is half closed at the end of its source. A failed
    // copy, or a destination that cannot be half closed, closes both
    // connections: nobody is left to read the other direction's result.
    Always,
};

struct JoinOptions {
    HalfClose halfClose = HalfClose::TcpOnly;
    // When positive, both connections are closed once no byte moved either
    // way for this long: a client that holds a connection and sends nothing
    // must not hold a slot for ever.
    std::chrono::nanoseconds idle{};
    // Totals that many joins add to while they run.
    std::shared_ptr<JoinCounts> meter;
    // Reads start with firstBuffer, so that the many idle keep-alive
    // connections of a busy tunnel cost little (each holds two while it
    // waits, and a typical request or small answer fits in one), and double
    // while they come back full, up to maxBuffer, so that a bulk transfer
    // moves in large pieces: each piece costs a read, a write and, into a
    // multiplexed stream, a frame and a window update, whatever its size.
    std::size_t firstBuffer = 2 * 1024;
    std::size_t maxBuffer = 256 * 1024;
    // Logs "join connections" and "half join complete" (see below).
    bool log = true;
    // Closes both connections when both directions have ended.
    bool closeAtEnd = false;
};

// Copies b into a and a into b at the same time, ending each direction as
// opts.halfClose says. Returns when both directions have ended. With
// opts.log, a logger from Root() with "obj"="join", a new "id", then ctx
// (alternating keys and values) records the join and the end of each half.
Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b, log::Ctx ctx, JoinOptions opts = {});
Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b);

} // namespace tavro::netutil
