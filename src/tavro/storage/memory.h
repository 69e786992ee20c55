// The in-memory inspection store: entries ordered by id (creation order),
// bounded by a byte budget with the oldest evicted first, and every stored
// entry published to the watchers.
#pragma once

#include "lib/base/component.h"
#include "log/logger.h"
#include "tavro/bus/bus.h"
#include "tavro/storage/storage.h"

#include <deque>
#include <shared_mutex>

namespace tavro::storage {

class memory final : public Storage, public Component {
public:
    memory(const Executor& ex, std::int64_t maxSize);

    // Component: runs until stopped; the store works whether or not it runs.
    std::string Name() const override { return "memory storage"; }
    Task<Result<void>> Run() override;
    void Stop() override;

    // Stores entry under id, replacing what was there, evicts the oldest
    // unpinned entries beyond the budget, then hands the entry to the
    // watchers (waiting while they are behind). Runs on the store's loop.
    Task<Result<void>> Put(std::string id, EntryPtr entry) override;
    // Get, Fetch, Clear and the sizes may also be called from other threads.
    Result<EntryPtr> Get(const std::string& id) override;
    Result<std::vector<EntryPtr>> Fetch(const Filter& filter, int limit) override;
    Result<void> Clear() override;
    std::int64_t MaxSize() const override { return maxSize_; }
    Task<void> Watch(WatchQueue q) override;
    Task<void> Unwatch(WatchQueue q) override;

    // The bytes stored now, and how many entries.
    std::int64_t size() const;
    std::size_t count() const;

private:
    // One stored entry with its size, taken once when it is stored (entries
    // never change), so eviction never has to look into old entries.
    struct Slot {
        std::string id;
        EntryPtr entry;
        std::int64_t size = 0;
    };
    // Where id is stored, or where it would go to keep the order.
    std::size_t lowerBound(const std::string& id) const;
    // Evicted entries whose memory is given back a batch per turn of the
    // loop, so that a large entry pushing out thousands of small ones does
    // not hold up every connection of the agent while they are freed.
    struct Graveyard {
        std::deque<Slot> slots;
        bool reaping = false;
    };
    static Task<void> reap(std::shared_ptr<Graveyard> g);
    // Evictions of at most this many entries are freed at once.
    static constexpr std::size_t freeAtOnce = 32;

    const std::int64_t maxSize_;
    mutable std::shared_mutex mu_;
    // Ascending byte order of the ids, which is creation order: new entries
    // are appended, the oldest leave from the front, and a response finds its
    // request near the end.
    std::deque<Slot> entries_;
    std::int64_t size_ = 0;
    std::shared_ptr<bus::Broadcast<EntryPtr>> watchers_;
    Executor ex_;
    std::vector<Slot> evicted_; // scratch of Put
    std::shared_ptr<Graveyard> graveyard_ = std::make_shared<Graveyard>();
    Signal shutdown_;
    bool stopped_ = false;
    log::Logger log_;
};

// An empty store with the given byte budget (never fails).
Result<std::shared_ptr<memory>> NewMemory(const Executor& ex, std::int64_t maxSize);

} // namespace tavro::storage
