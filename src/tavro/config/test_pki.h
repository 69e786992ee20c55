// Test helpers: throw-away certificates and keys as PEM text, and a TLS
// handshake between two contexts over an in-memory pipe.
#pragma once

#include "lib/tls/testing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace tavro::testpki {

// A leaf certificate for name and its key, from an authority of its own whose
// certificate caPem is what a peer trusts.
struct KeyPair {
    std::string certPem;
    std::string keyPem;
    std::string caPem;
};

inline KeyPair issued(const std::string& name) {
    tls::testing::Authority ca(name + " root");
    auto leaf = ca.issue({name});
    return {leaf.certPem(), leaf.keyPem(), ca.pem()};
}

// Runs a handshake between a client and a server context in memory. The
// client sends serverName as SNI and checks the certificate against it; a
// client key pair, when given, is offered to the server. Returns "" on
// success, else what failed.
inline std::string handshake(SSL_CTX* client, SSL_CTX* server, const std::string& serverName,
                             const KeyPair* clientCert = nullptr) {
    SSL* c = SSL_new(client);
    SSL* s = SSL_new(server);
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    SSL_set_tlsext_host_name(c, serverName.c_str());
    SSL_set1_host(c, serverName.c_str());
    if (clientCert) {
        BIO* b = BIO_new_mem_buf(clientCert->certPem.data(), static_cast<int>(clientCert->certPem.size()));
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(clientCert->keyPem.data(), static_cast<int>(clientCert->keyPem.size()));
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_use_certificate(c, x);
        SSL_use_PrivateKey(c, k);
        X509_free(x);
        EVP_PKEY_free(k);
    }
    std::string err;
    bool cDone = false, sDone = false;
    for (int i = 0; i < 100 && !(cDone && sDone) && err.empty(); ++i) {
        for (auto [ssl, done, who] : {std::tuple{c, &cDone, "client"}, std::tuple{s, &sDone, "server"}}) {
            if (*done || !err.empty()) continue;
            int r = SSL_do_handshake(ssl);
            if (r == 1) {
                *done = true;
                continue;
            }
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            unsigned long code = ERR_get_error();
            err = std::string(who) + ": " + (code ? ERR_reason_error_string(code) : "handshake failed");
        }
    }
    // TLS 1.3 servers verify the client certificate after their side is done;
    // a refusal reaches the client on its next read.
    if (err.empty() && cDone) {
        char buf[1];
        SSL_write(s, "x", 1);
        if (SSL_read(c, buf, 1) != 1) {
            unsigned long code = ERR_get_error();
            err = std::string("client read: ") + (code ? ERR_reason_error_string(code) : "failed");
        }
    }
    if (err.empty() && !(cDone && sDone)) err = "handshake did not finish";
    ERR_clear_error();
    SSL_free(c);
    SSL_free(s);
    return err;
}

} // namespace tavro::testpki
