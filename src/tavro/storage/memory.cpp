#include "tavro/storage/memory.h"

#include <algorithm>
#include <mutex>

namespace tavro::storage {

memory::memory(const Executor& ex, std::int64_t maxSize)
    : maxSize_(maxSize), watchers_(bus::Broadcast<EntryPtr>::NewBroadcast(ex)), ex_(ex), shutdown_(ex, 1),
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

std::size_t memory::lowerBound(const std::string& id) const {
    // Responses replace requests stored a moment ago, tens of entries back
    // at most: probe back from the newest in growing steps, then halve the
    // last step. Only the tail of the store is touched.
    const std::size_t n = entries_.size();
    if (n == 0 || entries_.back().id < id) return n;
    std::size_t hi = n - 1; // entries_[hi].id >= id
    std::size_t lo = 0;     // everything before lo is < id
    for (std::size_t step = 1; step <= hi; step *= 2) {
        const std::size_t probe = hi - step;
        if (entries_[probe].id < id) {
            lo = probe + 1;
            break;
        }
        hi = probe;
    }
    auto it = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(lo),
                               entries_.begin() + static_cast<std::ptrdiff_t>(hi), id,
                               [](const Slot& s, const std::string& v) { return s.id < v; });
    return static_cast<std::size_t>(it - entries_.begin());
}

Task<Result<void>> memory::Put(std::string id, EntryPtr entry) {
    {
        std::unique_lock lock(mu_);
        // A replaced entry (a request getting its response) keeps its place:
        // it leaves the count now, and its slot is skipped by the eviction
        // below and then given the new entry.
        std::size_t pos = lowerBound(id);
        const bool replacing = pos < entries_.size() && entries_[pos].id == id;
        if (replacing) {
            size_ -= entries_[pos].size;
            entries_[pos].size = 0;
            entries_[pos].entry.reset();
        }
        const std::int64_t entrySize = entry->Size();
        const bool debugging = log_.Enabled(log::Lvl::Debug);
        if (debugging) log_.Debug("add entry", "entrysz", entrySize, "sz", size_);
        size_ += entrySize;
        // The new entry is not counted in the store yet, so it never evicts
        // itself: an entry larger than the budget is kept alone, and goes
        // first next time.
        for (std::size_t i = 0; size_ > maxSize_ && i < entries_.size();) {
            Slot& s = entries_[i];
            if ((replacing && i == pos) || s.entry->Pinned()) {
                i++;
                continue;
            }
            size_ -= s.size;
            evicted_.push_back(std::move(s));
            if (i == 0)
                entries_.pop_front();
            else
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < pos) pos--;
            if (debugging) log_.Debug("purge entry", "sz", size_);
        }
        // What was evicted is freed now, or a long run of it a batch per
        // turn of the loop.
        if (evicted_.size() > freeAtOnce) {
            for (auto& s : evicted_)
                graveyard_->slots.push_back(std::move(s));
            if (!graveyard_->reaping) {
                graveyard_->reaping = true;
                spawn(ex_, reap(graveyard_), "inspection store release");
            }
        }
        evicted_.clear();
        if (evicted_.capacity() > 4 * freeAtOnce) std::vector<Slot>().swap(evicted_);
        if (replacing) {
            entries_[pos].entry = entry;
            entries_[pos].size = entrySize;
        } else if (entries_.empty() || entries_.back().id < id) {
            entries_.push_back(Slot{std::move(id), entry, entrySize});
        } else {
            auto at = entries_.begin() + static_cast<std::ptrdiff_t>(lowerBound(id));
            entries_.insert(at, Slot{std::move(id), entry, entrySize});
        }
    }
    // Outside the lock: a slow watcher holds up this caller only.
    if (!watchers_->tryPub(entry)) co_await watchers_->Pub(std::move(entry));
    co_return Result<void>{};
}

Task<void> memory::reap(std::shared_ptr<Graveyard> g) {
    constexpr int batch = 256;
    auto ex = co_await asio::this_coro::executor;
    while (!g->slots.empty()) {
        for (int i = 0; i < batch && !g->slots.empty(); i++)
            g->slots.pop_front();
        co_await asio::post(ex, asio::use_awaitable);
    }
    g->reaping = false;
}

Result<EntryPtr> memory::Get(const std::string& id) {
    std::shared_lock lock(mu_);
    std::size_t pos = lowerBound(id);
    if (pos == entries_.size() || entries_[pos].id != id) return fail(EntryNotFound);
    return entries_[pos].entry;
}

Result<std::vector<EntryPtr>> memory::Fetch(const Filter& filter, int limit) {
    std::vector<EntryPtr> out;
    if (limit <= 0) return out;
    std::shared_lock lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < std::size_t(limit); ++it) {
        if (filter.Match(*it->entry)) out.push_back(it->entry);
    }
    return out;
}

Result<void> memory::Clear() {
    std::unique_lock lock(mu_);
    std::deque<Slot> kept;
    for (auto& s : entries_) {
        if (s.entry->Pinned())
            kept.push_back(std::move(s));
        else
            size_ -= s.size;
    }
    entries_.swap(kept);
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
