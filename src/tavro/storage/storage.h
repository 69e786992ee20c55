// The inspection store's interfaces: what is stored (Entry), how entries are
// chosen (Filter), the store itself (Storage), and the store that keeps
// nothing (Discard), used when inspection is off.
#pragma once

#include "lib/base/async.h"
#include "lib/base/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavro::storage {

inline constexpr ErrorKind EntryNotFound{"entry not found"};
inline constexpr ErrorKind ErrNotImplemented{"not implemented"};

// Anything stored. Entries are immutable once stored: a new version is a new
// object stored under the same id.
class Entry {
public:
    virtual ~Entry() = default;
    // A pinned entry is never evicted or cleared.
    virtual bool Pinned() const = 0;
    // Bytes counted against the store's budget.
    virtual std::int64_t Size() const = 0;
};
using EntryPtr = std::shared_ptr<const Entry>;

class Filter {
public:
    virtual ~Filter() = default;
    virtual bool Match(const Entry& e) const = 0;
};

// A watcher's queue: every stored entry is delivered to it, in order. A
// watcher keeps receiving until its Unwatch has returned.
using WatchQueue = std::shared_ptr<Chan<EntryPtr>>;

// What the tunnel session and the proxied connections need of a store.
class inspectStore {
public:
    virtual ~inspectStore() = default;
    virtual Result<EntryPtr> Get(const std::string& id) = 0;
    virtual Task<Result<void>> Put(std::string id, EntryPtr entry) = 0;
};

class Storage : public inspectStore {
public:
    virtual Result<void> Clear() = 0;
    // Matching entries, newest first, at most limit of them.
    virtual Result<std::vector<EntryPtr>> Fetch(const Filter& filter, int limit) = 0;
    virtual std::int64_t MaxSize() const = 0;
    virtual Task<void> Watch(WatchQueue q) = 0;
    virtual Task<void> Unwatch(WatchQueue q) = 0;
};
using StoragePtr = std::shared_ptr<Storage>;

// Keeps nothing: every Put succeeds, nothing is ever found.
class Discard final : public Storage {
public:
    Result<EntryPtr> Get(const std::string&) override { return fail(ErrNotImplemented); }
    Task<Result<void>> Put(std::string, EntryPtr) override { co_return Result<void>{}; }
    Result<void> Clear() override { return {}; }
    Result<std::vector<EntryPtr>> Fetch(const Filter&, int) override { return std::vector<EntryPtr>{}; }
    std::int64_t MaxSize() const override { return 0; }
    Task<void> Watch(WatchQueue) override { co_return; }
    Task<void> Unwatch(WatchQueue) override { co_return; }
};

} // namespace tavro::storage
