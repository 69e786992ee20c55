// The reader a parser uses: the pipe's bytes, read in place where it can,
// with a bounded copy of the bytes of the current message and a count of all
// of them.
#pragma once

#include "lib/inspect/pipe.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::inspect {

class capturedBufio {
public:
    // Bytes moved from the pipe into the buffer at a time when a message
    // element straddles two writes.
    static constexpr std::size_t bufferSize = 4096;

    capturedBufio(Pipe& pipe, std::int64_t maxSize);

    // The bytes the parser may look at next: the buffered ones, or else the
    // pipe's pending ones (read in place, without a copy).
    std::string_view input() const;
    // The parser has used the first n bytes of input(): they count for the
    // current message and are captured up to maxSize.
    void consume(std::size_t n);
    // The parser needs more than input() holds: keeps the unused rest (the
    // writer goes on), waits for more bytes and adds them. False at the end
    // of the stream.
    Task<bool> more();
    // Takes every pending byte of the pipe into the buffer, so the writer
    // is not held while the parser waits for something else.
    void detach();
    std::size_t buffered() const { return buf_.size() - off_; }
    // Reads and drops everything up to the end of the stream.
    Task<void> drain();

    // Starts a new message: bytes already buffered belong to it.
    void Reset();
    // Bytes the parser has used for the current message.
    std::int64_t LenRead() const { return read_; }
    // Bytes of the current message captured so far.
    std::int64_t LenCaptured() const { return static_cast<std::int64_t>(capture_.size()); }
    // The captured bytes of the current message (handed over, not copied).
    std::string takeCaptured();

private:
    void compact();
    void release();

    Pipe& pipe_;
    std::int64_t maxSize_;
    std::string buf_;
    std::size_t off_ = 0;
    std::int64_t read_ = 0;
    std::string capture_;
};

} // namespace tavro::inspect
