#include "tavro/storage/memory.h"

#include <mutex>

namespace tavro::storage {

memory::memory(const Executor& ex, std::int64_t maxSize)
    : maxSize_(maxSize), watchers_(bus::Broadcast<EntryPtr>::NewBroadcast(ex)), shutdown_(ex, 1),
      log_(log::New("obj", "storage")) {}

Result<std::shared_ptr<memory>> NewMemory(const Executor& ex, std::int64_t maxSize) {
    return std::make_shared<memory>(ex, maxSize);
}

Task<Result<void>> memory::Run() {
    while (!stopped_) {
        bool ok = co_await recv(shutdown_);
        if (!ok) break;
    }
    co_return Result<void>{};
}

void memory::Stop() {
    stopped_ = true;
    trySend(shutdown_);
}

Task<Result<void>> memory::Put(std::string id, EntryPtr entry) {
    {
        std::unique_lock lock(mu_);
        // A replaced entry (a request getting its response) keeps its place
        // in the map: it leaves the count now, and its slot is skipped by the
        // eviction below and then given the new entry.
        auto slot = entries_.find(id);
        if (slot != entries_.end()) {
            size_ -= slot->second->Size();
            slot->second.reset();
        }
        const std::int64_t entrySize = entry->Size();
        log_.Debug("add entry", "entrysz", entrySize, "sz", size_);
        size_ += entrySize;
        // The new entry is not counted in the map yet, so it never evicts
        // itself: an entry larger than the budget is kept alone, and goes
        // first next time.
        for (auto it = entries_.begin(); size_ > maxSize_ && it != entries_.end();) {
            if (it == slot || it->second->Pinned()) {
                ++it;
                continue;
            }
            size_ -= it->second->Size();
            it = entries_.erase(it);
            log_.Debug("purge entry", "sz", size_);
        }
        if (slot != entries_.end())
            slot->second = entry;
        else
            entries_.emplace(std::move(id), entry);
    }
    // Outside the lock: a slow watcher holds up this caller only.
    co_await watchers_->Pub(std::move(entry));
    co_return Result<void>{};
}

Result<EntryPtr> memory::Get(const std::string& id) {
    std::shared_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return fail(EntryNotFound);
    return it->second;
}

Result<std::vector<EntryPtr>> memory::Fetch(const Filter& filter, int limit) {
    std::vector<EntryPtr> out;
    if (limit <= 0) return out;
    std::shared_lock lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < std::size_t(limit); ++it) {
        if (filter.Match(*it->second)) out.push_back(it->second);
    }
    return out;
}

Result<void> memory::Clear() {
    std::unique_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second->Pinned()) {
            ++it;
            continue;
        }
        size_ -= it->second->Size();
        it = entries_.erase(it);
    }
    return {};
}

Task<void> memory::Watch(WatchQueue q) {
    co_await watchers_->Sub(std::move(q));
}

Task<void> memory::Unwatch(WatchQueue q) {
    co_await watchers_->Unsub(std::move(q));
}

std::int64_t memory::size() const {
    std::shared_lock lock(mu_);
    return size_;
}

std::size_t memory::count() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

} // namespace tavro::storage
