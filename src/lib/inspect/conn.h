// The observing connection: every byte read from or written to the wrapped
// connection is also handed, unchanged, to a pipe that a parser reads.
#pragma once

#include "lib/base/forwarding_conn.h"
#include "lib/inspect/pipe.h"

namespace tavro::inspect {

class inspectConn final : public ForwardingConn<> {
public:
    inspectConn(ConnPtr conn, PipePtr readPipe, PipePtr writePipe);
    ~inspectConn() override;

    // Reads from the wrapped connection and returns the bytes once they are
    // handed to the read pipe. A failed read ends the read pipe.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    // Writes to the wrapped connection, then into the write pipe. A failed
    // write ends the write pipe.
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override;
    // The write direction has ended, so has the write pipe.
    Task<Result<void>> CloseWrite() override;
    // Closes the wrapped connection, then both pipes; the wrapped
    // connection's result.
    Result<void> Close() override;

    const ConnPtr& wrapped() const { return lower_; }

private:
    PipePtr readPipe_, writePipe_;
};

// The observing connection with its two pipes: the bytes written to it and
// the bytes read from it.
struct Observed {
    ConnPtr conn;
    PipePtr written;
    PipePtr read;
};

// Wraps conn. The pipes hand over one write at a time, so somebody must read
// both of them (to their end) for the connection to make progress.
Observed Conn(const Executor& ex, ConnPtr conn, std::shared_ptr<Signal> writtenWake = nullptr,
              std::shared_ptr<Signal> readWake = nullptr);

} // namespace tavro::inspect
