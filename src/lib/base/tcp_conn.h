// Conn over a TCP socket, with TCP_NODELAY set on every connection, and the
// dialing and listening helpers built on it.
#pragma once

#include "lib/base/conn.h"
#include "lib/base/tcp_read.h"

#include <functional>
#include <memory>
#include <string>

namespace tavro {

class TcpConn final : public Conn {
public:
    explicit TcpConn(asio::ip::tcp::socket sock);

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override;
    Task<Result<void>> CloseWrite() override;
    bool HalfClosesTcp() const override { return true; }
    Result<void> Close() override;
    Addr LocalAddr() const override { return local_; }
    Addr RemoteAddr() const override { return remote_; }
    void SetReadDeadline(Deadline d) override { readDeadline_ = d; }
    void SetWriteDeadline(Deadline d) override { writeDeadline_ = d; }

    asio::ip::tcp::socket& socket() { return sock_; }

private:
    template <class Op> Task<Result<std::size_t>> withDeadline(Deadline d, Op op);

    TcpSocket sock_;
    Addr local_, remote_;
    Deadline readDeadline_{}, writeDeadline_{};
    bool closed_ = false;
};

// "host:port" text of an endpoint, IPv6 in brackets.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// Translates an Asio error into ours: end of stream, cancellation after a
// passed deadline, a closed socket, or the system's message.
Error fromAsio(const error_code& ec);

// Dials "host:port" (or "[v6]:port") with the system resolver; the host must
// be an IP literal or a name the system resolves.
Task<Result<ConnPtr>> dialTcp(std::string hostPort);

// Splits "host:port" / "[v6]:port"; no error on a missing port, the port is
// then empty.
struct HostPort {
    std::string host, port;
};
Result<HostPort> splitHostPort(std::string_view hostPort);

// Listens on "host:port" ("localhost" is 127.0.0.1, an empty host every
// address); errors read "listen tcp ADDR: bind: REASON".
Result<asio::ip::tcp::acceptor> listenTcp(const Executor& ex, const std::string& addr);

// Accepts on acc until it is closed, handing each connection to onConn (which
// must not block: it spawns what serves the connection). A failed accept (out
// of descriptors, a connection reset before it was taken) is reported to
// onFailure, when given, and followed by a short pause instead of a spin.
Task<void> acceptTcp(std::shared_ptr<asio::ip::tcp::acceptor> acc, std::function<void(ConnPtr)> onConn,
                     std::function<void(const Error&)> onFailure = nullptr);

} // namespace tavro
