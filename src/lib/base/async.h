// Small coroutine helpers: queues, signals, sleeping, time limits, task
// spawning and a wait group.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"

#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace tavro {

// A queue of T values. Capacity 0 is an unbuffered hand-over: the sender waits
// until a receiver takes the value.
template <class T> using Chan = asio::experimental::channel<void(error_code, T)>;

// A queue of value-less signals (stop and change notices).
using Signal = asio::experimental::channel<void(error_code)>;

// Offers a value without waiting; false when the queue is full or closed.
template <class Ex, class Tr, class T, class V>
bool trySend(asio::experimental::basic_channel<Ex, Tr, void(error_code, T)>& ch, V&& v) {
    return ch.try_send(error_code{}, std::forward<V>(v));
}
inline bool trySend(Signal& ch) {
    return ch.try_send(error_code{});
}

// Receives one value; nullopt once the queue is closed or the wait cancelled.
// A value or signal already waiting is taken at once, without a trip through
// the loop: the hand-overs of a busy connection stay in one turn of the loop.
template <class Ex, class Tr, class T>
Task<std::optional<T>> recv(asio::experimental::basic_channel<Ex, Tr, void(error_code, T)>& ch) {
    std::optional<T> now;
    bool ready = ch.try_receive([&now](error_code e, T v) {
        if (!e) now.emplace(std::move(v));
    });
    if (ready) co_return now;
    auto [ec, v] = co_await ch.async_receive(nothrow);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
}

// Waits for one signal; false once the queue is closed or the wait cancelled.
inline Task<bool> recv(Signal& ch) {
    error_code got;
    if (ch.try_receive([&got](error_code e) { got = e; })) co_return !got;
    auto [ec] = co_await ch.async_receive(nothrow);
    co_return !ec;
}

// Sends, waiting for room; false when the queue is closed.
template <class Ex, class Tr, class T, class V>
Task<bool> send(asio::experimental::basic_channel<Ex, Tr, void(error_code, T)>& ch, V v) {
    auto [ec] = co_await ch.async_send(error_code{}, std::move(v), nothrow);
    co_return !ec;
}

// Sleeps on the loop for d; returns false when the sleep was cancelled.
template <class Rep, class Period> Task<bool> sleepFor(std::chrono::duration<Rep, Period> d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(nothrow);
    co_return !ec;
}

// A time limit: a duration from now, or a point in time on the steady clock.
template <class L>
concept TimeLimit = std::convertible_to<L, asio::steady_timer::duration> ||
    std::convertible_to<L, asio::steady_timer::time_point>;

// Runs op with a time limit: ErrTimeout when the limit passes first (op is
// then cancelled through its cancellation slot). Any asynchronous operation
// awaited with the nothrow token is a Task and fits here.
template <class T, TimeLimit L> Task<Result<T>> withTimeout(Task<T> op, L limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || t.async_wait(nothrow));
    if (r.index() == 1) co_return fail(ErrTimeout);
    co_return std::get<0>(std::move(r));
}
template <TimeLimit L> Task<Result<void>> withTimeout(Task<void> op, L limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || t.async_wait(nothrow));
    if (r.index() == 1) co_return fail(ErrTimeout);
    co_return Result<void>{};
}

// Completion handler for detached tasks: our tasks never throw, so an escaped
// exception is a bug and ends the program with its message.
struct DieOnException {
    const char* what;
    void operator()(std::exception_ptr e) const {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "fatal: task %s threw: %s\n", what, ex.what());
        } catch (...) {
            std::fprintf(stderr, "fatal: task %s threw\n", what);
        }
        std::abort();
    }
    template <class T> void operator()(std::exception_ptr e, const T&) const { (*this)(e); }
};

// Starts a task on ex that runs on its own; name appears in the message if it
// ever throws.
template <class T> void spawn(const Executor& ex, Task<T> task, const char* name = "detached") {
    asio::co_spawn(ex, std::move(task), DieOnException{name});
}

// Counts running tasks and lets one task wait until all are done. The loop is
// single-threaded, so the counter needs no atomics.
class WaitGroup {
public:
    explicit WaitGroup(const Executor& ex) : done_(ex, 1) {}
    void add(int n = 1) { n_ += n; }
    void done() {
        if (--n_ == 0) trySend(done_);
    }
    int pending() const { return n_; }
    Task<void> wait() {
        while (n_ > 0) {
            bool ok = co_await recv(done_);
            if (!ok) co_return;
        }
    }

private:
    int n_ = 0;
    Signal done_;
};

} // namespace tavro
