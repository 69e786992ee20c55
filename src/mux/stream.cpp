#include "mux/stream.h"

#include "mux/write_req.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace tavro::mux {

namespace {

Error cancelled(const error_code& ec) {
    return Error(ec.message());
}

} // namespace

// A stream opened by the peer with FIN set stays writable: FIN only ends the
// peer's direction, and the reply to a request sent in one frame must still be
// able to go back.
Stream::Stream(SessionPtr session, frame::StreamId id, std::uint32_t windowSize, bool /*fin*/, bool init)
    : session_(std::move(session)), id_(id), windowSize_(windowSize), recvLimit_(windowSize),
      window_(windowSize), synSent_(!init) {}

Stream::~Stream() {
    if (pendingWnd_) pendingWnd_->wndOwner = nullptr;
    buf_.release(session_->pool_);
}

tavro::Addr Stream::LocalAddr() const {
    return session_->LocalAddr();
}
tavro::Addr Stream::RemoteAddr() const {
    return session_->RemoteAddr();
}

// ---- reading ----

Task<Result<std::size_t>> Stream::Read(asio::mutable_buffer b) {
    if (b.size() == 0) co_return 0;
    if (unread_) {
        std::size_t n = std::min(b.size(), unread_->size());
        std::memcpy(b.data(), unread_->data(), n);
        unread_->erase(0, n);
        if (unread_->empty()) unread_.reset();
        returnWindow(n);
        co_return n;
    }
    if (buf_.empty() && !recvErr_ && !direct_) {
        // Nothing to take yet: offer the caller's memory to the reader task.
        // Every way out of this block withdraws the offer, so the reader task
        // never writes into memory the caller has taken back.
        DirectRead d{static_cast<std::uint8_t*>(b.data()), b.size(), 0};
        struct Withdraw {
            Stream* s;
            ~Withdraw() { s->direct_ = nullptr; }
        } withdraw{this};
        direct_ = &d;
        while (d.got == 0 && buf_.empty() && !recvErr_) {
            auto [ec] = co_await readEv_.wait();
            if (ec) {
                // A cancelled read consumes nothing: bytes already delivered
                // are handed back for the next read, ahead of anything that
                // arrived after them.
                if (d.got > 0)
                    unread_ = std::make_unique<std::string>(reinterpret_cast<char*>(d.data), d.got);
                co_return fail(cancelled(ec));
            }
        }
        direct_ = nullptr;
        if (d.got > 0) {
            std::size_t n = d.got;
            if (n < b.size() && !buf_.empty()) n += buf_.read(session_->pool_, b + n);
            returnWindow(n);
            co_return n;
        }
    }
    while (buf_.empty() && !recvErr_) {
        auto [ec] = co_await readEv_.wait();
        if (ec) co_return fail(cancelled(ec));
    }
    if (!buf_.empty()) {
        std::size_t n = buf_.read(session_->pool_, b);
        returnWindow(n);
        co_return n;
    }
    co_return fail(*recvErr_);
}

Task<Result<void>> Stream::handleData(frame::Data& f) {
    // The session holds a reference to this stream for the whole call.
    auto& reader = f.Reader();
    const std::uint32_t len = f.Length();
    bool wake = false;
    if (len > 0) {
        if (recvErr_) {
            auto d = co_await reader.Discard();
            if (!d) co_return d;
            resetWith(ErrorCode::StreamClosed, ErrStreamClosed);
            co_return Result<void>{};
        }
        // Bytes handed straight to a waiting read count until it returns
        // them to the window.
        const std::size_t held =
            buf_.buffered() + (direct_ ? direct_->got : 0) + (unread_ ? unread_->size() : 0);
        if (held + len > recvLimit_) {
            // More than the window allows: the frame is dropped and the
            // stream reset; what was received before can still be read.
            auto d = co_await reader.Discard();
            if (!d) co_return d;
            resetWith(ErrorCode::FlowControlError, ErrFlowControl);
            co_return Result<void>{};
        }
        bool delivered = false;
        while (reader.remaining() > 0) {
            // Straight to a waiting read while nothing older is buffered. The
            // copy never waits: after any wait the offer is checked again.
            if (direct_ && !unread_ && buf_.buffered() == 0 && direct_->got < direct_->cap) {
                std::size_t k =
                    reader.TakeBuffered(direct_->data + direct_->got, direct_->cap - direct_->got);
                if (k > 0) {
                    direct_->got += k;
                    delivered = true;
                    continue;
                }
                auto filled = co_await reader.Fill();
                if (!filled) co_return filled;
                continue;
            }
            auto room = buf_.prepare(session_->pool_, reader.remaining());
            auto n = co_await reader.Read(room);
            if (!n) {
                buf_.commit(session_->pool_, 0);
                co_return fail(n.error());
            }
            buf_.commit(session_->pool_, *n);
        }
        buf_.publish();
        wake = delivered || !buf_.empty();
    }
    if (f.Fin()) {
        setRecvError(ErrEOF);
        halfClose(readHalf);
    }
    // A waiting read goes on at once, before the reader task reads the next
    // frame: it returns the bytes to the peer's window (and the application
    // passes them on) a turn of the event loop earlier. Nothing here is
    // touched after it.
    if (wake && readEv_.waiting()) readEv_.notifyAllNow();
    co_return Result<void>{};
}

// ---- writing ----

Task<Result<std::size_t>> Stream::Write(asio::const_buffer b) {
    bool locked = co_await writeLock_.lock();
    if (!locked) co_return fail(Error("operation canceled"));
    AsyncLock guard(writeLock_);
    co_return co_await writeLocked(b, false);
}

Task<Result<std::size_t>> Stream::Writev(std::span<const asio::const_buffer> bufs) {
    bool locked = co_await writeLock_.lock();
    if (!locked) co_return fail(Error("operation canceled"));
    AsyncLock guard(writeLock_);
    std::size_t total = 0;
    for (const auto& b : bufs) {
        if (b.size() == 0) continue;
        auto n = co_await writeLocked(b, false);
        if (!n) co_return n;
        total += *n;
    }
    co_return total;
}

Task<Result<void>> Stream::CloseWrite() {
    // A FIN already queued (CloseWrite or Close) is not sent twice.
    if (finQueued_) co_return Result<void>{};
    bool locked = co_await writeLock_.lock();
    if (!locked) co_return fail(Error("operation canceled"));
    AsyncLock guard(writeLock_);
    if (finQueued_) co_return Result<void>{};
    auto n = co_await writeLocked({}, true);
    if (!n) co_return fail(n.error());
    co_return Result<void>{};
}

Task<Result<std::size_t>> Stream::takeWindow(std::size_t want) {
    if (want == 0) co_return 0;
    for (;;) {
        if (windowErr_) co_return fail(*windowErr_);
        if (window_ > 0) {
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(window_), want);
            window_ -= static_cast<std::int64_t>(n);
            co_return n;
        }
        // A write deadline also bounds the wait for window: a peer that stops
        // reading must not hold a writer with a deadline for ever.
        if (writeDeadline_ != noDeadline) {
            if (Clock::now() >= writeDeadline_) co_return fail(ErrWriteTimeout);
            auto r = co_await withTimeout(windowEv_.wait(), writeDeadline_);
            if (!r) co_return fail(ErrWriteTimeout);
            auto [ec] = *r;
            if (ec) co_return fail(cancelled(ec));
        } else {
            auto [ec] = co_await windowEv_.wait();
            if (ec) co_return fail(cancelled(ec));
        }
    }
}

Task<Result<std::size_t>> Stream::writeLocked(asio::const_buffer data, bool fin) {
    const std::size_t total = data.size();
    std::size_t written = 0;
    bool first = true;
    while (written < total || (fin && first)) {
        first = false;
        const std::size_t want = std::min<std::size_t>(total - written, frame::maxLength);
        std::size_t n = 0;
        if (want > 0 && !windowErr_ && window_ > 0) {
            // Window at hand: taken without a coroutine of its own.
            n = std::min<std::size_t>(static_cast<std::size_t>(window_), want);
            window_ -= static_cast<std::int64_t>(n);
        } else {
            auto got = co_await takeWindow(want);
            if (!got) co_return fail(got.error());
            n = *got;
        }
        const bool finThis = fin && written + n == total;
        frame::Data d;
        auto p = d.Pack(id_, asio::buffer(static_cast<const std::uint8_t*>(data.data()) + written, n),
                        finThis, !synSent_);
        if (!p) {
            window_ += static_cast<std::int64_t>(n);
            co_return fail(Error(fmt::format("failed to pack DATA frame: {}", p.error().message()),
                                 codeInt(ErrorCode::InternalError)));
        }
        bool unsent = false;
        auto r = co_await session_->writeFrame(d, writeDeadline_, this, &unsent);
        if (!r) {
            if (unsent) {
                window_ += static_cast<std::int64_t>(n);
                if (n > 0 && windowEv_.waiting()) windowEv_.notifyAll();
            }
            co_return fail(r.error());
        }
        written += n;
        if (finThis) {
            setWindowError(ErrStreamClosed);
            halfClose(writeHalf);
        }
    }
    co_return written;
}

bool Stream::admit(const frame::Frame& f) {
    if (finQueued_) return false;
    if (f.Flags().IsSet(frame::FlagSyn)) synSent_ = true;
    if (f.Flags().IsSet(frame::FlagFin)) finQueued_ = true;
    return true;
}

void Stream::unadmit(const frame::Frame& f) {
    // The frame was taken back before it was written.
    if (f.Flags().IsSet(frame::FlagSyn)) synSent_ = false;
    if (f.Flags().IsSet(frame::FlagFin)) finQueued_ = false;
}

Result<void> Stream::Close() {
    if (!finQueued_ && !session_->dying_) {
        frame::Data d;
        if (d.Pack(id_, {}, true, !synSent_)) {
            synSent_ = true;
            finQueued_ = true;
            session_->queueNow(d);
        }
    }
    setWindowError(ErrClosedByOwner);
    setRecvError(ErrClosedByOwner);
    session_->removeStream(id_, this);
    return {};
}

void Stream::returnWindow(std::size_t n) {
    auto inc = static_cast<std::uint32_t>(n);
    const std::uint32_t most = session_->cfg_.maxReceiveWindow;
    if (recvLimit_ < most) {
        readSinceGrow_ += n;
        // Everything received has been read, and a whole window of it since
        // the last growth: the peer waits for window, not for us. The limit
        // is raised before the peer hears of it, so no frame it sends can
        // find the old one.
        if (readSinceGrow_ >= recvLimit_ && buf_.buffered() == 0 && !unread_) {
            const auto grown = static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * recvLimit_, most));
            inc += grown - recvLimit_;
            recvLimit_ = grown;
            readSinceGrow_ = 0;
        }
    }
    session_->queueWndInc(this, inc);
}

// ---- state changes from the session ----

void Stream::addWindow(std::uint32_t inc) {
    window_ += inc;
    if (windowEv_.waiting()) windowEv_.notifyAll();
}

void Stream::setWindowError(const Error& e) {
    if (!windowErr_) windowErr_ = std::make_unique<Error>(e);
    if (windowEv_.waiting()) windowEv_.notifyAll();
}

void Stream::setRecvError(const Error& e) {
    if (!recvErr_) recvErr_ = std::make_unique<Error>(e);
    if (readEv_.waiting()) readEv_.notifyAll();
}

void Stream::closeWith(const Error& e) {
    setWindowError(e);
    setRecvError(e);
    session_->removeStream(id_, this);
}

void Stream::resetWith(ErrorCode code, const Error& e) {
    if (resetDone_) return;
    resetDone_ = true;
    setWindowError(e);
    setRecvError(e);
    frame::Rst r;
    auto ok = r.Pack(id_, code);
    if (!ok) {
        (void)session_->die(Error(fmt::format("failed to pack RST frame: {}", ok.error().message()),
                                  codeInt(ErrorCode::InternalError)));
        return;
    }
    auto it = session_->streams_.find(id_);
    if (it != session_->streams_.end() && it->second.get() == this) session_->scheduleRemoval(it->second);
    session_->queueNow(r);
}

void Stream::halfClose(std::uint8_t bit) {
    closedState_ |= bit;
    if (closedState_ == (readHalf | writeHalf)) session_->removeStream(id_, this);
}

} // namespace tavro::mux
