// The framer reads frames from and writes frames to a connection. Reading
// allocates nothing per frame: the framer reuses one frame object per type,
// and payloads are streamed from the connection by whoever consumes them.
#pragma once

#include "lib/base/conn.h"
#include "mux/frame/frame.h"

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tavro::frame {

// A failed ReadFrame: either the connection's own error, passed on as it is,
// or a frame that failed validation (errorType set).
struct ReadError {
    tavro::Error err;
    std::optional<ErrorType> errorType;
};
using ReadResult = std::expected<Frame*, ReadError>;

class Framer {
public:
    virtual ~Framer() = default;

    // Reads the next frame. The frame belongs to the framer and stays valid
    // until the next call; the caller must consume or discard its payload
    // before calling again. End of the connection at a frame boundary is
    // ErrEOF, inside a header ErrUnexpectedEOF.
    virtual Task<ReadResult> ReadFrame() = 0;

    // Writes one frame. Writing an UNKNOWN frame is a programming error.
    virtual Task<Result<void>> WriteFrame(const Frame& f) = 0;

    // Writes frames in order, handing all of them to the connection in one
    // write where it can, so that frames share system calls and TLS records.
    virtual Task<Result<void>> WriteFrames(std::span<const Frame* const> frames);
};

std::unique_ptr<Framer> NewFramer(Conn& reader, Conn& writer);

// Buffered reading from a connection: headers and small payloads come out of
// one fixed buffer, large reads go straight into the caller's memory.
class Input {
public:
    explicit Input(Conn& c) : conn_(c) {}
    std::size_t buffered() const { return end_ - start_; }
    // Reads at least one byte (unless buf is empty).
    Task<Result<std::size_t>> readSome(asio::mutable_buffer buf);
    // Fills buf completely: ErrEOF when the connection ended before the first
    // byte, ErrUnexpectedEOF when it ended later.
    Task<Result<void>> readFull(asio::mutable_buffer buf);
    // Takes n bytes from the buffer without waiting; false when fewer are there.
    bool take(std::uint8_t* out, std::size_t n);
    // Takes up to n buffered bytes without waiting.
    std::size_t takeSome(std::uint8_t* out, std::size_t n);
    // Reads from the connection into the buffer when it is empty.
    Task<Result<void>> fill();

private:
    // The buffer grows while reads fill it (a busy connection is read in
    // large pieces, fewer system calls) and shrinks back once reads stay
    // small (an idle connection keeps little memory). A busy session with
    // many streams has several windows' worth queued in the kernel; reading
    // up to 1 MiB at a time drains that queue in fewer, larger reads.
    static constexpr std::size_t minCapacity = 16 * 1024;
    static constexpr std::size_t maxCapacity = 1024 * 1024;
    static constexpr int smallReadsToShrink = 64;
    void resize(std::size_t cap);

    Conn& conn_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t wantCap_ = minCapacity;
    std::size_t start_ = 0, end_ = 0;
    int smallReads_ = 0;
};

} // namespace tavro::frame
