// TLS over any Conn: a TCP connection, a proxy's connection, a multiplexed
// stream, or another TLS connection. OpenSSL only ever sees our own in-memory
// BIO; all network I/O is ours, which gives us what a socket-bound TLS stream
// cannot:
//   - one Read and one Write in flight at once, from different coroutines;
//   - exactly one reader of the connection below;
//   - CloseWrite that sends close_notify and returns at once, leaving the
//     read direction open until the peer's own close_notify.
//
//   auto tls = tls::TlsConn::Client(tcp, ctx, {.ServerName = "example.net", .ALPN = {"h2"}});
//   auto hs = co_await (*tls)->Handshake();
#pragma once

#include "lib/base/forwarding_conn.h"
#include "lib/base/sync.h"
#include "lib/tls/context.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct x509_st X509;

namespace tavro::tls {

struct X509Deleter {
    void operator()(X509* x) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The server's choice among the application protocols a client offers, in
// the client's order; nullopt negotiates none.
using ALPNSelector = std::function<std::optional<std::string>(const std::vector<std::string>& offered)>;

// A selector that picks the first of supported (server preference) that the
// client offers.
ALPNSelector preferALPN(std::vector<std::string> supported);

struct ClientOptions {
    // Sent as SNI and matched against the server's certificate. An IP
    // address is matched against the certificate's IP names and never sent
    // as SNI. Empty: no SNI and no name check (the chain is still verified).
    std::string ServerName;
    // Offered application protocols, most preferred first.
    std::vector<std::string> ALPN;
    // Accepts any certificate. For tests and for local services with
    // throw-away certificates, never for the tunnel server.
    bool InsecureSkipVerify = false;
    // Lets the peer end the stream without close_notify: Read then reports
    // ErrEOF instead of ErrUnexpectedEOF. Only for protocols that frame their
    // own ends.
    bool AllowTruncation = false;
    // Most bytes taken from the connection below at once.
    std::size_t ReadBuffer = 64 * 1024;
    // With GrowReadBuffer the buffer starts at 8 KiB (or ReadBuffer, when
    // smaller) and doubles while reads fill it, so that the many idle
    // connections a server holds stay small and a bulk transfer still moves
    // in large reads; without, it is ReadBuffer from the first read.
    bool GrowReadBuffer = false;
    // CloseWrite also ends the write direction of the connection below once
    // close_notify is out, for peers that wait for the transport's end.
    // Leave it off when the connection below carries more after this one
    // (TLS over TLS, a stream that is reused).
    bool CloseWriteBelow = false;
};

struct ServerOptions {
    // Chooses the application protocol; without it none is negotiated. The
    // choice goes through a callback installed on the context, so other
    // connections made from the same context outside TlsConn negotiate none.
    ALPNSelector SelectALPN;
    bool AllowTruncation = false;
    std::size_t ReadBuffer = 64 * 1024;
    bool GrowReadBuffer = false;
    bool CloseWriteBelow = false;
};

class TlsConn final : public ForwardingConn<>, public std::enable_shared_from_this<TlsConn> {
public:
    // A client over lower. Fails only when the options cannot be applied (a
    // protocol name longer than 255 bytes, an unusable server name).
    static Result<std::shared_ptr<TlsConn>> Client(ConnPtr lower, SslContextPtr ctx, ClientOptions opts);
    // A server over lower; it asks for and verifies client certificates when
    // the context does.
    static Result<std::shared_ptr<TlsConn>> Server(ConnPtr lower, SslContextPtr ctx, ServerOptions opts = {});

    ~TlsConn() override;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    // Runs the handshake once; later calls return its result. Read and Write
    // run it themselves when it has not been run. Bounded by the deadlines of
    // the connection below. A certificate that fails verification is
    // "tls: failed to verify certificate: REASON".
    Task<Result<void>> Handshake();
    bool HandshakeComplete() const { return hsDone_; }

    // The negotiated application protocol, empty when none was.
    std::string NegotiatedProtocol() const;
    // The peer's certificate (null when it sent none).
    X509Ptr PeerCertificate() const;
    // The name in SNI: the one the client asked for on the server side, the
    // one sent on the client side; empty when none.
    std::string ServerName() const;
    // The TLS version in use, e.g. "TLSv1.3".
    std::string Version() const;
    SSL* native() const { return ssl_; }

    // Decrypted bytes. The peer's close_notify is ErrEOF; the connection
    // below ending without one is ErrUnexpectedEOF (see AllowTruncation).
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    // Small buffers are gathered into records of up to 16 KiB; the records of
    // one call leave in one write to the connection below (very large calls
    // in a few, so memory stays bounded).
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override;
    // Sends close_notify and returns; the connection below stays open (see
    // CloseWriteBelow) and reading goes on until the peer's close_notify.
    // Later writes fail.
    Task<Result<void>> CloseWrite() override;
    // Closes the connection below (without close_notify: Close never waits).
    // A second call is ErrClosed.
    Result<void> Close() override;

    // close_notify is not a TCP half close, whatever lies below.
    bool HalfClosesTcp() const override { return false; }

    // Buffers handed between OpenSSL and the connection below; public for the
    // BIO callbacks only.
    struct Io;

private:
    struct Private {};

public:
    struct Settings {
        bool allowTruncation;
        std::size_t readBuffer;
        bool growReadBuffer;
        bool closeWriteBelow;
    };
    TlsConn(Private, ConnPtr lower, SslContextPtr ctx, SSL* ssl, Settings settings);

private:
    Task<Result<void>> handshakeLocked();
    // Sends what OpenSSL has written; the caller holds writeMu_.
    Task<Result<void>> flushLocked(bool keepLarge);
    // The same, taking writeMu_ itself.
    Task<Result<void>> flush();
    static Task<void> backgroundFlush(std::shared_ptr<TlsConn> self);
    // Reads once from the connection below into the BIO's input.
    Task<Result<void>> fill();
    // Lets a task of its own send output that reading produced (TLS 1.3
    // key update answers, alerts), so the reader never waits for the writer.
    void flushInBackground(const Executor& ex);
    Task<Result<std::size_t>> writeAll(std::span<const asio::const_buffer> bufs);
    Result<void> sslWrite(const void* data, std::size_t n);
    Error sslError(int sslErr);
    Error readFailure(int sslErr);

    SslContextPtr ctx_;
    SSL* ssl_;
    BIO* bio_;
    std::unique_ptr<Io> io_;
    Settings settings_;

    AsyncMutex hsMu_, writeMu_;
    bool hsDone_ = false;
    std::optional<Error> hsErr_;
    std::optional<Error> readErr_;  // sticky: every later Read returns it
    std::optional<Error> writeErr_; // sticky: the stream below is unusable
    bool flushing_ = false;         // a background flush is queued
    bool writeClosed_ = false;
    bool closed_ = false;
    std::vector<char> stage_; // small buffers gathered into one record
};

// Wraps lower in TLS as a client and completes the handshake. On failure
// lower is closed.
Task<Result<std::shared_ptr<TlsConn>>> dialTLS(ConnPtr lower, SslContextPtr ctx, ClientOptions opts);

// Whether the text is an IP address (v4 or v6, no brackets).
bool isIPLiteral(std::string_view host);

} // namespace tavro::tls
