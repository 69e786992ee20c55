#include "tavrod/join.h"

#include "lib/base/async.h"

#include <memory>

namespace tavro::tavrod {

namespace {

// Reads start small, so that the many connections that carry a request and
// a response stay small, and grow while they come back full: a bulk transfer
// then moves in large frames, records and system calls (a stream's window is
// 256 KiB).
constexpr std::size_t firstBuffer = 16 * 1024;
constexpr std::size_t largestBuffer = 256 * 1024;

Task<std::uint64_t> copyHalf(ConnPtr from, ConnPtr to, std::shared_ptr<Clock::time_point> lastMoved,
                             JoinMeter meter, bool intoA) {
    std::size_t size = firstBuffer;
    std::unique_ptr<char[]> buf(new char[size]);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await from->Read(asio::buffer(buf.get(), size));
        if (!n) {
            if (n.error().is(ErrEOF)) {
                auto r = co_await to->CloseWrite();
                if (r) co_return total;
            }
            break;
        }
        *lastMoved = Clock::now();
        auto w = co_await to->Write(asio::buffer(buf.get(), *n));
        if (!w) break;
        *lastMoved = Clock::now();
        total += *n;
        if (meter) (intoA ? meter->intoA : meter->intoB) += *n;
        if (*n == size && size < largestBuffer) {
            size *= 2;
            buf.reset(new char[size]);
        }
    }
    // A broken direction ends both: nobody is left to read the other one's
    // result.
    (void)from->Close();
    (void)to->Close();
    co_return total;
}

// Closes both connections once nothing moved for idle; ends early on done.
Task<void> watchIdle(ConnPtr a, ConnPtr b, std::shared_ptr<Clock::time_point> lastMoved,
                     std::chrono::nanoseconds idle, std::shared_ptr<Signal> done) {
    for (;;) {
        auto left = *lastMoved + idle - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        auto sleep = sleepFor(left);
        auto stop = recv(*done);
        auto r = co_await (std::move(sleep) || std::move(stop));
        if (r.index() == 1) co_return;
    }
    (void)a->Close();
    (void)b->Close();
}

} // namespace

Task<JoinCounts> Join(ConnPtr a, ConnPtr b, std::chrono::nanoseconds idle, JoinMeter meter) {
    auto lastMoved = std::make_shared<Clock::time_point>(Clock::now());
    std::shared_ptr<Signal> done;
    if (idle.count() > 0) {
        auto ex = co_await asio::this_coro::executor;
        done = std::make_shared<Signal>(ex, 1);
        spawn(ex, watchIdle(a, b, lastMoved, idle, done), "join idle watch");
    }
    auto toB = copyHalf(a, b, lastMoved, meter, false);
    auto toA = copyHalf(b, a, lastMoved, meter, true);
    auto [intoB, intoA] = co_await (std::move(toB) && std::move(toA));
    if (done) trySend(*done);
    (void)a->Close();
    (void)b->Close();
    co_return JoinCounts{intoA, intoB};
}

} // namespace tavro::tavrod
