// Memory the program has freed, given back to the system. The allocator keeps
// what is freed for reuse, so after a burst (a thousand connections ending, a
// lost tunnel connection's streams) the process would stay at its peak size
// for ever.
#pragma once

#include "lib/base/async.h"

namespace tavro {

// Now, from the thread that did the allocating. Takes a few milliseconds on
// a large heap: not for every event.
void giveMemoryBack();

// Once, a second after the first call of a burst; calls meanwhile join it,
// so that a burst costs one release, after it has ended.
Task<void> giveMemoryBackLater();
void giveMemoryBackSoon(const Executor& ex);

} // namespace tavro
