// Typed streams: every stream opened through this layer starts with a 32-bit
// big-endian stream type, which the accepting side reads before it hands the
// stream on. The tunnel protocol and the heartbeat tell their streams apart
// by it.
#pragma once

#include "lib/base/forwarding_conn.h"
#include "mux/stream.h"

#include <cstdint>
#include <memory>

namespace tavro::mux {

using StreamType = std::uint32_t;

// An accepted stream together with its type.
class TypedStream final : public ForwardingConn<Conn, Stream> {
public:
    TypedStream(StreamPtr s, mux::StreamType t) : ForwardingConn(std::move(s)), type_(t) {}

    mux::StreamType StreamType() const { return type_; }
    frame::StreamId Id() const { return lower_->Id(); }
    const StreamPtr& stream() const { return lower_; }

private:
    mux::StreamType type_;
};
using TypedStreamPtr = std::shared_ptr<TypedStream>;

class TypedStreamSession {
public:
    explicit TypedStreamSession(SessionPtr s) : s_(std::move(s)) {}

    // Plain streams, without a type.
    Result<StreamPtr> OpenStream() { return s_->OpenStream(); }
    Result<ConnPtr> Open() { return s_->Open(); }
    // Opens a stream and writes its type; the type travels with SYN in the
    // stream's first frame. A failed write is returned; the stream stays open.
    Task<Result<StreamPtr>> OpenTypedStream(StreamType t);
    // Accepts a stream and reads its type; a stream whose type cannot be read
    // is closed and the error returned.
    Task<Result<TypedStreamPtr>> AcceptTypedStream();
    Task<Result<TypedStreamPtr>> AcceptStream() { return AcceptTypedStream(); }
    Task<Result<ConnPtr>> Accept();

    Result<void> Close() { return s_->Close(); }
    Task<WaitResult> Wait() { return s_->Wait(); }
    tavro::Addr Addr() const { return s_->Addr(); }
    tavro::Addr LocalAddr() const { return s_->LocalAddr(); }
    tavro::Addr RemoteAddr() const { return s_->RemoteAddr(); }

    const SessionPtr& session() const { return s_; }

private:
    SessionPtr s_;
};

} // namespace tavro::mux
