// The ids of captured requests waiting for their responses, in order. Its
// capacity bounds how far requests may run ahead of responses; closing it
// releases a waiting producer at once while the ids already queued can still
// be taken.
#pragma once

#include "lib/base/async.h"

#include <deque>
#include <optional>
#include <string>

namespace tavro {

class idQueue {
public:
    idQueue(const Executor& ex, std::size_t capacity) : cap_(capacity), space_(ex, 1), items_(ex, 1) {}

    // Queues id when there is room, or drops it when closed: false when the
    // caller must wait in push instead.
    bool tryPush(std::string& id) {
        if (closed_) return true;
        if (q_.size() >= cap_) return false;
        q_.push_back(std::move(id));
        trySend(items_);
        return true;
    }
    // The next id when one is queued, nullopt once closed and empty: false
    // when the caller must wait in pop instead.
    bool tryPop(std::optional<std::string>* out) {
        if (q_.empty() && !closed_) return false;
        if (q_.empty()) {
            out->reset();
            return true;
        }
        *out = std::move(q_.front());
        q_.pop_front();
        trySend(space_);
        return true;
    }

    // Waits for room; false once closed (the id is dropped).
    Task<bool> push(std::string id) {
        while (!tryPush(id)) {
            bool ok = co_await recv(space_);
            if (!ok) co_return false;
        }
        co_return !closed_;
    }

    // The next id, waiting for one; nullopt once closed and empty.
    Task<std::optional<std::string>> pop() {
        std::optional<std::string> id;
        while (!tryPop(&id)) {
            bool ok = co_await recv(items_);
            if (!ok) co_return std::nullopt;
        }
        co_return id;
    }

    void close() {
        closed_ = true;
        trySend(space_);
        trySend(items_);
    }

    std::size_t size() const { return q_.size(); }

private:
    std::size_t cap_;
    std::deque<std::string> q_;
    bool closed_ = false;
    Signal space_, items_;
};

} // namespace tavro
