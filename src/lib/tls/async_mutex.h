// A mutex for coroutines on one loop: waiters get the lock in the order they
// asked for it, so writes queued behind each other reach the connection below
// in that order.
#pragma once

#include "lib/base/async.h"

#include <deque>
#include <memory>

namespace tavro::tls {

class AsyncMutex {
public:
    // Takes the lock, waiting behind earlier callers. False when the wait was
    // cancelled; the lock is then not held.
    Task<bool> lock() {
        if (!locked_) {
            locked_ = true;
            co_return true;
        }
        auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        waiters_.push_back(w);
        bool ok = co_await recv(w->wake);
        if (ok) co_return true;
        if (w->granted) {
            // Handed over just as the wait was cancelled: pass it on.
            unlock();
        } else {
            std::erase(waiters_, w);
        }
        co_return false;
    }

    // Takes the lock when it is free, without waiting.
    bool tryLock() {
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    void unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->granted = true;
        trySend(w->wake);
    }

    bool locked() const { return locked_; }

private:
    struct Waiter {
        explicit Waiter(const Executor& ex) : wake(ex, 1) {}
        Signal wake;
        bool granted = false;
    };
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds an AsyncMutex until it goes out of scope.
class AsyncLock {
public:
    explicit AsyncLock(AsyncMutex& m) : m_(&m) {}
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    ~AsyncLock() {
        if (m_) m_->unlock();
    }

private:
    AsyncMutex* m_;
};

} // namespace tavro::tls
