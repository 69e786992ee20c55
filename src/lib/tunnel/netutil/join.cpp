/*
 * Runs one copy loop per direction and returns both byte counts when the two have ended. A half
 * that ends either leaves the other running or cuts it off by closing connections. With an idle
 * limit, a watcher shares a timestamp with both loops and closes both connections once it is too
 * old.
 */
#include "lib/tunnel/netutil/join.h"

#include "lib/base/async.h"
#include "lib/tunnel/netutil/conn.h"

#include <memory>
#include <optional>

namespace tavro::netutil {

namespace {

struct Half {
    tavro::ConnPtr src, dst;
    bool intoA;
};

// Returns the bytes written so far even when the copy failed; the error appears only in the log
// and in the choice of how to close.
Task<std::int64_t> copyHalf(Half h, JoinOptions opts, std::shared_ptr<Clock::time_point> lastMoved,
                            std::optional<log::Logger> log) {
    // At least one byte, since reads into an empty buffer would make no progress.
    std::size_t size = std::max<std::size_t>(opts.firstBuffer, 1);
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::int64_t n = 0;
    std::optional<Error> err;
    for (;;) {
        auto r = co_await h.src->Read(asio::buffer(buf.get(), size));
        if (!r) {
            if (!r.error().is(ErrEOF)) err = r.error();
            break;
        }
        if (lastMoved) *lastMoved = Clock::now();
        auto w = co_await h.dst->Write(asio::buffer(buf.get(), *r));
        if (!w) {
            err = w.error();
            break;
        }
        if (lastMoved) *lastMoved = Clock::now();
        n += static_cast<std::int64_t>(*w);
        // Added piece by piece, so the totals grow while the join is still running.
        if (opts.meter) (h.intoA ? opts.meter->intoA : opts.meter->intoB) += static_cast<std::int64_t>(*w);
        // The data is already written, so the old buffer can go. With the defaults, full reads
        // take it from 2 KiB to 4, 8 and so on up to 256 KiB.
        if (*r == size && size < opts.maxBuffer) {
            size = std::min(size * 2, opts.maxBuffer);
            buf = std::make_unique_for_overwrite<char[]>(size);
        }
    }
    if (log)
        log->Debug("half join complete", "from", h.src->RemoteAddr(), "to", h.dst->RemoteAddr(), "nbytes", n,
                   "err", err);
    if (opts.halfClose == HalfClose::Always) {
        if (!err) {
            auto closed = co_await h.dst->CloseWrite();
            if (closed) co_return n;
        }
        (void)h.src->Close();
        (void)h.dst->Close();
        co_return n;
    }
    if (h.dst->HalfClosesTcp()) {
        auto closed = co_await h.dst->CloseWrite();
        (void)closed;
    } else {
        (void)h.dst->Close();
    }
    co_return n;
}

// Closes both connections once nothing moved for idle; ends early on done.
Task<void> watchIdle(tavro::ConnPtr a, tavro::ConnPtr b, std::shared_ptr<Clock::time_point> lastMoved,
                     std::chrono::nanoseconds idle, std::shared_ptr<Signal> done) {
    for (;;) {
        // With a 10 s limit and bytes last moved 4 s ago it sleeps 6 s, then looks again, as the
        // loops may have moved the timestamp meanwhile.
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

Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b, log::Ctx ctx, JoinOptions opts) {
    std::optional<log::Logger> log;
    if (opts.log) {
        std::string id = log::RandId(6);
        log = Root().New("obj", "join", "id", id).New(ctx);
        log->Info("join connections", "l", a->RemoteAddr(), "r", b->RemoteAddr());
    }
    // Only an idle limit needs to know when bytes last moved.
    std::shared_ptr<Clock::time_point> lastMoved;
    std::shared_ptr<Signal> done;
    if (opts.idle.count() > 0) {
        lastMoved = std::make_shared<Clock::time_point>(Clock::now());
        auto ex = co_await asio::this_coro::executor;
        // Room for one signal, so the one sent at the end is kept even if the watcher is not
        // waiting at that moment.
        done = std::make_shared<Signal>(ex, 1);
        spawn(ex, watchIdle(a, b, lastMoved, opts.idle, done), "join idle watch");
    }
    auto intoA = copyHalf({b, a, true}, opts, lastMoved, log);
    auto intoB = copyHalf({a, b, false}, opts, lastMoved, log);
    auto [na, nb] = co_await (std::move(intoA) && std::move(intoB));
    if (done) trySend(*done);
    if (opts.closeAtEnd) {
        (void)a->Close();
        (void)b->Close();
    }
    co_return JoinCounts{na, nb};
}

Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b) {
    log::Ctx ctx;
    auto r = co_await Join(std::move(a), std::move(b), std::move(ctx));
    co_return r;
}

} // namespace tavro::netutil
