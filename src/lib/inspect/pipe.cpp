#include "lib/inspect/pipe.h"

#include <algorithm>
#include <cstring>

namespace tavro::inspect {

namespace {
constexpr std::size_t keptCapacity = 4096;
}

Pipe::Pipe(const Executor& ex, std::shared_ptr<Signal> readerWake)
    : readable_(readerWake ? std::move(readerWake) : std::make_shared<Signal>(ex, 1)), taken_(ex, 1) {}

Task<Result<void>> Pipe::Write(asio::const_buffer b) {
    std::span<const asio::const_buffer> one(&b, 1);
    co_return co_await Write(one);
}

Task<Result<void>> Pipe::Write(std::span<const asio::const_buffer> bufs) {
    if (closed_) co_return fail(ErrClosedPipe);
    std::size_t total = asio::buffer_size(bufs);
    if (total == 0) co_return Result<void>{};
    if (lends(bufs, total)) {
        // The reader waits for bytes and has nothing: lend it the caller's.
        buf_.clear();
        off_ = 0;
        lent_ = static_cast<const char*>(bufs[0].data());
        lentLen_ = total;
        lentOff_ = 0;
        appended_ += total;
        if (fed()) co_return Result<void>{};
        wantMore_ = false;
        trySend(*readable_);
        bool ok = true;
        while (lent_ && !closed_ && ok)
            ok = co_await recv(taken_);
        // Closed or cancelled while lent: the reader keeps what it was given.
        release();
        co_return Result<void>{};
    }
    while (!closed_ && !canAppend(total)) {
        blocked_ = total;
        trySend(*readable_); // a reader that holds wants to know
        bool ok = co_await recv(taken_);
        blocked_ = 0;
        if (!ok) co_return fail(ErrClosedPipe); // cancelled
    }
    if (closed_) co_return fail(ErrClosedPipe);
    append(bufs, total);
    co_return Result<void>{};
}

bool Pipe::tryWrite(std::span<const asio::const_buffer> bufs) {
    if (closed_) return true;
    std::size_t total = asio::buffer_size(bufs);
    if (total == 0) return true;
    if (lends(bufs, total) || !canAppend(total)) return false;
    append(bufs, total);
    return true;
}

void Pipe::append(std::span<const asio::const_buffer> bufs, std::size_t total) {
    if (off_ == buf_.size()) {
        buf_.clear();
    } else {
        buf_.erase(0, off_);
    }
    off_ = 0;
    for (const auto& b : bufs)
        buf_.append(static_cast<const char*>(b.data()), b.size());
    appended_ += total;
    if (fed()) return;
    wantMore_ = false;
    trySend(*readable_);
}

bool Pipe::fed() {
    if (!feeder_ || !wantMore_) return false;
    feeding_ = true;
    bool keepWaiting = feeder_->feed();
    feeding_ = false;
    // The reader still waits in more(), with nothing pending: a later write
    // may be fed, lent or appended just as this one.
    return keepWaiting && pendingSize() == 0;
}

void Pipe::CloseWrite() {
    if (closed_) return;
    closed_ = true;
    trySend(*readable_);
    trySend(taken_);
}

void Pipe::consume(std::size_t n) {
    if (lent_) {
        lentOff_ += std::min(n, pendingSize());
        if (pendingSize() == 0) {
            lent_ = nullptr;
            // A write being fed is not waiting for this.
            if (!feeding_) trySend(taken_);
        }
        return;
    }
    off_ += std::min(n, pendingSize());
    if (pendingSize() == 0 && blocked_ > 0) trySend(taken_);
}

void Pipe::release() {
    if (!lent_) return;
    buf_.assign(lent_ + lentOff_, lentLen_ - lentOff_);
    off_ = 0;
    lent_ = nullptr;
    trySend(taken_);
}

Task<bool> Pipe::more() {
    // Bytes still lent are kept, so the next write can add to them.
    release();
    const auto before = appended_;
    wantMore_ = true;
    if (blocked_ > 0) trySend(taken_);
    while (appended_ == before && !closed_) {
        // The signal is awaited here, not through recv(): this wait is on
        // every message's path, and a task of its own would cost a frame.
        error_code got;
        if (readable_->try_receive([&got](error_code e) { got = e; })) {
            if (got) break;
            continue;
        }
        auto [ec] = co_await readable_->async_receive(nothrow);
        if (ec) break;
    }
    wantMore_ = false;
    co_return appended_ != before;
}

void Pipe::hold(std::size_t limit) {
    holdLimit_ = limit;
    if (blocked_ > 0) trySend(taken_);
}

void Pipe::shrink() {
    if (pendingSize() > 0 || buf_.capacity() <= keptCapacity) return;
    std::string().swap(buf_);
    off_ = 0;
}

Task<Result<std::size_t>> Pipe::Read(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    if (pendingSize() == 0) {
        bool got = co_await more();
        if (!got) co_return fail(ErrEOF);
    }
    auto p = pending();
    std::size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    consume(n);
    co_return n;
}

} // namespace tavro::inspect
