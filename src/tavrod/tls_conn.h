// TLS over any Conn, client or server side. OpenSSL works on our own buffers
// through a small BIO: records are decrypted out of one input buffer, and
// everything a write produces (many records at once) goes to the transport in
// one write, so small frames share records and large writes share system
// calls.
#pragma once

#include "lib/base/conn.h"
#include "lib/base/sync.h"

#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace tavro::tavrod {

// Owning handle of an SSL_CTX (reference counted by OpenSSL).
class TlsContext {
public:
    TlsContext() = default;
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx, &SSL_CTX_free) {}
    SSL_CTX* get() const { return ctx_.get(); }
    explicit operator bool() const { return ctx_ != nullptr; }

private:
    std::shared_ptr<SSL_CTX> ctx_;
};

// The oldest queued OpenSSL error as text ("what" when there is none), and
// the queue cleared.
std::string sslError(const char* what);

class TlsConn final : public Conn {
public:
    enum class Role { Client, Server };

    // inCapacity: most bytes read from the transport at a time. The buffer
    // starts small and grows only while reads come back full, so that the
    // many idle connections a server holds stay cheap.
    TlsConn(ConnPtr transport, const TlsContext& ctx, Role role, std::size_t inCapacity = 64 * 1024);
    ~TlsConn() override;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    // Client side: the name sent as SNI and checked against the certificate
    // (host name or IP address). Call before Handshake.
    void SetServerName(const std::string& name);
    // Client side: application protocols to offer, in order of preference.
    void SetAlpn(const std::vector<std::string>& protos);

    Task<Result<void>> Handshake();

    // The negotiated application protocol ("" when none).
    std::string Alpn() const;
    // Server side: the name the client asked for ("" when none).
    std::string ServerName() const;

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override;
    // Sends close_notify and ends the transport's write side; reading goes on.
    Task<Result<void>> CloseWrite() override;
    Result<void> Close() override;
    Addr LocalAddr() const override { return t_->LocalAddr(); }
    Addr RemoteAddr() const override { return t_->RemoteAddr(); }
    void SetReadDeadline(Deadline d) override { t_->SetReadDeadline(d); }
    void SetWriteDeadline(Deadline d) override { t_->SetWriteDeadline(d); }

    const ConnPtr& transport() const { return t_; }

private:
    friend struct TlsBio;

    // Reads more bytes from the transport into the input buffer.
    Task<Result<void>> fill();
    // Sends everything OpenSSL has produced so far; one flusher at a time, in
    // order.
    Task<Result<void>> flush();
    // Encrypts into the output buffer (never blocks).
    Result<void> encrypt(const std::uint8_t* p, std::size_t n);
    Task<Result<std::size_t>> writeBuffers(std::span<const asio::const_buffer> bufs);

    ConnPtr t_;
    SSL* ssl_ = nullptr;
    std::vector<std::uint8_t> in_;
    std::size_t inCap_ = 0;
    std::size_t inPos_ = 0, inEnd_ = 0;
    bool inEof_ = false;
    std::vector<std::uint8_t> out_, sending_;
    std::string staging_;
    bool flushing_ = false;
    Event flushEv_;
    AsyncMutex writeLock_;
    std::unique_ptr<Error> writeErr_;
    bool closed_ = false;
    bool shutdownSent_ = false;
};

using TlsConnPtr = std::shared_ptr<TlsConn>;

} // namespace tavro::tavrod
