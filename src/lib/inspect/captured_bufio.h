// The reader a parser uses: the pipe's pending bytes, read in place, with a
// bounded copy of the bytes of the current message and a count of all of
// them.
#pragma once

#include "lib/inspect/pipe.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::inspect {

class capturedBufio {
public:
    capturedBufio(Pipe& pipe, std::int64_t maxSize);

    // The bytes the parser may look at next.
    std::string_view input() const { return pipe_.pending(); }
    // The parser has used the first n bytes of input(): they count for the
    // current message and are captured up to maxSize.
    void consume(std::size_t n);
    // The parser needs more than input() holds: waits until more is there.
    // False at the end of the stream.
    Task<bool> more() { return pipe_.more(); }
    // See Pipe::Feeder: lets writes be used while this reader waits.
    void setFeeder(Pipe::Feeder* f) { pipe_.setFeeder(f); }
    // Reads and drops everything up to the end of the stream.
    Task<void> drain();

    // Starts a new message: bytes already pending belong to it.
    void Reset();
    // Bytes the parser has used for the current message.
    std::int64_t LenRead() const { return read_; }
    // Bytes of the current message captured so far.
    std::int64_t LenCaptured() const { return static_cast<std::int64_t>(capture_.size()); }
    // The current message says it is n bytes long in all. Once a quarter of
    // it has arrived, room for all of it that will be captured is made at
    // once, instead of growing by copies; a message that only claims to be
    // large never holds more than four times what it sent.
    void expect(std::uint64_t n);
    // The captured bytes of the current message (handed over, not copied).
    std::string takeCaptured();

private:
    Pipe& pipe_;
    std::int64_t maxSize_;
    std::int64_t read_ = 0;
    std::string capture_;
    std::size_t expected_ = 0; // bytes of the message that will be captured, when known
};

} // namespace tavro::inspect
