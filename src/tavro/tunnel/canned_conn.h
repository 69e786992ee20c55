// In-memory connections: a fixed answer to read and a sink for whatever is
// written. They stand in for the local service when it cannot be reached (the
// 502 page, or nothing at all), and play the public client of a replay.
#pragma once

#include "lib/base/async.h"
#include "lib/base/conn.h"

#include <memory>
#include <string>

namespace tavro {

// Where a canned connection's writes go.
class writeSink {
public:
    virtual ~writeSink() = default;
    virtual Result<std::size_t> Write(asio::const_buffer b) = 0;
    virtual Result<void> Close() = 0;
};

// Accepts and drops everything; closing succeeds.
std::shared_ptr<writeSink> discard();

// Reads the fixed bytes, then end of stream; writes go to the sink. No local
// or remote address; deadlines are accepted and do nothing.
class cannedConn : public Conn {
public:
    cannedConn(std::string bytes, std::shared_ptr<writeSink> sink)
        : bytes_(std::move(bytes)), sink_(std::move(sink)) {}

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    Task<Result<void>> CloseWrite() override;
    Result<void> Close() override { return sink_->Close(); }
    Addr LocalAddr() const override { return {}; }
    Addr RemoteAddr() const override { return {}; }
    void SetReadDeadline(Deadline) override {}
    void SetWriteDeadline(Deadline) override {}

protected:
    // Copies from the remaining bytes; 0 once they are used up.
    std::size_t take(asio::mutable_buffer buf);

    std::string bytes_;
    std::size_t off_ = 0;
    std::shared_ptr<writeSink> sink_;
};

// The public client of a replay: reads the request bytes, then waits until
// the connection is closed before it reports end of stream, so the local
// service sees an open connection until the response has come back.
class cannedClientConn final : public cannedConn {
public:
    cannedClientConn(const Executor& ex, std::string bytes);

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    // The first call wakes a waiting read and closes the sink; later calls
    // succeed and do nothing.
    Result<void> Close() override;

private:
    bool closed_ = false;
    Signal closedSig_;
};

} // namespace tavro
