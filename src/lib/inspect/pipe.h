// A synchronous in-memory pipe between two tasks of one loop. Write offers the
// caller's bytes without copying them and returns only when the reader has
// taken all of them, so the reader applies back-pressure to the writer. The
// parsers read through the zero-copy view (pending/consume); other readers use
// Read, which copies.
#pragma once

#include "lib/base/async.h"
#include "lib/base/conn.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace tavro::inspect {

inline constexpr ErrorKind ErrClosedPipe{"io: read/write on closed pipe"};

class Pipe {
public:
    // readerWake is the signal the reader waits on; a party that wants to
    // wait for this pipe and for something else at once shares it.
    explicit Pipe(const Executor& ex, std::shared_ptr<Signal> readerWake = nullptr);
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Writer side. One write at a time. Fails with ErrClosedPipe once the
    // write side is closed (bytes not yet taken are then dropped).
    Task<Result<void>> Write(asio::const_buffer b);
    // End of stream for the reader, after the bytes it already took. A write
    // in progress returns at once.
    void CloseWrite();
    bool writeClosed() const { return closed_; }
    Executor executor() { return taken_.get_executor(); }

    // Reader side: the bytes offered and not yet taken. The view is valid
    // until the next consume, CloseWrite or suspension of the reader.
    std::string_view pending() const { return pending_; }
    // Takes the first n pending bytes; the writer resumes once all are taken.
    void consume(std::size_t n);
    // Closed, and nothing left to take.
    bool eof() const { return closed_ && pending_.empty(); }
    // Returns when bytes are pending or the write side is closed (or the
    // wait was cancelled).
    Task<void> waitReadable();
    // Copies pending bytes into buf, waiting for some; ErrEOF at the end.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf);

private:
    std::shared_ptr<Signal> readable_;
    Signal taken_;
    std::string_view pending_;
    bool closed_ = false;
};

using PipePtr = std::shared_ptr<Pipe>;

} // namespace tavro::inspect
