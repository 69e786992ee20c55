// Test helpers: a throw-away certification authority made with OpenSSL, leaf
// certificates it signs, contexts built from them, and a loopback TCP pair.
// Every test that needs a certificate takes it from here.
#pragma once

#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/tls/tls_conn.h"

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavro::tls::testing {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

inline std::string toPem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

inline std::string keyToPem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

// A certificate with its key.
struct Identity {
    CertPtr cert;
    KeyPtr key;
    std::string certPem() const { return toPem(cert.get()); }
    std::string keyPem() const { return keyToPem(key.get()); }
};

namespace detail {

inline void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

inline Identity makeCert(const std::string& cn, const Identity* issuer, const std::vector<std::string>& sans,
                         bool ca) {
    static long serial = 1;
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    CertPtr x(X509_new(), X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 30);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509* issuerCert = issuer ? issuer->cert.get() : x.get();
    X509_set_issuer_name(x.get(), X509_get_subject_name(issuerCert));
    if (ca) {
        addExt(x.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(x.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExt(x.get(), issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    if (!sans.empty()) {
        std::string list;
        for (const auto& s : sans) {
            if (!list.empty()) list += ",";
            list += (isIPLiteral(s) ? "IP:" : "DNS:") + s;
        }
        addExt(x.get(), issuerCert, NID_subject_alt_name, list);
    }
    X509_sign(x.get(), issuer ? issuer->key.get() : key.get(), EVP_sha256());
    return {x, key};
}

} // namespace detail

// A root that signs leaves for the names given (host names or IP addresses).
struct Authority {
    Identity root;
    explicit Authority(const std::string& name = "Tavro Test Root")
        : root(detail::makeCert(name, nullptr, {}, true)) {}
    // An authority made elsewhere, from its certificate and key.
    explicit Authority(Identity existing) : root(std::move(existing)) {}
    // The common name is the first name, unless that is an address: a
    // common name that looks like a host name is held to the authority's
    // name constraints.
    Identity issue(const std::vector<std::string>& names) const {
        std::string cn = names.empty() ? "client" : names.front();
        if (isIPLiteral(cn)) cn = "test leaf";
        return detail::makeCert(cn, &root, names, false);
    }
    std::string pem() const { return root.certPem(); }
};

// The authority of the loopback test servers, and their certificate for
// localhost, 127.0.0.1 and ::1.
inline const Authority& loopbackAuthority() {
    static const Authority ca("Tavro Loopback Root");
    return ca;
}
inline const Identity& loopbackIdentity() {
    static const Identity id = loopbackAuthority().issue({"localhost", "127.0.0.1", "::1"});
    return id;
}

inline SslContextPtr serverContext(const Identity& id) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx->native_handle(), id.cert.get());
    SSL_CTX_use_PrivateKey(ctx->native_handle(), id.key.get());
    return ctx;
}

// Asks for client certificates and verifies them against ca.
inline void requireClientCerts(SslContextPtr ctx, const Authority& ca) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), ca.root.cert.get());
    SSL_CTX_set_verify(ctx->native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

inline SslContextPtr clientContext(const Authority& ca, const Identity* own = nullptr) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), ca.root.cert.get());
    if (own) {
        SSL_CTX_use_certificate(ctx->native_handle(), own->cert.get());
        SSL_CTX_use_PrivateKey(ctx->native_handle(), own->key.get());
    }
    return ctx;
}

} // namespace tavro::tls::testing
