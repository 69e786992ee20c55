// An in-memory pipe between two tasks of one loop that hands bytes over into
// the reader's input buffer. A write returns as soon as its bytes are in that
// buffer; it waits only while the reader has not yet used up what an earlier
// write gave it. So the reader applies back-pressure, never lags more than
// one write behind, and a writer never waits for the reader to be scheduled.
// A large write that finds the reader waiting for bytes is lent instead of
// copied: the writer waits until the reader has used it or let go of it
// (more(), release()), and what is left then is copied for the reader.
// A reader that waits in more() may leave a Feeder that uses bytes inside
// the write itself (a body it only has to count): a write used up that way
// neither wakes the reader nor waits for it.
#pragma once

#include "lib/base/async.h"
#include "lib/base/conn.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavro::inspect {

inline constexpr ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};

class Pipe {
public:
    // Uses pending() bytes through consume() while its reader waits in
    // more(). Returns true to go on waiting (everything it could use is
    // used), false to have the reader woken (it must see the rest, its
    // message ended, or it failed).
    class Feeder {
    public:
        virtual bool feed() = 0;

    protected:
        ~Feeder() = default;
    };

    // readerWake is the signal the reader waits on; a party that wants to
    // wait for this pipe and for something else at once shares it.
    explicit Pipe(const Executor& ex, std::shared_ptr<Signal> readerWake = nullptr);
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Writer side. One write at a time. Fails with ErrClosedPipe once the
    // pipe is closed.
    Task<Result<void>> Write(asio::const_buffer b);
    // Hands several buffers over as one write.
    Task<Result<void>> Write(std::span<const asio::const_buffer> bufs);
    // The write at once, when it needs no wait (the usual case): true when
    // it is done, or can never be done as the pipe is closed; false when the
    // caller must co_await Write instead.
    bool tryWrite(std::span<const asio::const_buffer> bufs);
    // End of stream for the reader, after the bytes it was given. A waiting
    // write returns at once.
    void CloseWrite();
    bool writeClosed() const { return closed_; }
    Executor executor() { return taken_.get_executor(); }

    // Reader side: the bytes handed over and not yet used. The view is valid
    // until the next consume or suspension of the reader.
    std::string_view pending() const {
        if (lent_) return std::string_view(lent_ + lentOff_, lentLen_ - lentOff_);
        return std::string_view(buf_).substr(off_);
    }
    // Uses the first n pending bytes.
    void consume(std::size_t n);
    // Closed, and nothing pending.
    bool eof() const { return closed_ && pendingSize() == 0; }
    // The reader needs more than is pending: lets the next write add to it
    // and waits for that. False when nothing was added (end of stream).
    Task<bool> more();
    // While the reader waits for something other than bytes, writes may pile
    // up to limit pending bytes instead of waiting; 0 ends that.
    void hold(std::size_t limit);
    // A writer is waiting and would still wait under the current rules.
    bool writerStuck() const { return blocked_ > 0 && !canAppend(blocked_); }
    // Gives back a large buffer once nothing is pending.
    void shrink();
    // The feeder for the next waits in more(); null for none. It must stay
    // valid until replaced.
    void setFeeder(Feeder* f) { feeder_ = f; }
    // Lets go of a lent write before the reader waits for anything but more
    // bytes: its unused rest is copied, and the writer goes on.
    void release();

    // Copies pending bytes into buf, waiting for some; ErrEOF at the end.
    // For readers other than the parsers.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf);

    // Writes of at least this many bytes in one piece may be lent.
    static constexpr std::size_t minLent = 8192;

private:
    std::size_t pendingSize() const { return lent_ ? lentLen_ - lentOff_ : buf_.size() - off_; }
    // Offers what was just handed over to a waiting reader's feeder; true
    // when it was all used and the reader goes on waiting.
    bool fed();
    // Copies a write that may be appended now into the pending bytes and
    // hands it to the reader.
    void append(std::span<const asio::const_buffer> bufs, std::size_t total);
    bool lends(std::span<const asio::const_buffer> bufs, std::size_t total) const {
        return bufs.size() == 1 && total >= minLent && wantMore_ && pendingSize() == 0 && !lent_;
    }
    bool canAppend(std::size_t n) const {
        return pendingSize() == 0 || wantMore_ || pendingSize() + n <= holdLimit_;
    }

    std::shared_ptr<Signal> readable_;
    Signal taken_;
    std::string buf_;
    std::size_t off_ = 0;
    std::uint64_t appended_ = 0; // bytes ever handed over
    std::size_t holdLimit_ = 0;
    std::size_t blocked_ = 0; // size of the write that waits, if any
    bool wantMore_ = false;
    bool closed_ = false;
    Feeder* feeder_ = nullptr;
    bool feeding_ = false;
    // A write lent to the reader (its writer waits), and how much is used.
    const char* lent_ = nullptr;
    std::size_t lentLen_ = 0, lentOff_ = 0;
};

using PipePtr = std::shared_ptr<Pipe>;

} // namespace tavro::inspect
