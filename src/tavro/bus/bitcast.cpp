/*
 * Fans notifications out to a changing set of subscribers. Notify, Sub and Unsub only send
 * requests. One dispatcher task takes these in turn and alone touches the set here, so no lock is
 * taken.
 */
#include "tavro/bus/bus.h"

namespace tavro::bus {

std::shared_ptr<Bitcast> Bitcast::NewBitcast(const Executor& ex) {
    auto b = std::shared_ptr<Bitcast>(new Bitcast(ex));
    // The task holds its own reference, so the object lives at least until dispatch returns.
    spawn(ex, dispatch(b), "bitcast dispatcher");
    return b;
}

Task<void> Bitcast::Notify() {
    Req r{NotifyReq{}};
    auto [ec] = co_await requests_.async_send(error_code{}, std::move(r), nothrow);
    (void)ec;
}

Task<BitSub> Bitcast::Sub() {
    // Room for one signal: three notifications before a read leave one.
    auto s = std::make_shared<Signal>(ex_, 1);
    Req r{SubReq{s}};
    auto [ec] = co_await requests_.async_send(error_code{}, std::move(r), nothrow);
    (void)ec;
    co_return s;
}

Task<void> Bitcast::Unsub(BitSub s) {
    Req r{UnsubReq{std::move(s)}};
    auto [ec] = co_await requests_.async_send(error_code{}, std::move(r), nothrow);
    (void)ec;
}

Task<void> Bitcast::dispatch(std::shared_ptr<Bitcast> self) {
    while (true) {
        auto [ec, req] = co_await self->requests_.async_receive(nothrow);
        if (ec) co_return;
        if (auto* sub = std::get_if<SubReq>(&req)) {
            self->subs_.insert(sub->s);
        } else if (auto* un = std::get_if<UnsubReq>(&req)) {
            self->subs_.erase(un->s);
            // The request still owns the signal after the erase, and later notifications no longer
            // find it in the set.
            un->s->close();
        } else {
            // A subscriber that already holds a signal keeps just that one.
            for (const auto& s : self->subs_)
                trySend(*s);
        }
    }
}

} // namespace tavro::bus
