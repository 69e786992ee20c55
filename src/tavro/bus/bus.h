// In-process publish/subscribe. Bitcast carries bare change signals that
// collapse while a subscriber is not receiving; Broadcast delivers every
// published value to every subscriber in order. Each object owns one
// dispatcher task that alone touches its set of subscribers.
#pragma once

#include "lib/base/async.h"

#include <memory>
#include <unordered_set>
#include <variant>

namespace tavro::bus {

// A Bitcast subscription: holds at most one pending signal. Closed by Unsub.
using BitSub = std::shared_ptr<Signal>;

class Bitcast {
public:
    // Starts the dispatcher on ex; it runs as long as the loop does.
    static std::shared_ptr<Bitcast> NewBitcast(const Executor& ex);

    // Signals every current subscriber; returns once the dispatcher has taken
    // the notice.
    Task<void> Notify();
    // A new subscription, registered before this returns.
    Task<BitSub> Sub();
    // Removes and closes the subscription.
    Task<void> Unsub(BitSub s);

private:
    struct SubReq {
        BitSub s;
    };
    struct UnsubReq {
        BitSub s;
    };
    struct NotifyReq {};
    using Req = std::variant<SubReq, UnsubReq, NotifyReq>;

    explicit Bitcast(const Executor& ex) : ex_(ex), requests_(ex, 0) {}
    static Task<void> dispatch(std::shared_ptr<Bitcast> self);

    Executor ex_;
    // One unbuffered queue for all three requests: the sender waits until the
    // dispatcher takes it.
    Chan<Req> requests_;
    std::unordered_set<BitSub> subs_;
};

// A Broadcast subscriber's queue, supplied by the subscriber.
template <class T> using Sub = std::shared_ptr<Chan<T>>;

template <class T> class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
public:
    static constexpr std::size_t inputCapacity = 64;

    static std::shared_ptr<Broadcast> NewBroadcast(const Executor& ex) {
        auto b = std::shared_ptr<Broadcast>(new Broadcast(ex));
        spawn(ex, dispatch(b), "broadcast dispatcher");
        return b;
    }

    // Pub without a wait, when none is needed: false when the caller must
    // co_await Pub(v) instead.
    bool tryPub(const T& v) {
        if (subscribers_ == 0) return true;
        Req r{Value{v}};
        return input_.try_send(error_code{}, std::move(r));
    }
    // Queues the value; waits only when inputCapacity values already wait.
    // With nobody subscribed, or subscribing, the value reaches no one and
    // is dropped here: publishing is on the hot path of every capture.
    Task<void> Pub(T v) {
        if (subscribers_ == 0) co_return;
        Req r{Value{std::move(v)}};
        if (input_.try_send(error_code{}, std::move(r))) co_return;
        auto [ec] = co_await input_.async_send(error_code{}, std::move(r), nothrow);
        (void)ec;
    }
    // Registers q: every value published after this returns reaches it.
    Task<void> Sub(tavro::bus::Sub<T> q) {
        subscribers_++;
        Req r{Register{std::move(q)}};
        auto [ec] = co_await input_.async_send(error_code{}, std::move(r), nothrow);
        (void)ec;
    }
    // Removes and closes q, and returns once the dispatcher has closed it.
    // Values still arriving meanwhile are drained, so the dispatcher never
    // waits on a subscriber that is leaving.
    Task<void> Unsub(tavro::bus::Sub<T> q) {
        // The request may have to wait for room behind published values
        // while the dispatcher waits on this very queue: send it from a task
        // of its own and drain meanwhile.
        auto ex = co_await asio::this_coro::executor;
        spawn(ex, sendUnregister(this->shared_from_this(), q), "broadcast unsubscribe");
        while (true) {
            auto [rec, v] = co_await q->async_receive(nothrow);
            if (rec) break;
        }
        if (subscribers_ > 0) subscribers_--;
    }

private:
    struct Value {
        T v;
    };
    struct Register {
        tavro::bus::Sub<T> q;
    };
    struct Unregister {
        tavro::bus::Sub<T> q;
    };
    using Req = std::variant<Value, Register, Unregister>;

    explicit Broadcast(const Executor& ex) : input_(ex, inputCapacity) {}

    static Task<void> sendUnregister(std::shared_ptr<Broadcast> self, tavro::bus::Sub<T> q) {
        Req r{Unregister{std::move(q)}};
        auto [ec] = co_await self->input_.async_send(error_code{}, std::move(r), nothrow);
        (void)ec;
    }

    static Task<void> dispatch(std::shared_ptr<Broadcast> self) {
        std::vector<tavro::bus::Sub<T>> subs;
        while (true) {
            auto [ec, req] = co_await self->input_.async_receive(nothrow);
            if (ec) co_return;
            if (auto* v = std::get_if<Value>(&req)) {
                for (std::size_t i = 0; i < subs.size(); i++) {
                    auto q = subs[i];
                    T copy = v->v;
                    auto [sec] = co_await q->async_send(error_code{}, std::move(copy), nothrow);
                    (void)sec;
                }
            } else if (auto* r = std::get_if<Register>(&req)) {
                subs.push_back(std::move(r->q));
            } else if (auto* u = std::get_if<Unregister>(&req)) {
                std::erase(subs, u->q);
                u->q->close();
            }
        }
    }

    // Published values and (un)registrations share one queue in arrival
    // order, so a value reaches exactly the queues registered before it.
    Chan<Req> input_;
    // Subscriptions asked for and not yet removed (touched on the loop only).
    std::size_t subscribers_ = 0;
};

} // namespace tavro::bus
