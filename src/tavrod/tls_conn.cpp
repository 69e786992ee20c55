/*
 * Runs a TLS session over memory buffers and keeps the waiting for the network in coroutines
 * around it. Ciphertext comes in through fill to in_, where OpenSSL fetches it by way of the BIO;
 * what OpenSSL produces lands in out_, and flush hands it to the transport. As the BIO never
 * waits, Handshake and Read loop: try the OpenSSL call, flush, fill when it wants input, try
 * again. Writers hold writeLock_ from the first byte to the last flush, but a reader may flush
 * meanwhile, so flush arranges its own turns.
 */
#include "tavrod/tls_conn.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tavro::tavrod {

namespace {

// Bytes of plaintext per record: small writes are gathered up to this so
// that a frame header and its payload share one record.
constexpr std::size_t recordMax = 16 * 1024;
// Encrypted bytes gathered before they are handed to the transport.
constexpr std::size_t flushAt = 1024 * 1024;

// Brackets are not accepted: "::1" is a literal, "[::1]" counts as a host name.
bool isIpLiteral(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

} // namespace

std::string sslError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // Gives text such as "tls handshake: certificate verify failed"; a code without a reason
    // string falls back to the numeric form in buf.
    const char* reason = ERR_reason_error_string(code);
    return std::string(what) + ": " + (reason ? reason : buf);
}

// Size of a connection's first input buffer: a handshake message or a few
// small records.
constexpr std::size_t firstInBuffer = 8 * 1024;

// The BIO between OpenSSL and the connection's own buffers.
struct TlsBio {
    static TlsConn* conn(BIO* b) { return static_cast<TlsConn*>(BIO_get_data(b)); }

    // Takes all bytes at once, so OpenSSL never has to wait for a write and callers need no case
    // for SSL_ERROR_WANT_WRITE.
    static int write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
        auto* c = conn(b);
        c->out_.insert(c->out_.end(), reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + len);
        *written = len;
        return 1;
    }

    static int read(BIO* b, char* out, std::size_t len, std::size_t* got) {
        auto* c = conn(b);
        BIO_clear_retry_flags(b);
        std::size_t avail = c->inEnd_ - c->inPos_;
        if (avail == 0) {
            // The retry flag tells "nothing yet" from "nothing ever again": with it SSL_get_error
            // reports SSL_ERROR_WANT_READ and the caller goes to fill; without it OpenSSL sees the
            // stream as ended.
            if (!c->inEof_) BIO_set_retry_read(b);
            *got = 0;
            return 0;
        }
        std::size_t n = std::min(avail, len);
        std::memcpy(out, c->in_.data() + c->inPos_, n);
        c->inPos_ += n;
        *got = n;
        return 1;
    }

    static long ctrl(BIO* b, int cmd, long, void*) {
        switch (cmd) {
        // The handshake flushes its BIO and takes zero for a failure; the sending itself is left
        // to TlsConn::flush.
        case BIO_CTRL_FLUSH:
            return 1;
        // Asked after a read that got nothing and is not to be retried.
        // SSL_OP_IGNORE_UNEXPECTED_EOF takes effect only when the answer is nonzero.
        case BIO_CTRL_EOF: {
            auto* c = conn(b);
            return c->inEof_ && c->inPos_ == c->inEnd_;
        }
        default:
            return 0;
        }
    }

    static int create(BIO* b) {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        // Built on first use, shared by all connections and kept for the life of the process.
        static BIO_METHOD* m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrod conn");
            BIO_meth_set_write_ex(bm, &TlsBio::write);
            BIO_meth_set_read_ex(bm, &TlsBio::read);
            BIO_meth_set_ctrl(bm, &TlsBio::ctrl);
            BIO_meth_set_create(bm, &TlsBio::create);
            return bm;
        }();
        return m;
    }
};

TlsConn::TlsConn(ConnPtr transport, const TlsContext& ctx, Role role, std::size_t inCapacity)
    : t_(std::move(transport)), in_(std::min(inCapacity, firstInBuffer)), inCap_(inCapacity) {
    ssl_ = SSL_new(ctx.get());
    // A constructor has no Result to return. An empty TlsContext ends here too, as SSL_new fails
    // on a null context.
    if (!ssl_) std::abort();
    BIO* b = BIO_new(TlsBio::method());
    BIO_set_data(b, this);
    // Passing the same BIO for both directions hands over its single reference, so SSL_free in the
    // destructor releases it as well.
    SSL_set_bio(ssl_, b, b);
    // A peer that drops the connection without close_notify simply ended its
    // stream; renegotiation would make writes wait for reads.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    if (role == Role::Client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
}

TlsConn::~TlsConn() {
    SSL_free(ssl_);
}

void TlsConn::SetServerName(const std::string& name) {
    // SNI carries host names only, so an address is just checked against the certificate's IP
    // entries, and the server's ServerName() stays "".
    if (isIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
        return;
    }
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
}

void TlsConn::SetAlpn(const std::vector<std::string>& protos) {
    std::string wire;
    for (const auto& p : protos) {
        // The wire format puts a length byte before each name, so a name must have 1 to 255 bytes:
        // {"h2", "http/1.1"} becomes 2 "h2" 8 "http/1.1", 12 bytes.
        wire += static_cast<char>(p.size());
        wire += p;
    }
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
}

std::string TlsConn::Alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string TlsConn::ServerName() const {
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? std::string(n) : std::string();
}

Task<Result<void>> TlsConn::fill() {
    // OpenSSL asks for more only once everything buffered was consumed.
    if (inEnd_ == in_.size() && in_.size() < inCap_) {
        // The last read filled the buffer, so it doubles: 8, 16, 32, then 64 KiB with the default
        // capacity. Its bytes are spent, so the old memory is released first instead of being
        // copied over.
        in_.clear();
        in_.shrink_to_fit();
        in_.resize(std::min(inCap_, inEnd_ * 2));
    }
    inPos_ = inEnd_ = 0;
    auto n = co_await t_->Read(asio::buffer(in_));
    if (!n) {
        if (n.error().is(ErrEOF)) {
            // The end is not a failure here: the caller retries its OpenSSL call, which then meets
            // the end through the BIO and decides what it means.
            inEof_ = true;
            co_return Result<void>{};
        }
        co_return fail(n.error());
    }
    inEnd_ = *n;
    co_return Result<void>{};
}

Task<Result<void>> TlsConn::flush() {
    while (!out_.empty()) {
        if (writeErr_) co_return fail(*writeErr_);
        if (flushing_) {
            // Another coroutine is inside the transport write. After waking, the loop looks again,
            // since that flusher may have taken our bytes too, or failed.
            auto [ec] = co_await flushEv_.wait();
            if (ec) co_return fail(ErrClosed);
            continue;
        }
        flushing_ = true;
        // The swap leaves out_ free to take new records while this write is suspended; sending_
        // must stay untouched until it finishes. It also lets the two vectors reuse their memory.
        std::swap(out_, sending_);
        auto r = co_await t_->Write(asio::buffer(sending_));
        sending_.clear();
        flushing_ = false;
        flushEv_.notifyAll();
        if (!r) {
            // Part of a record may have gone out, so nothing valid can follow it; the error is
            // kept and later writes fail with it.
            writeErr_ = std::make_unique<Error>(r.error());
            co_return fail(r.error());
        }
    }
    co_return Result<void>{};
}

Task<Result<void>> TlsConn::Handshake() {
    for (;;) {
        // SSL_get_error looks at the thread's error queue, so an entry left by another connection
        // would be taken for a failure of this call.
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        // Error and text are both taken before the co_await below, because other connections may
        // use the same queue while this one is suspended.
        int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        std::string why = e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ ? "" : sslError("tls handshake");
        // Whatever OpenSSL produced goes out first, alerts included.
        auto f = co_await flush();
        if (!f) co_return fail(f.error().wrap("tls handshake"));
        if (r == 1) co_return Result<void>{};
        // Our own messages were flushed above; waiting for the peer's answer before sending them
        // would leave both sides waiting.
        if (e == SSL_ERROR_WANT_READ) {
            if (inEof_) co_return fail("tls handshake: connection closed by peer");
            auto got = co_await fill();
            if (!got) co_return fail(got.error().wrap("tls handshake"));
            continue;
        }
        // Adds which check failed, such as a host name mismatch, to OpenSSL's general "certificate
        // verify failed".
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(v) + ")";
        co_return fail(why);
    }
}

Task<Result<std::size_t>> TlsConn::Read(asio::mutable_buffer buf) {
    if (closed_) co_return fail(ErrClosed);
    if (buf.size() == 0) co_return 0;
    auto* p = static_cast<std::uint8_t*>(buf.data());
    for (;;) {
        ERR_clear_error();
        std::size_t got = 0;
        int r = SSL_read_ex(ssl_, p, buf.size(), &got);
        if (r == 1) {
            // Take whatever else is already here, so large reads stay large.
            while (got < buf.size() && (inPos_ < inEnd_ || SSL_pending(ssl_) > 0)) {
                std::size_t more = 0;
                // An incomplete record at the end of the input makes this fail. The bytes already
                // decrypted are returned, and the next Read goes on from there.
                if (SSL_read_ex(ssl_, p + got, buf.size() - got, &more) != 1) {
                    ERR_clear_error();
                    break;
                }
                got += more;
            }
            // Reading can make OpenSSL produce protocol messages of its own, and no write may
            // follow to carry them out.
            if (!out_.empty()) {
                auto f = co_await flush();
                if (!f) co_return fail(f.error());
            }
            co_return got;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) {
            if (!out_.empty()) {
                auto f = co_await flush();
                if (!f) co_return fail(f.error());
            }
            // Close may have run while flush was suspended.
            if (closed_) co_return fail(ErrClosed);
            auto f = co_await fill();
            if (!f) co_return fail(f.error());
            continue;
        }
        // Stands for a close_notify and, through the option set in the constructor, also for a
        // transport that just ended.
        if (e == SSL_ERROR_ZERO_RETURN) co_return fail(ErrEOF);
        co_return fail(sslError("tls read"));
    }
}

Result<void> TlsConn::encrypt(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ERR_clear_error();
        std::size_t w = 0;
        if (SSL_write_ex(ssl_, p, n, &w) != 1) {
            Error e(sslError("tls write"));
            // Kept so that later writes and flushes fail too, instead of continuing a broken
            // record stream.
            writeErr_ = std::make_unique<Error>(e);
            return fail(e);
        }
        p += w;
        n -= w;
    }
    return {};
}

Task<Result<std::size_t>> TlsConn::writeBuffers(std::span<const asio::const_buffer> bufs) {
    bool locked = co_await writeLock_.lock();
    if (!locked) co_return fail(ErrClosed);
    AsyncLock guard(writeLock_);
    // Checked only once the lock is held, since any of these may change while waiting for it.
    if (closed_) co_return fail(ErrClosed);
    if (writeErr_) co_return fail(*writeErr_);
    if (shutdownSent_) co_return fail("tls: write after close");
    std::size_t total = 0;
    for (const auto& b : bufs) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        std::size_t n = b.size();
        total += n;
        while (n > 0) {
            // Large data skips the copy into staging_; OpenSSL cuts it into records itself. The
            // chunk limit keeps out_ to roughly 2 MiB at most before the flush below.
            if (staging_.empty() && n >= recordMax) {
                std::size_t chunk = std::min(n, flushAt);
                auto e = encrypt(p, chunk);
                if (!e) co_return fail(e.error());
                p += chunk;
                n -= chunk;
            } else {
                // Buffers of 8 and 20000 bytes: the 8 are staged, 16376 more fill the record to
                // 16384, and the last 3624 are staged for the record made after the loop.
                std::size_t take = std::min(n, recordMax - staging_.size());
                staging_.append(reinterpret_cast<const char*>(p), take);
                p += take;
                n -= take;
                if (staging_.size() == recordMax) {
                    auto e = encrypt(reinterpret_cast<const std::uint8_t*>(staging_.data()), staging_.size());
                    staging_.clear();
                    if (!e) co_return fail(e.error());
                }
            }
            if (out_.size() >= flushAt) {
                auto f = co_await flush();
                if (!f) co_return fail(f.error());
            }
        }
    }
    // Nothing may stay behind in staging_ when the call succeeds, as no later write is sure to
    // come.
    if (!staging_.empty()) {
        auto e = encrypt(reinterpret_cast<const std::uint8_t*>(staging_.data()), staging_.size());
        staging_.clear();
        if (!e) co_return fail(e.error());
    }
    auto f = co_await flush();
    if (!f) co_return fail(f.error());
    co_return total;
}

Task<Result<std::size_t>> TlsConn::Write(asio::const_buffer buf) {
    std::array<asio::const_buffer, 1> one{buf};
    auto r = co_await writeBuffers(one);
    co_return r;
}

Task<Result<std::size_t>> TlsConn::Writev(std::span<const asio::const_buffer> bufs) {
    auto r = co_await writeBuffers(bufs);
    co_return r;
}

Task<Result<void>> TlsConn::CloseWrite() {
    // The lock keeps close_notify from landing in the middle of another caller's write.
    bool locked = co_await writeLock_.lock();
    if (!locked) co_return fail(ErrClosed);
    AsyncLock guard(writeLock_);
    if (closed_) co_return fail(ErrClosed);
    if (shutdownSent_) co_return Result<void>{};
    // Set before anything suspends, so a repeated call succeeds without sending again and later
    // writes are refused.
    shutdownSent_ = true;
    ERR_clear_error();
    // A single call only queues our close_notify and does not wait for the peer's, so its result
    // says nothing needed here.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    auto f = co_await flush();
    if (!f) co_return fail(f.error());
    auto r = co_await t_->CloseWrite();
    co_return r;
}

// Sends no close_notify; a clean end needs CloseWrite first. Waiters in flush are woken so that
// they do not hang, and a second call gives ErrClosed.
Result<void> TlsConn::Close() {
    if (closed_) return fail(ErrClosed);
    closed_ = true;
    flushEv_.notifyAll();
    return t_->Close();
}

} // namespace tavro::tavrod
