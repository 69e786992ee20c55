// A stream of a multiplexed session. It is a Conn: TLS, Join, capture and the
// HTTP parsers run over it like over a TCP connection.
//
// Writing sends the caller's bytes without copying them (the caller waits
// until the writer task has written them), bounded by the peer's window.
// Reading takes from a buffer that the session's reader task fills without
// ever waiting for the application; every read returns its bytes to the
// peer's window at once.
#pragma once

#include "mux/session.h"

#include <memory>
#include <string>

namespace tavro::mux {

class Stream final : public Conn {
public:
    // Streams are made by their session (see Config::newStream).
    Stream(SessionPtr session, frame::StreamId id, std::uint32_t windowSize, bool fin, bool init);
    ~Stream() override;

    // Reads buffered bytes, waiting for some. After the peer's FIN: ErrEOF;
    // after a reset or the session's death: that error.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    // Writes all bytes as DATA frames of at most the peer's window. Fails with
    // ErrStreamClosed after CloseWrite, ErrClosedByOwner after Close, and
    // ErrWriteTimeout when the write deadline passes (the stream stays usable).
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override;
    // Sends FIN (with SYN when nothing was sent yet). Reading goes on.
    Task<Result<void>> CloseWrite() override;
    // Sends FIN if not sent yet, fails both directions and forgets the stream.
    // Bytes already received can still be read. Always succeeds.
    Result<void> Close() override;

    tavro::Addr LocalAddr() const override;
    tavro::Addr RemoteAddr() const override;
    // Accepted and without effect: a blocked read is never interrupted.
    void SetReadDeadline(Deadline) override {}
    // Bounds each frame's wait for window, queueing and writing.
    void SetWriteDeadline(Deadline d) override { writeDeadline_ = d; }

    frame::StreamId Id() const { return id_; }
    mux::Session& Session() const { return *session_; }

private:
    friend class mux::Session;

    Task<Result<std::size_t>> writeLocked(asio::const_buffer data, bool fin);
    Task<Result<std::size_t>> takeWindow(std::size_t want);
    // Called by the session when one of this stream's DATA frames is about to
    // be queued: false when the write side was closed meanwhile.
    bool admit(const frame::Frame& f);
    void unadmit(const frame::Frame& f);

    // Reader task side.
    Task<Result<void>> handleData(frame::Data& f);
    void addWindow(std::uint32_t inc);
    void closeWith(const Error& e);
    void resetWith(ErrorCode code, const Error& e);

    // Hands n read bytes back to the peer's window, with the receive
    // window's growth when it is due.
    void returnWindow(std::size_t n);

    void setWindowError(const Error& e);
    void setRecvError(const Error& e);
    void halfClose(std::uint8_t bit);

    static constexpr std::uint8_t readHalf = 1, writeHalf = 2;

    SessionPtr session_;
    frame::StreamId id_;
    std::uint32_t windowSize_;
    std::uint32_t recvLimit_; // most bytes the peer may have sent and we not yet read
    std::uint64_t readSinceGrow_ = 0;
    std::int64_t window_; // bytes the peer still accepts
    std::uint8_t closedState_ = 0;
    bool synSent_;
    bool finQueued_ = false;
    bool resetDone_ = false;
    // Sticky errors, allocated only when set (an idle stream stays small).
    std::unique_ptr<Error> windowErr_;
    std::unique_ptr<Error> recvErr_;
    Event windowEv_;
    Event readEv_;
    AsyncMutex writeLock_;
    Deadline writeDeadline_{};
    RecvBuffer buf_;
    // A read waiting with an empty buffer: the reader task moves payload
    // straight into the caller's memory instead of through buf_ (one copy
    // less on the hot path). Only set while that read is suspended.
    struct DirectRead {
        std::uint8_t* data;
        std::size_t cap;
        std::size_t got;
    };
    DirectRead* direct_ = nullptr;
    // Bytes a cancelled read had already been given, handed back: the next
    // read takes them before anything in buf_ (which may be mid-fill then).
    std::unique_ptr<std::string> unread_;
    detail::WriteReq* pendingWnd_ = nullptr; // a queued window update that can still grow
};

} // namespace tavro::mux
