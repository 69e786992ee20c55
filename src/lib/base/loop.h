// Runs a loop while counting its turns (handlers run), so that connections can
// do their reads and writes at once, inside the running handler, instead of
// through a trip around the loop, and still share the loop fairly.
//
// Only a loop run through run()/runOne() below counts turns; on any other
// loop connections go through the loop for every read and write, as before.
#pragma once

#include "lib/base/asio.h"

#include <cstddef>
#include <cstdint>

namespace tavro::loop {

struct Turns {
    bool counting = false; // this thread's loop runs through runOne below
    std::uint64_t n = 0;   // handlers run so far
    std::uint64_t spentIn = 0;
    int spent = 0; // reads and writes done at once in turn spentIn
};
inline thread_local Turns turns;

// How many reads and writes one turn of the loop may do at once. Past that,
// the next one goes through the loop, so that one busy connection cannot keep
// the others waiting.
inline constexpr int inlineBudget = 1;

// Whether the caller may do one more read or write at once in this turn.
inline bool spendInline() {
    if (!turns.counting) return false;
    if (turns.spentIn != turns.n) {
        turns.spentIn = turns.n;
        turns.spent = 0;
    }
    return ++turns.spent <= inlineBudget;
}

// io.run_one(), counted.
inline std::size_t runOne(asio::io_context& io) {
    struct Counting {
        bool was = turns.counting;
        Counting() { turns.counting = true; }
        ~Counting() {
            turns.n++;
            turns.counting = was;
        }
    } counting;
    return io.run_one();
}

// io.run(), counted: returns when io runs out of work or is stopped.
inline std::size_t run(asio::io_context& io) {
    std::size_t total = 0;
    while (std::size_t k = runOne(io))
        total += k;
    return total;
}

} // namespace tavro::loop
