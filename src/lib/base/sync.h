// The wake-up and locking tools of the loop. Everything runs on one thread,
// so none of them needs an atomic; what they give is ordering between tasks
// that wait across co_await. Which to use when:
//
// - Signal (async.h): a notice that must not be lost when nobody is waiting
//   yet, such as a stop request or "something changed". A capacity-1 Signal
//   filled with trySend collapses repeated notices into one.
// - Event: a condition variable. It stores nothing; a task waits for a state
//   change and re-checks the state when woken. Costs two pointers when idle,
//   so it suits members of many small objects (streams).
// - AsyncMutex with AsyncLock: one task at a time through a section that
//   awaits (a writer that must not interleave its records), first come first
//   served.
// - AsyncRWLock with SharedAsyncLock or AsyncLock: many readers or one
//   writer across awaits; a waiting writer holds back new readers.
// - Shutdown: a gate that refuses new operations once shut and lets the shut
//   wait for the ones in progress.
// - WaitGroup (async.h): wait until a number of tasks has finished.
//
// State changed between awaits needs none of these: the loop runs one task
// at a time, so a change that does not await is already atomic.
#pragma once

#include "lib/base/async.h"

#include <utility>

namespace tavro {

// Wakes waiting tasks. A wait honours per-operation cancellation, so it can
// be raced against a timer with ||.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { completeAll(asio::error::operation_aborted, false); }

    // Completes with no error when notified; with operation_aborted when
    // cancelled or when the Event is destroyed first.
    template <class Token> auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>([this](auto h) { this->start(std::move(h)); },
                                                             token);
    }
    auto wait() { return async_wait(nothrow); }

    // Wakes every task waiting now. Their completions are posted, never run
    // inside this call, so the notifier finishes its own change first.
    void notifyAll() { completeAll({}, false); }
    // Wakes every task waiting now and runs each at once, inside this call,
    // when this thread runs their executor (else they are posted). Only for a
    // notifier that is done with its own change and touches nothing the woken
    // tasks may free or change.
    void notifyAllNow() { completeAll({}, true); }
    // Wakes the longest-waiting task only (posted). For a resource freed one
    // unit at a time: waking every waiter for one unit would have all but
    // one of them wake for nothing and wait again.
    void notifyOne() {
        if (Waiter* w = head_) {
            unlink(w);
            w->finish(w, {}, false);
        }
    }
    bool waiting() const { return head_ != nullptr; }

private:
    struct Waiter {
        Waiter* next = nullptr;
        Waiter* prev = nullptr;
        void (*finish)(Waiter*, error_code, bool now) = nullptr;
    };

    template <class Handler> struct Op : Waiter {
        explicit Op(Handler h) : handler(std::move(h)) {}
        Handler handler;

        static void finishOp(Waiter* w, error_code ec, bool now) {
            auto* op = static_cast<Op*>(w);
            Handler h = std::move(op->handler);
            delete op;
            auto ex = asio::get_associated_executor(h);
            auto run = [h = std::move(h), ec]() mutable {
                // Cleared here, outside any cancellation callback, so a later
                // cancellation of the same operation finds nothing.
                auto slot = asio::get_associated_cancellation_slot(h);
                if (slot.is_connected()) slot.clear();
                std::move(h)(ec);
            };
            if (now)
                asio::dispatch(ex, std::move(run));
            else
                asio::post(ex, std::move(run));
        }
    };

    template <class Handler> void start(Handler h) {
        auto* op = new Op<Handler>(std::move(h));
        op->finish = &Op<Handler>::finishOp;
        link(op);
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
            Waiter* key = op;
            slot.assign([this, key](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none || !contains(key)) return;
                unlink(key);
                key->finish(key, asio::error::operation_aborted, false);
            });
        }
    }

    void link(Waiter* w) {
        w->next = nullptr;
        w->prev = tail_;
        if (tail_)
            tail_->next = w;
        else
            head_ = w;
        tail_ = w;
    }
    void unlink(Waiter* w) {
        if (w->prev)
            w->prev->next = w->next;
        else
            head_ = w->next;
        if (w->next)
            w->next->prev = w->prev;
        else
            tail_ = w->prev;
    }
    bool contains(const Waiter* w) const {
        for (const Waiter* p = head_; p; p = p->next)
            if (p == w) return true;
        return false;
    }
    void completeAll(error_code ec, bool now) {
        Waiter* w = head_;
        head_ = tail_ = nullptr;
        while (w) {
            Waiter* next = w->next;
            w->finish(w, ec, now);
            w = next;
        }
    }

    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// A lock held across awaits by one task at a time. Waiters get it in the
// order they asked: unlock hands it to the longest-waiting task directly, so
// writes queued behind each other reach the connection below in that order
// and a task arriving later cannot slip in between.
class AsyncMutex {
public:
    // Takes the lock, waiting behind earlier callers. False when the wait was
    // cancelled; the lock is then not held.
    Task<bool> lock() {
        if (tryLock()) co_return true;
        auto [ec] = co_await ev_.wait();
        // A completed wait is a hand-over: unlock left the lock held for us.
        co_return !ec;
    }
    // Takes the lock when it is free, without waiting.
    bool tryLock() {
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    void unlock() {
        if (ev_.waiting())
            ev_.notifyOne();
        else
            locked_ = false;
    }
    bool locked() const { return locked_; }

private:
    bool locked_ = false;
    Event ev_;
};

// A reader-writer lock for tasks, held across awaits. A waiting writer holds
// back new readers, so a writer is never starved.
class AsyncRWLock {
public:
    Task<void> lockShared() {
        while (writer_ || writersWaiting_ > 0) {
            auto [ec] = co_await ev_.wait();
            (void)ec;
        }
        ++readers_;
    }
    void unlockShared() {
        if (--readers_ == 0) ev_.notifyAll();
    }
    Task<void> lock() {
        ++writersWaiting_;
        while (writer_ || readers_ > 0) {
            auto [ec] = co_await ev_.wait();
            (void)ec;
        }
        --writersWaiting_;
        writer_ = true;
    }
    void unlock() {
        writer_ = false;
        ev_.notifyAll();
    }

private:
    int readers_ = 0;
    int writersWaiting_ = 0;
    bool writer_ = false;
    Event ev_;
};

// Releases a lock taken before it (an AsyncMutex, or the write side of an
// AsyncRWLock) on every way out of the scope:
//     co_await mu.lock();
//     AsyncLock guard(mu);
template <class M> class AsyncLock {
public:
    explicit AsyncLock(M& m) : m_(&m) {}
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    ~AsyncLock() { m_->unlock(); }

private:
    M* m_;
};

// Releases the read side of an AsyncRWLock taken before it.
class SharedAsyncLock {
public:
    explicit SharedAsyncLock(AsyncRWLock& m) : m_(&m) {}
    SharedAsyncLock(const SharedAsyncLock&) = delete;
    SharedAsyncLock& operator=(const SharedAsyncLock&) = delete;
    ~SharedAsyncLock() { m_->unlockShared(); }

private:
    AsyncRWLock* m_;
};

// An operation gate. Operations run between StartOp and FinishOp until the
// gate is shut; shutting waits for the operations in progress, so whatever
// they use can be released safely afterwards.
class Shutdown {
public:
    explicit Shutdown(const Executor& ex) : c_(ex, 1) {}
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // False once the gate is shut; otherwise counts one more operation.
    bool StartOp() {
        if (shut_) return false;
        ++count_;
        return true;
    }
    // Counts one operation less.
    void FinishOp() {
        if (--count_ == 0) done_.notifyAll();
    }
    // Runs f between StartOp and FinishOp; false when the gate was shut and f
    // did not run.
    template <class F> bool Do(F&& f) {
        if (!StartOp()) return false;
        std::forward<F>(f)();
        FinishOp();
        return true;
    }
    // Shuts the gate, waits until no operation is in progress and closes C.
    // False when the gate was shut already.
    Task<bool> Shut() {
        if (shut_) co_return false;
        shut_ = true;
        while (count_ > 0) {
            auto [ec] = co_await done_.wait();
            (void)ec;
        }
        c_.close();
        co_return true;
    }

    bool IsShut() const { return shut_; }
    int Count() const { return count_; }
    // Closed once the gate is shut and idle: recv(C()) returns false then.
    Signal& C() { return c_; }

private:
    int count_ = 0;
    bool shut_ = false;
    Event done_;
    Signal c_;
};

} // namespace tavro
