// The multiplexer's fixed error values, each a distinct value compared by
// identity (Error::is), with the code that travels in RST and GOAWAY frames.
// Errors of the connection itself are passed on as they are and count as code
// 255 where a code is needed.
#pragma once

#include "lib/base/error.h"
#include "mux/frame/frame.h"

namespace tavro::mux {

using frame::ErrorCode;

constexpr int codeInt(ErrorCode c) {
    return static_cast<int>(c);
}

inline constexpr ErrorKind ErrRemoteGoneAway{"remote gone away", codeInt(ErrorCode::RemoteGoneAway)};
// The text is part of the protocol's error vocabulary, misspelling included.
inline constexpr ErrorKind ErrStreamsExhausted{"streams exhuastated", codeInt(ErrorCode::StreamsExhausted)};
// Writing after the write half was closed; data for a closed stream.
inline constexpr ErrorKind ErrStreamClosed{"stream closed", codeInt(ErrorCode::StreamClosed)};
// The stream was closed by its owner (Close).
inline constexpr ErrorKind ErrClosedByOwner{"stream closed", codeInt(ErrorCode::StreamClosed)};
inline constexpr ErrorKind ErrWriteTimeout{"write timed out", codeInt(ErrorCode::WriteTimeout)};
inline constexpr ErrorKind ErrFlowControl{"flow control violated", codeInt(ErrorCode::FlowControlError)};
inline constexpr ErrorKind ErrSessionClosed{"session closed", codeInt(ErrorCode::SessionClosed)};
inline constexpr ErrorKind ErrPeerEOF{"read EOF from remote peer", codeInt(ErrorCode::PeerEOF)};

// The code of an error as it goes into a GOAWAY or RST frame: its own code,
// or UnknownError for an error that carries none.
inline ErrorCode codeOf(const Error& e) {
    return e.code() != 0 ? static_cast<ErrorCode>(static_cast<std::uint32_t>(e.code()))
                         : ErrorCode::UnknownError;
}

} // namespace tavro::mux
