// Conn: the byte stream every part of the agent passes around. TCP sockets,
// TLS, multiplexed streams, the gzip connection, logged and capturing wrappers
// all implement it, so TLS termination, Join, capture and the HTTP parsers work
// over any of them.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace tavro {

using Clock = std::chrono::steady_clock;
// A point in time after which an operation fails with ErrTimeout. The
// default-constructed value means "no deadline".
using Deadline = Clock::time_point;
inline constexpr Deadline noDeadline{};

struct Addr {
    std::string network; // "tcp", "unix", ...
    std::string address; // "127.0.0.1:4040", "[::1]:80"
    const std::string& str() const { return address; }
    bool operator==(const Addr&) const = default;
};

class Conn {
public:
    virtual ~Conn() = default;

    // Reads at least one byte into buf (unless buf is empty). The end of the
    // stream is the error ErrEOF; a passed read deadline is ErrTimeout.
    virtual Task<Result<std::size_t>> Read(asio::mutable_buffer buf) = 0;

    // Writes all of buf; returns the number of bytes written (all of them on
    // success).
    virtual Task<Result<std::size_t>> Write(asio::const_buffer buf) = 0;

    // Writes all buffers in order. Implementations hand them to the layer
    // below in one piece where they can (one system call, one TLS record).
    virtual Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs);

    // Ends the write direction: the peer reads end of stream. Reading goes on.
    virtual Task<Result<void>> CloseWrite() = 0;
    // Whether CloseWrite shuts down the sending side of a TCP connection (a
    // TCP connection itself, or a wrapper that hands CloseWrite to one).
    // The agent's Join keeps such a connection half open and closes others.
    virtual bool HalfClosesTcp() const { return false; }

    // Closes both directions at once and fails pending operations. Never
    // waits. Closing twice is harmless; implementations say what the second
    // call returns.
    virtual Result<void> Close() = 0;

    virtual Addr LocalAddr() const = 0;
    virtual Addr RemoteAddr() const = 0;

    // Deadlines apply to operations that start after they are set and to the
    // ones in progress at the time of the next wait.
    virtual void SetReadDeadline(Deadline d) = 0;
    virtual void SetWriteDeadline(Deadline d) = 0;
    void SetDeadline(Deadline d) {
        SetReadDeadline(d);
        SetWriteDeadline(d);
    }
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes, or fails (ErrEOF only when nothing was read,
// "unexpected EOF" after a partial read).
Task<Result<void>> ReadFull(Conn& c, asio::mutable_buffer buf);

inline constexpr ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

} // namespace tavro
