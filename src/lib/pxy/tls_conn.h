// TLS client over any Conn: the https proxy connection here, and whatever
// else needs TLS over a connection that is not a plain socket (the tunnel
// connection through a proxy).
#pragma once

#include "lib/base/conn.h"
#include "lib/pxy/conn_stream.h"
#include "lib/pxy/dialer.h"

#include <boost/asio/ssl.hpp>
#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace tavro::pxy {

class TlsConn final : public Conn {
public:
    // The context must be a client context; it is shared, not copied.
    TlsConn(Executor ex, ConnPtr lower, SslContextPtr ctx);

    // The name sent as SNI (not for IP literals) and the name the server's
    // certificate must match (DNS name or IP address).
    Result<void> SetServerName(const std::string& name);
    // Application protocols offered, in order of preference.
    Result<void> SetALPN(const std::vector<std::string>& protos);
    // Runs the client handshake; bounded by the deadlines of this connection.
    Task<Result<void>> Handshake();
    // The negotiated application protocol, empty when none was.
    std::string NegotiatedProtocol() const;

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    // Small pieces are joined into one write, so that they travel in one
    // record instead of one record each.
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override;
    // Sends close_notify without waiting for the peer's; reading goes on.
    Task<Result<void>> CloseWrite() override;
    // Closes the connection underneath (no close_notify: Close never waits).
    Result<void> Close() override;
    Addr LocalAddr() const override { return lower_->LocalAddr(); }
    Addr RemoteAddr() const override { return lower_->RemoteAddr(); }
    void SetReadDeadline(Deadline d) override { lower_->SetReadDeadline(d); }
    void SetWriteDeadline(Deadline d) override { lower_->SetWriteDeadline(d); }

    const ConnPtr& lower() const { return lower_; }

private:
    Error readError(const error_code& ec);
    Error writeError(const error_code& ec);

    ConnPtr lower_;
    SslContextPtr ctx_;
    asio::ssl::stream<ConnStream> stream_;
    std::shared_ptr<ConnStreamErrors> errs_;
    std::vector<char> joined_;
    bool closed_ = false;
    bool writeClosed_ = false;
};

// Makes ssl send name as SNI (not for IP literals) and check the peer's
// certificate against it (DNS name or IP address) and the context's roots.
Result<void> setServerName(SSL* ssl, const std::string& name);

// The error of a failed client handshake: the certificate check's reason
// when that is what failed.
Error handshakeError(SSL* ssl, const error_code& ec);

// Wraps lower in TLS as a client of serverName and completes the handshake
// within the connection's deadlines. On failure lower is closed.
Task<Result<std::shared_ptr<TlsConn>>> tlsClient(ConnPtr lower, SslContextPtr ctx, std::string serverName);

} // namespace tavro::pxy
