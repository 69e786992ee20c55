/*
 * Builds the OpenSSL contexts for both ends of a TLS connection from PEM text or files, and
 * reports failures as Result errors instead of exceptions. PEM bundles are first parsed into owned
 * certificates, which are then added to a context's trust store. A server context starts from a
 * key pair on disk; demanding client certificates is a separate step applied to that finished
 * context. OpenSSL keeps its errors in a per-thread queue, so failure paths here empty it to keep
 * stale entries out of later calls.
 */
#include "tavro/config/tls.h"

#include "tavro/config/os_error.h"

#include <boost/asio/ssl.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace tavro {
namespace ssl = boost::asio::ssl;

namespace {

// As unique_ptr deleters these free the OpenSSL objects on every return path.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Every certificate of PEM data; blocks of other types and certificates that
// do not parse are skipped.
std::vector<X509Ptr> parseCertificates(std::string_view pem) {
    std::vector<X509Ptr> out;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return out;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // Each successful read allocates name, header and data anew, so all three must be freed in
        // every round, including for skipped blocks.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
        if (std::string_view(name) == "CERTIFICATE") {
            // d2i_X509 advances the pointer it is given; the copy leaves data at the start of its
            // allocation for OPENSSL_free.
            const unsigned char* p = data;
            if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error(); // the end of the data reads as an error
    return out;
}

// Takes the newest queued error and then empties the queue, so call it right after the failing
// call and before anything else clears the queue. ERR_reason_error_string may return null for a
// code without a known text.
std::string opensslReason() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    const char* r = ERR_reason_error_string(e);
    return r ? r : "unknown error";
}

Result<tls::SslContextPtr> newContext(ssl::context::method m) {
    // The constructor reports failure only by throwing.
    try {
        return std::make_shared<ssl::context>(m);
    } catch (const std::exception& e) {
        return fail(fmt::format("tls: cannot create context: {}", e.what()));
    }
}

} // namespace

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", path, errno));
    std::string out;
    char buf[16384];
    for (;;) {
        // A read may return less than the buffer holds, so only a result of 0 counts as the end of
        // the file.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the reason is saved first.
            int err = errno;
            ::close(fd);
            return fail(osError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<tls::SslContextPtr> newClientTLSContext(std::string_view rootsPem) {
    auto ctx = newContext(ssl::context::tls_client);
    if (!ctx) return ctx;
    (*ctx)->set_verify_mode(ssl::verify_peer);
    if (rootsPem.empty()) {
        // Without readable host roots every handshake fails verification,
        // which reports the problem where it matters.
        boost::system::error_code ec;
        (*ctx)->set_default_verify_paths(ec);
        return ctx;
    }
    auto certs = parseCertificates(rootsPem);
    if (certs.empty()) return fail("failed to parse any CA certs in PEM data");
    // The store belongs to the context and must not be freed here. Adding a certificate takes a
    // reference of its own, so the pointers in certs can let go of theirs afterwards.
    X509_STORE* store = SSL_CTX_get_cert_store((*ctx)->native_handle());
    for (auto& c : certs) {
        if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error(); // duplicates are harmless
    }
    return ctx;
}

Result<tls::SslContextPtr> loadServerKeyPair(const std::string& crtPath, const std::string& keyPath) {
    auto crt = readWholeFile(crtPath);
    if (!crt) return fail(crt.error());
    auto key = readWholeFile(keyPath);
    if (!key) return fail(key.error());
    auto ctx = newContext(ssl::context::tls_server);
    if (!ctx) return ctx;

    boost::system::error_code ec;
    (*ctx)->use_certificate_chain(boost::asio::buffer(*crt), ec);
    if (ec) {
        ERR_clear_error();
        return fail(fmt::format("tls: no valid certificate found in '{}'", crtPath));
    }
    // The certificate is already in the context at this point, which gives the key something to be
    // compared with.
    BioPtr keyBio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
    // An encrypted key is refused rather than asking for a pass phrase on
    // the terminal.
    auto noPassword = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* pkey = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr) : nullptr;
    if (!pkey) {
        ERR_clear_error();
        return fail(fmt::format("tls: no valid private key found in '{}'", keyPath));
    }
    // Taking the key checks it against the certificate.
    int ok = SSL_CTX_use_PrivateKey((*ctx)->native_handle(), pkey);
    // The context holds its own reference to an accepted key, so this one is released whether or
    // not the call succeeded.
    EVP_PKEY_free(pkey);
    if (ok != 1 || SSL_CTX_check_private_key((*ctx)->native_handle()) != 1) {
        ERR_clear_error();
        return fail(
            fmt::format("tls: private key in '{}' does not match the certificate in '{}'", keyPath, crtPath));
    }
    return ctx;
}

Result<int> requireClientCAs(ssl::context& ctx, std::string_view caPem) {
    auto certs = parseCertificates(caPem);
    // Returning before the context is touched lets the caller treat zero as a bad file with
    // nothing to undo.
    if (certs.empty()) return 0;
    SSL_CTX* native = ctx.native_handle();
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (auto& c : certs) {
        if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();
        // Named in the certificate request so clients pick a matching one.
        if (SSL_CTX_add_client_CA(native, c.get()) != 1) ERR_clear_error();
    }
    // verify_peer alone would still let in a client that sends no certificate; the second flag
    // makes the handshake fail then.
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    if (SSL_CTX_set_min_proto_version(native, TLS1_VERSION) != 1)
        return fail("tls: cannot set the lowest version: " + opensslReason());
    // Counts the certificates parsed, so one listed twice counts as two.
    return static_cast<int>(certs.size());
}

} // namespace tavro
