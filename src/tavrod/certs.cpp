/*
 * Loads or makes a server's TLS certificates and builds the OpenSSL contexts that use them. A
 * Certs object starts from a given certificate and key file, or from a state directory holding a
 * private authority and a server certificate signed by it. Either way it ends with a trial server
 * context, and later server contexts read the same two files again. When an authority key is held,
 * the public context also issues certificates during handshakes, by requested name, and caches
 * them in the object. That context keeps a bare pointer to the object, which must therefore
 * outlive it.
 */
#include "tavrod/certs.h"

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavro::tavrod {

namespace {

namespace fs = std::filesystem;

// In seconds, the unit that X509_gmtime_adj and time_t arithmetic take: 30 * day is 2,592,000.
constexpr long day = 24L * 3600;
// Issued certificates kept in memory; beyond this the cache starts over.
constexpr std::size_t maxIssued = 4096;

// The oldest queued OpenSSL error as text ("what" when there is none), and
// the queue cleared.
std::string sslError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // The reason string is null for codes OpenSSL has no text for; the generic form in buf then
    // stands in.
    const char* reason = ERR_reason_error_string(code);
    return std::string(what) + ": " + (reason ? reason : buf);
}

// Reads errno when called, so call it right after the failed call, before anything else can
// overwrite errno.
std::string errnoText(const std::string& what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

Result<std::string> readFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(errnoText("open", path));
    std::string s;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

// Writes through a temporary file and a rename, so a reader never sees half
// a key, with the mode set at creation (keys are never world-readable, not
// even for a moment).
Result<void> writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
    // The temporary file sits beside the target, so the rename stays within one file system. The
    // name is fixed, so a leftover from an interrupted run is unlinked first; O_EXCL would
    // otherwise refuse to create it. O_EXCL also guarantees a new file, which matters because open
    // applies mode only when it creates one.
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(errnoText("create", tmp));
    std::size_t off = 0;
    // write may take fewer bytes than asked. If 60 of 100 go out, off becomes 60 and the next
    // round offers the remaining 40.
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            // The text is built before close, which may change errno.
            auto e = errnoText("write", tmp);
            ::close(fd);
            return fail(e);
        }
        off += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(errnoText("write", tmp));
    // Comes after the flush and the close, so path names either its old content or the complete
    // new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoText("rename", tmp));
    return {};
}

// Takes ownership of b and frees it. The data pointer leads into the BIO's own memory, so the
// bytes are copied out before the free.
std::string bioText(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

std::string certPem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    return bioText(b);
}

// The null cipher means the PEM text is not encrypted; the file mode chosen by the caller is what
// guards the key on disk.
std::string keyPem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(b);
}

// Reads just the first certificate in the file. That matters for the server's chain file, which
// Development writes with the leaf first and the authority after it. The caller owns the result.
Result<X509*> loadCert(const std::string& path) {
    auto text = readFile(path);
    if (!text) return fail(text.error());
    // The BIO refers to the bytes of text without copying them, so text must live until BIO_free.
    BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!x) return fail(sslError(("read certificate " + path).c_str()));
    return x;
}

Result<EVP_PKEY*> loadKey(const std::string& path) {
    auto text = readFile(path);
    if (!text) return fail(text.error());
    BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!k) return fail(sslError(("read key " + path).c_str()));
    return k;
}

// Builds an extension from OpenSSL's configuration syntax and appends it to x. The context
// supplies what some values are computed from: "hash" needs the public key of x, and
// "keyid:always" needs the issuer's subject key identifier. Both must be set before the call.
bool addExt(X509* x, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(x, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not the call worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// What the development authority may vouch for: names under the service's
// domain and loopback. Users are told to trust this authority, so even its
// key, if it leaked, must not be able to impersonate any other site.
std::string caConstraints(const std::string& domain) {
    std::string c = "critical,permitted;DNS:" + domain;
    if (domain != "localhost") c += ",permitted;DNS:localhost";
    c += ",permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    return c;
}

// Whether ca carries exactly the name constraints for domain.
bool constrainedTo(X509* ca, const std::string& domain) {
    int at = X509_get_ext_by_NID(ca, NID_name_constraints, -1);
    if (at < 0) return false;
    // Points into ca and must not be freed, unlike want below.
    X509_EXTENSION* have = X509_get_ext(ca, at);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    X509_EXTENSION* want =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_name_constraints, caConstraints(domain).c_str());
    if (!want) return false;
    // The critical flag is stored outside the extension's value bytes, so it needs its own check.
    bool same = ASN1_OCTET_STRING_cmp(X509_EXTENSION_get_data(have), X509_EXTENSION_get_data(want)) == 0 &&
                X509_EXTENSION_get_critical(have) == 1;
    X509_EXTENSION_free(want);
    return same;
}

// A certificate for key, signed by issuerKey (self-signed when issuer is
// null). sans is the subjectAltName text ("DNS:a,IP:b"); for the authority
// it is the name-constraints text instead.
Result<X509*> makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       const std::string& sans, long days) {
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit so the 16-byte number is positive and its DER form needs no extra leading
    // zero byte.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Starting an hour in the past lets clients whose clocks run somewhat behind accept a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), days * day);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tavrod"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    // A self-signed certificate is its own issuer. Its subject must already be filled in here,
    // because the issuer name is copied from it.
    X509* signer = issuer ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    bool ok = addExt(x, signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        // pathlen:0 lets the authority sign end certificates but no further authorities.
        ok = ok && addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             addExt(x, signer, NID_name_constraints, sans);
    } else {
        ok = ok && addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExt(x, signer, NID_key_usage, "critical,digitalSignature") &&
             addExt(x, signer, NID_ext_key_usage, "serverAuth") &&
             addExt(x, signer, NID_authority_key_identifier, "keyid:always") &&
             addExt(x, signer, NID_subject_alt_name, sans);
    }
    // Signing comes last because the signature covers all the fields and extensions set above. A
    // failed extension skips it, and the unfinished certificate is freed.
    if (!ok || X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
        X509_free(x);
        return fail(sslError("make certificate"));
    }
    return x;
}

// Whether leaf was signed by ca and stays valid for another month.
bool stillGood(X509* leaf, X509* ca) {
    // Borrowed from ca, so it is not freed.
    EVP_PKEY* pub = X509_get0_pubkey(ca);
    if (!pub || X509_verify(leaf, pub) != 1) return false;
    time_t soon = time(nullptr) + 30 * day;
    // A certificate with 20 days left is refused. X509_cmp_time returns 0 for a time it cannot
    // read, which counts as not good too. With this margin a 90-day issued certificate is replaced
    // after about 60 days.
    return X509_cmp_time(X509_get0_notAfter(leaf), &soon) > 0;
}

// Walks the client's protocol list, in which each name follows a length byte. Gzip wins wherever
// it stands in the list, if allowed; otherwise the first plain entry is used. Without a match,
// NOACK lets the handshake go on with no protocol agreed.
int selectTunnelAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned inlen, void* arg) {
    bool allowGzip = arg != nullptr;
    const unsigned char* plain = nullptr;
    for (unsigned i = 0; i < inlen;) {
        unsigned n = in[i];
        // Stops at an entry running past the end. For an entry of length 8 at i = 0, inlen must be
        // at least 9.
        if (i + 1 + n > inlen) break;
        std::string_view p(reinterpret_cast<const char*>(in + i + 1), n);
        if (allowGzip && p == alpnGzip) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(n);
            return SSL_TLSEXT_ERR_OK;
        }
        // Keeps the address of the length byte, so both the length and the name can be taken from
        // it after the loop.
        if (p == alpnPlain && !plain) plain = in + i;
        i += 1 + n;
    }
    if (!plain) return SSL_TLSEXT_ERR_NOACK;
    *out = plain + 1;
    *outlen = plain[0];
    return SSL_TLSEXT_ERR_OK;
}

int selectHttpAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned inlen, void*) {
    // Static because the selected pointer may lead into this array and is used after the return.
    // sizeof is 10 here; the - 1 drops the string's closing null and leaves the length byte and
    // eight characters.
    static const unsigned char http11[] = "\x08http/1.1";
    unsigned char* sel = nullptr;
    unsigned char selLen = 0;
    if (SSL_select_next_proto(&sel, &selLen, http11, sizeof http11 - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    *outlen = selLen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

// The OpenSSL free functions accept null, so an object abandoned halfway through FromFiles or
// Development is cleaned up here as well.
Certs::~Certs() {
    X509_free(leaf_);
    X509_free(ca_);
    EVP_PKEY_free(caKey_);
    EVP_PKEY_free(issuedKey_);
    for (auto& [_, x] : issuedCache_)
        X509_free(x);
}

// Sets no authority and no issuing key, so PublicContext installs no name callback for such an
// object.
Result<std::unique_ptr<Certs>> Certs::FromFiles(const std::string& crtPath, const std::string& keyPath) {
    std::unique_ptr<Certs> c(new Certs());
    c->crtPath_ = crtPath;
    c->keyPath_ = keyPath;
    auto leaf = loadCert(crtPath);
    if (!leaf) return fail(leaf.error());
    c->leaf_ = *leaf;
    // Fail at start-up, not at the first handshake.
    auto ctx = c->serverContext();
    if (!ctx) return fail(ctx.error());
    return c;
}

// The order matters: the authority must exist before the server certificate is checked against it
// or signed by it. Whatever is already stored in c is freed by its destructor on an early return;
// keys and certificates not yet stored must be freed by hand.
Result<std::unique_ptr<Certs>> Certs::Development(const std::string& stateDir, const std::string& domain) {
    std::error_code ec;
    fs::create_directories(stateDir, ec);
    if (ec) return fail(fmt::format("create state directory {}: {}", stateDir, ec.message()));
    ::chmod(stateDir.c_str(), 0700);

    std::unique_ptr<Certs> c(new Certs());
    fs::path dir(stateDir);
    c->caPath_ = (dir / "ca.crt").string();
    std::string caKeyPath = (dir / "ca.key").string();
    bool haveCrt = fs::exists(c->caPath_), haveKey = fs::exists(caKeyPath);
    if (haveCrt != haveKey)
        return fail(fmt::format("{} holds only one of ca.crt and ca.key; remove it to start a new authority",
                                stateDir));
    bool fresh = !haveCrt;
    if (haveCrt) {
        auto ca = loadCert(c->caPath_);
        if (!ca) return fail(ca.error());
        c->ca_ = *ca;
        // An authority made before it was confined to the domain (or for
        // another domain) vouches for names it must not: it is replaced.
        if (!constrainedTo(c->ca_, domain)) {
            X509_free(c->ca_);
            c->ca_ = nullptr;
            fresh = true;
            c->caReplaced_ = true;
        }
    }
    if (fresh) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) return fail(sslError("make key"));
        auto ca = makeCert("tavrod development CA", key, nullptr, nullptr, caConstraints(domain), 10 * 365);
        if (!ca) {
            EVP_PKEY_free(key);
            return fail(ca.error());
        }
        c->ca_ = *ca;
        c->caKey_ = key;
        // The key is written before the certificate. If replacing an authority stops between the
        // two, the old certificate is still on disk, fails constrainedTo at the next start, and
        // both are made again.
        auto w = writeFileAtomic(caKeyPath, keyPem(key), 0600);
        if (!w) return fail(w.error());
        w = writeFileAtomic(c->caPath_, certPem(*ca), 0644);
        if (!w) return fail(w.error());
    } else {
        auto key = loadKey(caKeyPath);
        if (!key) return fail(key.error());
        c->caKey_ = *key;
    }

    c->crtPath_ = (dir / ("server-" + domain + ".crt")).string();
    c->keyPath_ = (dir / ("server-" + domain + ".key")).string();
    bool reuse = false;
    if (fs::exists(c->crtPath_) && fs::exists(c->keyPath_)) {
        auto leaf = loadCert(c->crtPath_);
        // A replaced authority has a new key, so the old server certificate fails this signature
        // check and is reissued. An unreadable certificate also leads to a new one, not to an
        // error.
        if (leaf && stillGood(*leaf, c->ca_)) {
            c->leaf_ = *leaf;
            reuse = true;
        } else if (leaf) {
            X509_free(*leaf);
        }
    }
    if (!reuse) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) return fail(sslError("make key"));
        std::string sans = "DNS:localhost,IP:127.0.0.1,IP:::1";
        if (domain != "localhost") sans += ",DNS:" + domain;
        // For "example.com" the list ends in DNS:example.com,DNS:*.example.com. For "localhost"
        // the plain name is already at the front and is not added twice.
        sans += ",DNS:*." + domain;
        auto leaf = makeCert(domain, key, c->ca_, c->caKey_, sans, 365);
        if (!leaf) {
            EVP_PKEY_free(key);
            return fail(leaf.error());
        }
        c->leaf_ = *leaf;
        auto w = writeFileAtomic(c->keyPath_, keyPem(key), 0600);
        // Not needed in memory any more: serverContext loads the key from the file.
        EVP_PKEY_free(key);
        if (!w) return fail(w.error());
        // The chain file carries the authority too, for clients that want it.
        w = writeFileAtomic(c->crtPath_, certPem(*leaf) + certPem(c->ca_), 0644);
        if (!w) return fail(w.error());
    }
    // One key serves all certificates issued by name, so a handshake costs a signature but no key
    // generation. It is never written to disk.
    c->issuedKey_ = EVP_EC_gen("P-256");
    if (!c->issuedKey_) return fail(sslError("make key"));
    auto ctx = c->serverContext();
    if (!ctx) return fail(ctx.error());
    return c;
}

// The shared base for tunnel and public contexts. The asio wrapper takes ownership of raw, so the
// early returns below release it.
Result<tls::SslContextPtr> Certs::serverContext() const {
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) return fail(sslError("tls context"));
    auto ctx = std::make_shared<asio::ssl::context>(raw);
    // Renegotiation would make writes wait for reads.
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // TLS 1.2 with forward secrecy and AEAD only (no CBC, no SHA-1 MACs);
    // every TLS 1.3 suite is already both.
    if (SSL_CTX_set_cipher_list(raw, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
        return fail(sslError("tls ciphers"));
    // The server's cipher order decides, so for TLS 1.2 AES-GCM is preferred to ChaCha20 when a
    // client offers both.
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(raw, crtPath_.c_str()) != 1)
        return fail(sslError(("load certificate " + crtPath_).c_str()));
    if (SSL_CTX_use_PrivateKey_file(raw, keyPath_.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail(sslError(("load key " + keyPath_).c_str()));
    if (SSL_CTX_check_private_key(raw) != 1)
        return fail(sslError(("key " + keyPath_ + " does not match " + crtPath_).c_str()));
    return ctx;
}

Result<tls::SslContextPtr> Certs::TunnelContext(bool allowGzip) const {
    auto ctx = serverContext();
    if (!ctx) return ctx;
    // The callback only needs a yes or no; a non-null argument is yes.
    static int yes = 1;
    // The argument's address is kept by the context, which is why the flag it points to is static.
    SSL_CTX_set_alpn_select_cb((*ctx)->native_handle(), &selectTunnelAlpn, allowGzip ? &yes : nullptr);
    return ctx;
}

Result<tls::SslContextPtr> Certs::PublicContext(std::function<bool(const std::string&)> mayIssue) {
    auto ctx = serverContext();
    if (!ctx) return ctx;
    SSL_CTX_set_alpn_select_cb((*ctx)->native_handle(), &selectHttpAlpn, nullptr);
    if (caKey_) {
        // Held in the object, not in the context: a later call replaces the rule for contexts made
        // earlier too.
        mayIssue_ = std::move(mayIssue);
        SSL_CTX_set_tlsext_servername_callback((*ctx)->native_handle(), &Certs::onServerName);
        SSL_CTX_set_tlsext_servername_arg((*ctx)->native_handle(), this);
    }
    return ctx;
}

Result<tls::SslContextPtr> Certs::ClientContext() const {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return fail(sslError("tls context"));
    auto ctx = std::make_shared<asio::ssl::context>(raw);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // Trusts the authority in development, so reissued server certificates still verify; without
    // one, the loaded certificate itself is the root. The store takes its own reference, so the
    // context does not rely on this object afterwards.
    X509* root = ca_ ? ca_ : leaf_;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(raw), root);
    return ctx;
}

// Each path returns OK, so a missing, refused or failed name does not end the handshake here; it
// goes on with the certificate from the files.
int Certs::onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Certs*>(arg);
    const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!n) return SSL_TLSEXT_ERR_OK;
    std::string name(n);
    for (auto& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The wildcard stands for one label: with domain example.com, x.example.com is served by the
    // leaf, while a.b.example.com goes on to mayIssue_.
    if (X509_check_host(self->leaf_, name.data(), name.size(), 0, nullptr) == 1) return SSL_TLSEXT_ERR_OK;
    if (!self->mayIssue_ || !self->mayIssue_(name)) return SSL_TLSEXT_ERR_OK;
    X509* x = self->issued(name);
    if (x && SSL_use_certificate(ssl, x) == 1) SSL_use_PrivateKey(ssl, self->issuedKey_);
    // Errors left in the queue could be mistaken for failures of the handshake in progress.
    ERR_clear_error();
    return SSL_TLSEXT_ERR_OK;
}

// Returns a certificate the cache still owns, or null if none could be made. The connection takes
// its own reference, so a later eviction does not affect it. Takes no lock, so calls must not
// overlap.
X509* Certs::issued(const std::string& name) {
    auto it = issuedCache_.find(name);
    if (it != issuedCache_.end()) {
        if (stillGood(it->second, ca_)) return it->second;
        X509_free(it->second);
        issuedCache_.erase(it);
    }
    // A new name arriving at 4096 entries empties the cache, leaving just that name. Renewing an
    // expiring entry at the limit does not, since its erase above has brought the size to 4095.
    if (issuedCache_.size() >= maxIssued) {
        for (auto& [_, x] : issuedCache_)
            X509_free(x);
        issuedCache_.clear();
    }
    auto x = makeCert(name, issuedKey_, ca_, caKey_, "DNS:" + name, 90);
    if (!x) return nullptr;
    issuedCache_[name] = *x;
    return *x;
}

// Takes over both pointers. Callers choose just the buffer size; the other options are fixed here
// so that connections made this way behave alike.
Result<std::shared_ptr<tls::TlsConn>> serverTls(ConnPtr c, tls::SslContextPtr ctx, std::size_t readBuffer) {
    return tls::TlsConn::Server(
        std::move(c), std::move(ctx),
        {.AllowTruncation = true, .ReadBuffer = readBuffer, .GrowReadBuffer = true, .CloseWriteBelow = true});
}

} // namespace tavro::tavrod
