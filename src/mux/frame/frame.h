// Frames of the stream multiplexer: the 8-byte header (24-bit length, 4-bit
// type, 4-bit flags, 32-bit stream id, all big-endian) and the four frame
// types with their payloads. Every value here is on the wire and binds both
// ends of a connection.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::frame {

using StreamId = std::uint32_t;

// Fails with "invalid stream id: %d" when the reserved bit 31 is set.
Result<void> valid(StreamId id);

enum class Type : std::uint8_t { Rst = 0, Data = 1, WndInc = 2, GoAway = 3 };

// "RST", "DATA", "WNDINC", "GOAWAY", or "UNKNOWN" for types 4 to 15.
std::string_view typeName(Type t);

struct Flags {
    std::uint8_t bits = 0;
    bool IsSet(Flags f) const { return (bits & f.bits) == f.bits; }
    void Set(Flags f) { bits = static_cast<std::uint8_t>(bits | f.bits); }
    void Unset(Flags f) { bits = static_cast<std::uint8_t>(bits & ~f.bits); }
};
// The sender sends no more data on this stream (half close).
inline constexpr Flags FlagFin{0x1};
// The first frame of a stream opened by the sender.
inline constexpr Flags FlagSyn{0x2};

// Codes carried by RST and GOAWAY frames and attached to the session's errors.
// A received code is passed on as a number whatever its value.
enum class ErrorCode : std::uint32_t {
    NoError = 0,
    ProtocolError = 1,
    InternalError = 2,
    FlowControlError = 3,
    StreamClosed = 4,
    StreamRefused = 5,
    FrameSizeError = 8,
    AcceptOverflow = 9,
    RemoteGoneAway = 11,
    StreamsExhausted = 12,
    WriteTimeout = 13,
    SessionClosed = 14,
    PeerEOF = 15,
    UnknownError = 255,
};

// The kind of a validation failure of a received frame.
enum class ErrorType : std::uint32_t {
    ErrorFrameSize = 0,      // a length that is illegal for the frame type
    ErrorProtocol = 1,       // the whole connection is unusable
    ErrorProtocolStream = 2, // the violation is confined to one stream
};

// The code a session reports for a validation failure of this kind.
ErrorCode codeFor(ErrorType t);

inline constexpr std::uint32_t maxLength = 0xFFFFFF;
inline constexpr std::size_t headerSize = 8;

class Framer;
class Input;

// Reads the payload of a received frame straight from the connection, limited
// to the bytes that frame still has. It is valid until the next ReadFrame.
class PayloadReader {
public:
    std::uint32_t remaining() const { return remaining_; }
    // Reads some bytes; ErrEOF once the payload is used up, ErrUnexpectedEOF
    // when the connection ends inside it.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf);
    // Fills buf completely (buf must not be larger than remaining()).
    Task<Result<void>> ReadFull(asio::mutable_buffer buf);
    // Reads and drops whatever is left of the payload.
    Task<Result<void>> Discard();
    // Moves up to n payload bytes that are already buffered to out, without
    // waiting; 0 when none are buffered.
    std::size_t TakeBuffered(std::uint8_t* out, std::size_t n);
    // Waits until some payload bytes are buffered (remaining() > 0), so that
    // TakeBuffered can move them; ErrUnexpectedEOF when the connection ends.
    Task<Result<void>> Fill();

private:
    friend class FramerImpl;
    Input* in_ = nullptr;
    std::uint32_t remaining_ = 0;
};

// The common part of every frame: the header fields and a 16-byte buffer with
// the encoded header followed by the fixed part of the payload (4 bytes for RST
// and WNDINC, 8 for GOAWAY). On writing, body() refers to the caller's bytes,
// which are not copied.
class Frame {
public:
    frame::StreamId StreamId() const { return streamId_; }
    std::uint32_t Length() const { return length_; }
    frame::Type Type() const { return static_cast<frame::Type>(type_); }
    frame::Flags Flags() const { return frame::Flags{flags_}; }

    // "FRAME [TYPE: %s | LENGTH: %d | STREAMID: %x | FLAGS: %d", with
    // " | BODY: %x" for RST and WNDINC, then "]".
    std::string String() const;

    // What a writer sends: the encoded header and fixed payload, then body().
    asio::const_buffer head() const { return {buf_.data(), headLen_}; }
    asio::const_buffer body() const { return body_; }
    // Points the payload at other bytes of the same length (a copy that a
    // writer may keep after the original is gone).
    void setBody(asio::const_buffer b) {
        if (b.size() == body_.size()) body_ = b;
    }

protected:
    // Validates id and length, then encodes the header. Nothing changes on
    // failure.
    Result<void> packHeader(frame::Type t, frame::Flags f, frame::StreamId id, std::uint64_t length);
    void decodeHeader();
    std::uint32_t u32At(std::size_t off) const;

    std::array<std::uint8_t, 16> buf_{};
    std::uint8_t headLen_ = headerSize;
    std::uint8_t type_ = 0;
    std::uint8_t flags_ = 0;
    frame::StreamId streamId_ = 0;
    std::uint32_t length_ = 0;
    asio::const_buffer body_;

    friend class FramerImpl;
};

class Data : public Frame {
public:
    // Type DATA, length = data.size(), flags SYN and/or FIN.
    Result<void> Pack(frame::StreamId id, asio::const_buffer data, bool fin, bool syn);
    bool Fin() const { return Flags().IsSet(FlagFin); }
    bool Syn() const { return Flags().IsSet(FlagSyn); }
    PayloadReader& Reader() { return reader_; }
    asio::const_buffer Bytes() const { return body_; }

private:
    friend class FramerImpl;
    PayloadReader reader_;
};

class Rst : public Frame {
public:
    Result<void> Pack(frame::StreamId id, frame::ErrorCode code);
    frame::ErrorCode ErrorCode() const { return static_cast<frame::ErrorCode>(u32At(8)); }
};

class WndInc : public Frame {
public:
    // Fails with "invalid window increment: %d" unless 1 <= inc <= 0x7FFFFFFF.
    Result<void> Pack(frame::StreamId id, std::uint32_t inc);
    // The received increment with the reserved bit 31 cleared.
    std::uint32_t WindowIncrement() const { return u32At(8) & 0x7FFFFFFFu; }
};

class GoAway : public Frame {
public:
    Result<void> Pack(frame::StreamId lastStreamId, frame::ErrorCode code, asio::const_buffer debug);
    frame::StreamId LastStreamId() const { return u32At(8); }
    frame::ErrorCode ErrorCode() const { return static_cast<frame::ErrorCode>(u32At(12)); }
    PayloadReader& Debug() { return reader_; }
    asio::const_buffer debugBytes() const { return body_; }

private:
    friend class FramerImpl;
    PayloadReader reader_;
};

// Any type from 4 to 15: the payload is not interpreted, and such a frame
// cannot be written.
class Unknown : public Frame {
public:
    frame::PayloadReader& PayloadReader() { return reader_; }

private:
    friend class FramerImpl;
    frame::PayloadReader reader_;
};

} // namespace tavro::frame
