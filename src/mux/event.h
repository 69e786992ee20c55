// Event: the multiplexer's condition variable for one-threaded coroutines. It
// holds no state of its own; a woken task re-checks whatever it waits for.
// An idle Event costs one pointer (streams have several, and idle streams
// must stay small). A wait honours per-operation cancellation, so it can be
// raced against a timer with ||.
#pragma once

#include "lib/base/asio.h"

#include <utility>

namespace tavro::mux {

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

// A lock held across awaits by one task at a time (a stream's writer lock).
class AsyncMutex {
public:
    // False when the wait was cancelled; the lock is then not held.
    Task<bool> lock() {
        while (locked_) {
            auto [ec] = co_await ev_.wait();
            if (ec) co_return false;
        }
        locked_ = true;
        co_return true;
    }
    void unlock() {
        locked_ = false;
        if (ev_.waiting()) ev_.notifyAll();
    }

private:
    bool locked_ = false;
    Event ev_;
};

} // namespace tavro::mux
