#include "lib/base/free_memory.h"

#include <atomic>
#include <chrono>
#ifdef __GLIBC__
#include <malloc.h>
#endif

// Present when the program runs on tcmalloc, which keeps freed memory for
// itself and ignores malloc_trim.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" void MallocExtension_MarkThreadIdle() __attribute__((weak));

namespace tavro {

namespace {

std::atomic<bool> pending{false};

} // namespace

void giveMemoryBack() {
    if (MallocExtension_ReleaseFreeMemory) {
        // The calling thread's cache (megabytes after a burst) goes back to
        // the shared lists first, so that the spans it empties can go too.
        if (MallocExtension_MarkThreadIdle) MallocExtension_MarkThreadIdle();
        MallocExtension_ReleaseFreeMemory();
        return;
    }
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

Task<void> giveMemoryBackLater() {
    if (pending.exchange(true)) co_return;
    co_await sleepFor(std::chrono::seconds(1));
    pending = false;
    giveMemoryBack();
}

void giveMemoryBackSoon(const Executor& ex) {
    if (pending.load(std::memory_order_relaxed)) return;
    spawn(ex, giveMemoryBackLater(), "memory release");
}

} // namespace tavro
