/*
 * Runs a TLS client over another Conn: stream_ does the TLS work on a ConnStream that wraps the
 * lower connection, and the methods turn its error codes into this library's errors. errs_ is
 * shared with that ConnStream, and an error found there is preferred to the code asio reports. The
 * server name and protocols must be set before Handshake, since they go into its first message;
 * tlsClient sets the name, then shakes hands. closed_ and writeClosed_ turn away calls made after
 * Close or CloseWrite.
 */
#include "lib/pxy/tls_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace tavro::pxy {

// Members are initialised in declaration order, which this relies on: lower is copied before it is
// moved into the stream, ctx_ exists before stream_ uses it, and errs_ comes from the finished
// stream.
TlsConn::TlsConn(Executor ex, ConnPtr lower, SslContextPtr ctx)
    : lower_(lower), ctx_(std::move(ctx)), stream_(ConnStream(std::move(ex), std::move(lower)), *ctx_),
      errs_(stream_.next_layer().errors()) {}

Result<void> setServerName(SSL* ssl, const std::string& name) {
    // Comes before the return for an empty name, so the certificate chain is verified even then,
    // just not matched against a name.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (name.empty()) return {};
    error_code ec;
    (void)asio::ip::make_address(name, ec);
    if (!ec) {
        // An address is checked against the certificate's IP names and never
        // sent as SNI.
        if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()))
            return fail("tls: invalid server address " + name);
        return {};
    }
    if (!SSL_set_tlsext_host_name(ssl, name.c_str())) return fail("tls: invalid server name " + name);
    // Refuses patterns such as "www*.example.com"; a whole-label "*.example.com" still matches.
    // The flag applies to the name set on the next line.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!SSL_set1_host(ssl, name.c_str())) return fail("tls: invalid server name " + name);
    return {};
}

// After a failed certificate check ec holds only a general message; the verify result kept in ssl
// tells the reason, such as an expired certificate.
Error handshakeError(SSL* ssl, const error_code& ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return Error(std::string("tls: failed to verify certificate: ") +
                     X509_verify_cert_error_string(verify));
    return Error("tls: " + ec.message());
}

Result<void> TlsConn::SetServerName(const std::string& name) {
    return setServerName(stream_.native_handle(), name);
}

Result<void> TlsConn::SetALPN(const std::vector<std::string>& protos) {
    // Each name is preceded by its length in one byte: "h2" and "http/1.1" become 02 h2 08
    // http/1.1, 11 bytes of names and lengths after the first.
    std::string wire;
    for (const auto& p : protos) {
        if (p.empty() || p.size() > 255) return fail("tls: invalid application protocol \"" + p + "\"");
        wire += static_cast<char>(p.size());
        wire += p;
    }
    // Unlike the other SSL setters used here, this one returns 0 on success.
    if (SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0)
        return fail("tls: cannot offer application protocols");
    return {};
}

std::string TlsConn::NegotiatedProtocol() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(const_cast<asio::ssl::stream<ConnStream>&>(stream_).native_handle(), &p, &n);
    // p points into the SSL object and is not zero-terminated, so the text is copied by length.
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

Error TlsConn::readError(const error_code& ec) {
    // Taking the error also clears it, so it is reported once. The write slot is looked at too
    // because a TLS read may itself have to send.
    if (errs_->read) return *std::exchange(errs_->read, std::nullopt);
    if (errs_->write) return *std::exchange(errs_->write, std::nullopt);
    // Many peers end the stream without close_notify; like a TCP end, that
    // is the end of the data, not a failure.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error(ErrEOF);
    if (ec == asio::error::operation_aborted) return Error(ErrClosed);
    return Error("tls: " + ec.message());
}

Error TlsConn::writeError(const error_code& ec) {
    if (errs_->write) return *std::exchange(errs_->write, std::nullopt);
    if (errs_->read) return *std::exchange(errs_->read, std::nullopt);
    if (ec == asio::error::operation_aborted) return Error(ErrClosed);
    return Error("tls: " + ec.message());
}

Task<Result<void>> TlsConn::Handshake() {
    if (closed_) co_return fail(ErrClosed);
    // A handshake both reads and writes, so stale errors of both directions are cleared.
    errs_->read.reset();
    errs_->write.reset();
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, nothrow);
    if (!ec) co_return Result<void>{};
    // A rejected certificate is reported ahead of any transport error that came with it.
    if (SSL_get_verify_result(stream_.native_handle()) != X509_V_OK)
        co_return fail(handshakeError(stream_.native_handle(), ec));
    co_return fail(readError(ec));
}

Task<Result<std::size_t>> TlsConn::Read(asio::mutable_buffer buf) {
    if (closed_) co_return fail(ErrClosed);
    if (buf.size() == 0) co_return 0;
    errs_->read.reset();
    auto [ec, n] = co_await stream_.async_read_some(buf, nothrow);
    if (ec) co_return fail(readError(ec));
    co_return n;
}

Task<Result<std::size_t>> TlsConn::Write(asio::const_buffer buf) {
    if (closed_ || writeClosed_) co_return fail(ErrClosed);
    errs_->write.reset();
    // async_write goes on until the whole buffer is taken, so on success n is the full size.
    auto [ec, n] = co_await asio::async_write(stream_, buf, nothrow);
    if (ec) co_return fail(writeError(ec));
    co_return n;
}

Task<Result<std::size_t>> TlsConn::Writev(std::span<const asio::const_buffer> bufs) {
    static constexpr std::size_t joinLimit = 64 * 1024;
    std::size_t total = 0;
    for (const auto& b : bufs)
        total += b.size();
    // A 9-byte header with a 1000-byte body is joined into one 1009-byte write; beyond 64 KiB the
    // copy is skipped and the base class handles the pieces.
    if (bufs.size() <= 1 || total > joinLimit) {
        auto n = co_await Conn::Writev(bufs);
        co_return n;
    }
    // joined_ keeps its capacity between calls and must stay untouched until Write ends, so only
    // one Writev may run at a time.
    joined_.clear();
    for (const auto& b : bufs) {
        const char* p = static_cast<const char*>(b.data());
        joined_.insert(joined_.end(), p, p + b.size());
    }
    asio::const_buffer one(joined_.data(), joined_.size());
    auto n = co_await Write(one);
    co_return n;
}

Task<Result<void>> TlsConn::CloseWrite() {
    if (closed_ || writeClosed_) co_return fail(ErrClosed);
    // Set before the first suspension, so a Write started during the shutdown is refused.
    writeClosed_ = true;
    errs_->write.reset();
    // A TLS shutdown waits for the peer's close_notify, which a half-closing
    // peer sends only when it is done. Marking it as received lets the
    // shutdown send ours and return; the mark is taken back afterwards so
    // that reading goes on until the peer's own end.
    SSL* ssl = stream_.native_handle();
    int before = SSL_get_shutdown(ssl);
    SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await stream_.async_shutdown(nothrow);
    // Only a mark that was there before survives. Starting from no flags, sent and received are
    // both set after the shutdown, and sent alone remains.
    SSL_set_shutdown(ssl,
                     (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
    if (ec) co_return fail(writeError(ec));
    co_return Result<void>{};
}

Result<void> TlsConn::Close() {
    if (closed_) return fail(ErrClosed);
    closed_ = true;
    return lower_->Close();
}

Task<Result<std::shared_ptr<TlsConn>>> tlsClient(ConnPtr lower, SslContextPtr ctx, std::string serverName) {
    auto ex = co_await asio::this_coro::executor;
    // lower is copied, not moved, because the failure paths below still close it.
    auto tls = std::make_shared<TlsConn>(ex, lower, std::move(ctx));
    auto named = tls->SetServerName(serverName);
    if (!named) {
        (void)lower->Close();
        co_return fail(named.error());
    }
    auto hs = co_await tls->Handshake();
    if (!hs) {
        (void)lower->Close();
        co_return fail(hs.error());
    }
    co_return tls;
}

} // namespace tavro::pxy
