#include "lib/tls/tls_conn.h"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstring>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace tavro::tls {

namespace {

// TLS records carry at most this much plaintext; gathering small buffers up
// to it keeps the per-record overhead (header, tag, system calls below) low.
constexpr std::size_t maxRecord = 16 * 1024;
// The first read buffer: a handshake flight or a few small records.
constexpr std::size_t firstReadBuffer = 8 * 1024;
// A large Write is sent on once this much ciphertext is waiting, so memory
// stays bounded whatever the caller hands us.
constexpr std::size_t flushAt = 256 * 1024;
// Output buffers up to this size are kept between writes; larger ones are
// given back so that many idle connections stay small.
constexpr std::size_t keepOut = 128 * 1024;

} // namespace

// Bytes on their way between OpenSSL and the connection below. OpenSSL reads
// and writes them through the BIO callbacks, synchronously.
struct TlsConn::Io {
    std::vector<char> in; // ciphertext read from below, [inBegin, inEnd) not yet consumed
    std::size_t inBegin = 0, inEnd = 0;
    bool inEOF = false;    // the connection below has ended
    std::vector<char> out; // ciphertext waiting to be sent below
    std::vector<char> spare;
    ALPNSelector select;
};

namespace {

int bioWrite(BIO* b, const char* data, int len) {
    auto* io = static_cast<TlsConn::Io*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    io->out.insert(io->out.end(), data, data + len);
    return len;
}

int bioRead(BIO* b, char* data, int len) {
    auto* io = static_cast<TlsConn::Io*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    std::size_t avail = io->inEnd - io->inBegin;
    if (avail == 0) {
        if (io->inEOF) return 0;
        BIO_set_retry_read(b);
        return -1;
    }
    std::size_t n = std::min(avail, static_cast<std::size_t>(std::max(len, 0)));
    std::memcpy(data, io->in.data() + io->inBegin, n);
    io->inBegin += n;
    return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    auto* io = static_cast<TlsConn::Io*>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        return static_cast<long>(io->inEnd - io->inBegin);
    case BIO_CTRL_WPENDING:
        return static_cast<long>(io->out.size());
    case BIO_CTRL_EOF:
        return io->inEOF && io->inBegin == io->inEnd ? 1 : 0;
    default:
        return 0;
    }
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bioDestroy(BIO*) {
    return 1;
}

const BIO_METHOD* bioMethod() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro conn");
        BIO_meth_set_write(meth, bioWrite);
        BIO_meth_set_read(meth, bioRead);
        BIO_meth_set_ctrl(meth, bioCtrl);
        BIO_meth_set_create(meth, bioCreate);
        BIO_meth_set_destroy(meth, bioDestroy);
        return meth;
    }();
    return m;
}

int ioIndex() {
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

int alpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
    auto* io = static_cast<TlsConn::Io*>(SSL_get_ex_data(ssl, ioIndex()));
    if (!io || !io->select) return SSL_TLSEXT_ERR_NOACK;
    std::vector<std::string> offered;
    std::vector<unsigned> at;
    for (unsigned i = 0; i < inlen;) {
        unsigned n = in[i];
        if (n == 0 || i + 1 + n > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
        offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
        at.push_back(i);
        i += 1 + n;
    }
    auto pick = io->select(offered);
    if (!pick) return SSL_TLSEXT_ERR_NOACK;
    for (std::size_t k = 0; k < offered.size(); ++k) {
        if (offered[k] == *pick) {
            *out = in + at[k] + 1;
            *outlen = static_cast<unsigned char>(offered[k].size());
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

std::string reasonText(unsigned long e) {
    const char* r = ERR_reason_error_string(e);
    if (r) return r;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Result<void> applyServerName(SSL* ssl, const std::string& name) {
    if (name.empty()) return {};
    if (isIPLiteral(name)) {
        // An address is checked against the certificate's IP names; SNI
        // never carries addresses.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
            return fail("tls: invalid server address " + name);
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail("tls: invalid server name " + name);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return fail("tls: invalid server name " + name);
    return {};
}

Result<std::string> alpnWire(const std::vector<std::string>& protos) {
    std::string wire;
    for (const auto& p : protos) {
        if (p.empty() || p.size() > 255) return fail("tls: invalid application protocol \"" + p + "\"");
        wire += static_cast<char>(p.size());
        wire += p;
    }
    return wire;
}

const ErrorKind ErrShutdown{"tls: protocol is shutdown"};

// SSL_get_error reads the thread's error queue, so it must be empty before
// each call whose outcome it explains. Clearing it walks every slot of the
// queue, which cost more than decrypting a small record; it is nearly always
// empty already (every failure here clears it), so it is looked at first.
void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

} // namespace

void X509Deleter::operator()(X509* x) const {
    X509_free(x);
}

bool isIPLiteral(std::string_view host) {
    error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
}

ALPNSelector preferALPN(std::vector<std::string> supported) {
    return [supported =
                std::move(supported)](const std::vector<std::string>& offered) -> std::optional<std::string> {
        for (const auto& s : supported) {
            if (std::find(offered.begin(), offered.end(), s) != offered.end()) return s;
        }
        return std::nullopt;
    };
}

TlsConn::TlsConn(Private, ConnPtr lower, SslContextPtr ctx, SSL* ssl, Settings settings)
    : ForwardingConn(std::move(lower)), ctx_(std::move(ctx)), ssl_(ssl), bio_(BIO_new(bioMethod())),
      io_(std::make_unique<Io>()), settings_(settings) {
    settings_.readBuffer = std::max<std::size_t>(settings_.readBuffer, 1);
    BIO_set_data(bio_, io_.get());
    SSL_set_bio(ssl_, bio_, bio_); // one reference, owned by ssl_ from now on
    SSL_set_ex_data(ssl_, ioIndex(), io_.get());
    // Our BIO never pushes back, so every SSL_write completes whole.
    SSL_clear_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_read_ahead(ssl_, 1);
}

TlsConn::~TlsConn() {
    SSL_free(ssl_);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Client(ConnPtr lower, SslContextPtr ctx, ClientOptions opts) {
    SSL* ssl = SSL_new(ctx->native_handle());
    if (!ssl) return fail("tls: cannot create connection: " + reasonText(ERR_get_error()));
    auto c = std::make_shared<TlsConn>(
        Private{}, std::move(lower), std::move(ctx), ssl,
        Settings{opts.AllowTruncation, opts.ReadBuffer, opts.GrowReadBuffer, opts.CloseWriteBelow});
    SSL_set_connect_state(ssl);
    SSL_set_verify(ssl, opts.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    auto named = applyServerName(ssl, opts.ServerName);
    if (!named) return fail(named.error());
    if (!opts.ALPN.empty()) {
        auto wire = alpnWire(opts.ALPN);
        if (!wire) return fail(wire.error());
        if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned>(wire->size())) != 0)
            return fail("tls: cannot offer application protocols");
    }
    return c;
}

Result<std::shared_ptr<TlsConn>> TlsConn::Server(ConnPtr lower, SslContextPtr ctx, ServerOptions opts) {
    SSL* ssl = SSL_new(ctx->native_handle());
    if (!ssl) return fail("tls: cannot create connection: " + reasonText(ERR_get_error()));
    if (opts.SelectALPN) {
        // The callback belongs to the context; it finds each connection's
        // own selector through the connection.
        SSL_CTX_set_alpn_select_cb(ctx->native_handle(), alpnSelect, nullptr);
    }
    auto c = std::make_shared<TlsConn>(
        Private{}, std::move(lower), std::move(ctx), ssl,
        Settings{opts.AllowTruncation, opts.ReadBuffer, opts.GrowReadBuffer, opts.CloseWriteBelow});
    c->io_->select = std::move(opts.SelectALPN);
    SSL_set_accept_state(ssl);
    return c;
}

std::string TlsConn::NegotiatedProtocol() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

X509Ptr TlsConn::PeerCertificate() const {
    return X509Ptr(SSL_get1_peer_certificate(ssl_));
}

std::string TlsConn::ServerName() const {
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? std::string(n) : std::string();
}

std::string TlsConn::Version() const {
    return SSL_get_version(ssl_);
}

// The error of a failed OpenSSL call, taken from OpenSSL's error queue at once
// (before anything else can touch it).
Error TlsConn::sslError(int sslErr) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK && !hsDone_) {
        ERR_clear_error();
        std::string why = X509_verify_cert_error_string(verify);
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            const char* want = SSL_get0_peername(ssl_);
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
            if (!want) want = X509_VERIFY_PARAM_get0_host(param, 0);
            if (want) why += fmt::format(" (certificate is not valid for {})", want);
        }
        return Error("tls: failed to verify certificate: " + why);
    }
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e != 0) return Error("tls: " + reasonText(e));
    if (sslErr == SSL_ERROR_SYSCALL) return Error("tls: connection error");
    return Error(fmt::format("tls: error {}", sslErr));
}

// A failed SSL_read: the connection below ending without close_notify is a
// truncation, anything else is the library's reason.
Error TlsConn::readFailure(int sslErr) {
    if (io_->inEOF && io_->inBegin == io_->inEnd) {
        unsigned long e = ERR_peek_last_error();
        bool eofOnly = sslErr == SSL_ERROR_SYSCALL ||
                       (sslErr == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        if (eofOnly) {
            ERR_clear_error();
            return settings_.allowTruncation ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
        }
    }
    return sslError(sslErr);
}

Task<Result<void>> TlsConn::fill() {
    auto& in = io_->in;
    if (in.empty()) {
        in.resize(settings_.growReadBuffer ? std::min(settings_.readBuffer, firstReadBuffer)
                                           : settings_.readBuffer);
    } else if (io_->inBegin == io_->inEnd && io_->inEnd == in.size() && in.size() < settings_.readBuffer) {
        // The last read filled the buffer: more is coming in bulk. Nothing
        // in it is still wanted, so it is replaced rather than copied.
        std::size_t grown = std::min(settings_.readBuffer, in.size() * 2);
        std::vector<char>().swap(in);
        in.resize(grown);
    }
    if (io_->inBegin == io_->inEnd) io_->inBegin = io_->inEnd = 0;
    auto room = asio::buffer(io_->in.data() + io_->inEnd, io_->in.size() - io_->inEnd);
    auto n = co_await lower_->Read(room);
    if (!n) {
        if (n.error().is(ErrEOF)) {
            io_->inEOF = true;
            co_return Result<void>{};
        }
        co_return fail(n.error());
    }
    io_->inEnd += *n;
    co_return Result<void>{};
}

Task<Result<void>> TlsConn::flushLocked(bool keepLarge) {
    if (writeErr_) co_return fail(*writeErr_);
    while (!io_->out.empty()) {
        std::vector<char> buf;
        buf.swap(io_->spare);
        buf.clear();
        buf.swap(io_->out); // out now holds the (empty) spare buffer
        auto w = co_await lower_->Write(asio::buffer(buf));
        if (!w) {
            // Part of a record may have left: nothing after it can be
            // understood by the peer.
            writeErr_ = w.error();
            co_return fail(w.error());
        }
        buf.clear();
        if (keepLarge || buf.capacity() <= keepOut) io_->spare.swap(buf);
    }
    if (!keepLarge && io_->spare.capacity() > keepOut) std::vector<char>().swap(io_->spare);
    co_return Result<void>{};
}

Task<Result<void>> TlsConn::flush() {
    bool locked = co_await writeMu_.lock();
    if (!locked) co_return fail(ErrClosed);
    AsyncLock guard(writeMu_);
    co_return co_await flushLocked(false);
}

Task<void> TlsConn::backgroundFlush(std::shared_ptr<TlsConn> self) {
    bool locked = co_await self->writeMu_.lock();
    self->flushing_ = false;
    if (!locked) co_return;
    AsyncLock guard(self->writeMu_);
    (void)co_await self->flushLocked(false);
}

void TlsConn::flushInBackground(const Executor& ex) {
    if (flushing_ || io_->out.empty() || closed_) return;
    flushing_ = true;
    spawn(ex, backgroundFlush(shared_from_this()), "tls flush");
}

Task<Result<void>> TlsConn::Handshake() {
    if (hsDone_) co_return Result<void>{};
    if (hsErr_) co_return fail(*hsErr_);
    if (closed_) co_return fail(ErrClosed);
    bool locked = co_await hsMu_.lock();
    if (!locked) co_return fail(ErrClosed);
    AsyncLock guard(hsMu_);
    if (hsDone_) co_return Result<void>{};
    if (hsErr_) co_return fail(*hsErr_);
    auto r = co_await handshakeLocked();
    if (!r) hsErr_ = r.error();
    co_return r;
}

Task<Result<void>> TlsConn::handshakeLocked() {
    for (;;) {
        ERR_clear_error();
        int ret = SSL_do_handshake(ssl_);
        int err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
        std::optional<Error> failed;
        if (ret != 1 && err != SSL_ERROR_WANT_READ) {
            if (io_->inEOF && io_->inBegin == io_->inEnd && ERR_peek_last_error() == 0)
                failed = Error(ErrEOF).wrap("tls: handshake");
            else if (io_->inEOF && io_->inBegin == io_->inEnd &&
                     ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING &&
                     SSL_get_verify_result(ssl_) == X509_V_OK) {
                ERR_clear_error();
                failed = Error(ErrEOF).wrap("tls: handshake");
            } else {
                failed = sslError(err);
            }
        }
        // Send what this step produced: handshake messages, or the alert
        // that tells the peer why we give up.
        auto f = co_await flush();
        if (failed) co_return fail(*failed);
        if (!f) co_return f;
        if (ret == 1) {
            hsDone_ = true;
            co_return Result<void>{};
        }
        if (closed_) co_return fail(ErrClosed);
        auto rd = co_await fill();
        if (!rd) co_return rd;
    }
}

Task<Result<std::size_t>> TlsConn::Read(asio::mutable_buffer buf) {
    if (closed_) co_return fail(ErrClosed);
    if (buf.size() == 0) co_return 0;
    if (!hsDone_) {
        auto h = co_await Handshake();
        if (!h) co_return fail(h.error());
    }
    if (readErr_) co_return fail(*readErr_);
    auto ex = co_await asio::this_coro::executor;
    auto* p = static_cast<char*>(buf.data());
    std::size_t total = 0;
    while (total < buf.size()) {
        clearErrors();
        std::size_t got = 0;
        int ret = SSL_read_ex(ssl_, p + total, buf.size() - total, &got);
        if (ret == 1) {
            // Records already here are decrypted too, without waiting.
            total += got;
            continue;
        }
        int err = SSL_get_error(ssl_, ret);
        if (err == SSL_ERROR_WANT_READ) {
            if (total > 0) break;
            flushInBackground(ex);
            auto f = co_await fill();
            if (closed_) co_return fail(ErrClosed);
            if (!f) {
                // A passed deadline leaves the stream intact: the bytes read
                // so far wait in the input buffer.
                if (!f.error().is(ErrTimeout)) readErr_ = f.error();
                co_return fail(f.error());
            }
            continue;
        }
        readErr_ = err == SSL_ERROR_ZERO_RETURN ? Error(ErrEOF) : readFailure(err);
        if (total > 0) break; // the error waits for the next Read
        flushInBackground(ex);
        co_return fail(*readErr_);
    }
    flushInBackground(ex);
    co_return total;
}

Result<void> TlsConn::sslWrite(const void* data, std::size_t n) {
    if (n == 0) return {};
    clearErrors();
    std::size_t done = 0;
    int ret = SSL_write_ex(ssl_, data, n, &done);
    if (ret == 1 && done == n) return {};
    Error e = sslError(SSL_get_error(ssl_, ret));
    writeErr_ = e;
    return fail(e);
}

Task<Result<std::size_t>> TlsConn::Write(asio::const_buffer buf) {
    std::array<asio::const_buffer, 1> one{buf};
    co_return co_await Writev(one);
}

Task<Result<std::size_t>> TlsConn::Writev(std::span<const asio::const_buffer> bufs) {
    if (closed_) co_return fail(ErrClosed);
    if (writeClosed_) co_return fail(ErrShutdown);
    if (!hsDone_) {
        auto h = co_await Handshake();
        if (!h) co_return fail(h.error());
    }
    // Small writes are frequent; an uncontended lock costs no wait.
    if (!writeMu_.tryLock()) {
        bool locked = co_await writeMu_.lock();
        if (!locked) co_return fail(ErrClosed);
    }
    AsyncLock guard(writeMu_);
    if (closed_) co_return fail(ErrClosed);
    if (writeClosed_) co_return fail(ErrShutdown);
    if (writeErr_) co_return fail(*writeErr_);
    co_return co_await writeAll(bufs);
}

Task<Result<std::size_t>> TlsConn::writeAll(std::span<const asio::const_buffer> bufs) {
    if (bufs.size() == 1 && bufs[0].size() <= flushAt) {
        // One buffer is already as gathered as it gets.
        auto w = sslWrite(bufs[0].data(), bufs[0].size());
        if (!w) co_return fail(w.error());
        auto f = co_await flushLocked(false);
        if (!f) co_return fail(f.error());
        co_return bufs[0].size();
    }
    std::size_t total = 0;
    stage_.clear();
    for (const auto& b : bufs) {
        const char* p = static_cast<const char*>(b.data());
        std::size_t left = b.size();
        while (left > 0) {
            if (stage_.empty() && left >= maxRecord) {
                // Whole records straight from the caller's memory.
                std::size_t n = std::min(left / maxRecord * maxRecord, flushAt);
                auto w = sslWrite(p, n);
                if (!w) co_return fail(w.error());
                p += n;
                left -= n;
                total += n;
            } else {
                std::size_t n = std::min(maxRecord - stage_.size(), left);
                stage_.insert(stage_.end(), p, p + n);
                p += n;
                left -= n;
                total += n;
                if (stage_.size() == maxRecord) {
                    auto w = sslWrite(stage_.data(), stage_.size());
                    stage_.clear();
                    if (!w) co_return fail(w.error());
                }
            }
            if (io_->out.size() >= flushAt) {
                auto f = co_await flushLocked(true);
                if (!f) co_return fail(f.error());
            }
        }
    }
    if (!stage_.empty()) {
        auto w = sslWrite(stage_.data(), stage_.size());
        stage_.clear();
        if (!w) co_return fail(w.error());
    }
    auto f = co_await flushLocked(false);
    if (!f) co_return fail(f.error());
    co_return total;
}

Task<Result<void>> TlsConn::CloseWrite() {
    if (closed_) co_return fail(ErrClosed);
    if (!hsDone_) co_return fail("tls: CloseWrite called before handshake complete");
    bool locked = co_await writeMu_.lock();
    if (!locked) co_return fail(ErrClosed);
    AsyncLock guard(writeMu_);
    if (writeClosed_) co_return Result<void>{};
    writeClosed_ = true;
    if (writeErr_) co_return fail(*writeErr_);
    ERR_clear_error();
    // Sends close_notify only; the peer's may come much later, and reading
    // goes on until then.
    int ret = SSL_shutdown(ssl_);
    if (ret < 0) {
        Error e = sslError(SSL_get_error(ssl_, ret));
        co_return fail(e);
    }
    auto f = co_await flushLocked(false);
    if (!f || !settings_.closeWriteBelow) co_return f;
    auto below = co_await lower_->CloseWrite();
    co_return below;
}

Result<void> TlsConn::Close() {
    if (closed_) return fail(ErrClosed);
    closed_ = true;
    return lower_->Close();
}

Task<Result<std::shared_ptr<TlsConn>>> dialTLS(ConnPtr lower, SslContextPtr ctx, ClientOptions opts) {
    auto c = TlsConn::Client(lower, std::move(ctx), std::move(opts));
    if (!c) {
        (void)lower->Close();
        co_return fail(c.error());
    }
    auto conn = std::move(*c);
    auto hs = co_await conn->Handshake();
    if (!hs) {
        (void)conn->Close();
        co_return fail(hs.error());
    }
    co_return conn;
}

} // namespace tavro::tls
