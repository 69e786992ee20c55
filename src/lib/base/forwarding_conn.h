// The base of connections that wrap another: every call goes to the
// connection below, so a wrapper overrides only what it changes (a rewritten
// Read, a logged Close, its own RemoteAddr).
#pragma once

#include "lib/base/conn.h"

#include <memory>
#include <span>
#include <utility>

namespace tavro {

// Interface is the Conn a wrapper offers, Lower the one it wraps (both Conn,
// or richer interfaces derived from it). A wrapper that changes what Write
// sends overrides Writev too, or Writev would pass its buffers by unchanged:
// Conn::Writev writes them one by one through Write.
template <class Interface = Conn, class Lower = Conn> class ForwardingConn : public Interface {
public:
    explicit ForwardingConn(std::shared_ptr<Lower> lower) : lower_(std::move(lower)) {}

    // The calls return the lower connection's own tasks: forwarding adds no
    // coroutine frame of its own to every read and write.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override { return lower_->Read(buf); }
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override { return lower_->Write(buf); }
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override {
        return lower_->Writev(bufs);
    }
    Task<Result<void>> CloseWrite() override { return lower_->CloseWrite(); }
    bool HalfClosesTcp() const override { return lower_->HalfClosesTcp(); }
    Result<void> Close() override { return lower_->Close(); }
    Addr LocalAddr() const override { return lower_->LocalAddr(); }
    Addr RemoteAddr() const override { return lower_->RemoteAddr(); }
    void SetReadDeadline(Deadline d) override { lower_->SetReadDeadline(d); }
    void SetWriteDeadline(Deadline d) override { lower_->SetWriteDeadline(d); }

    const std::shared_ptr<Lower>& lower() const { return lower_; }

protected:
    std::shared_ptr<Lower> lower_;
};

} // namespace tavro
