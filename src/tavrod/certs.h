// The server's certificates and its TLS settings: a certificate and key from
// files, or a development authority kept in a state directory that issues
// the certificates for localhost, 127.0.0.1, ::1 and *.DOMAIN once, and on
// demand one for any name under DOMAIN that the wildcard cannot serve (TLS
// clients refuse a wildcard directly under a one-label domain such as
// localhost). The authority itself is confined by name constraints to DOMAIN
// and loopback.
#pragma once

#include "lib/tls/tls_conn.h"

#include <functional>
#include <map>
#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace tavro::tavrod {

// Application protocols the agent offers for the tunnel connection.
inline constexpr std::string_view alpnPlain = "1";
inline constexpr std::string_view alpnGzip = "1/gzip";

// A server connection over a context above. A peer that drops the connection
// without close_notify has simply ended its stream, and a half close also ends
// the transport's write side: a public client may wait for that end. The read
// buffer grows to readBuffer only while reads fill it.
Result<std::shared_ptr<tls::TlsConn>> serverTls(ConnPtr c, tls::SslContextPtr ctx, std::size_t readBuffer);

class Certs {
public:
    ~Certs();
    Certs(const Certs&) = delete;
    Certs& operator=(const Certs&) = delete;

    // Certificate chain and key from PEM files.
    static Result<std::unique_ptr<Certs>> FromFiles(const std::string& crtPath, const std::string& keyPath);
    // The development authority in stateDir (created with mode 0700 when
    // missing): ca.crt and ca.key are made the first time and kept; the
    // server certificate for domain is made when missing, expiring or not
    // issued by that authority.
    static Result<std::unique_ptr<Certs>> Development(const std::string& stateDir, const std::string& domain);

    // Path of the development authority's certificate ("" with files).
    const std::string& CaPath() const { return caPath_; }
    // Whether an authority found in the state directory was replaced because
    // it was not confined to the domain (agents must trust the new one).
    bool CaReplaced() const { return caReplaced_; }

    // For the agents' connections: chooses "1/gzip" when offered and
    // allowGzip, else "1" when offered, else no protocol.
    Result<tls::SslContextPtr> TunnelContext(bool allowGzip) const;
    // For the public HTTPS listener: "http/1.1" only. With the development
    // authority, a client asking for a name the server certificate does not
    // cover gets a certificate of its own when mayIssue(name) says so.
    Result<tls::SslContextPtr> PublicContext(std::function<bool(const std::string&)> mayIssue);

    // A client context that trusts the development authority (tests, probes).
    Result<tls::SslContextPtr> ClientContext() const;

private:
    Certs() = default;
    Result<tls::SslContextPtr> serverContext() const;
    static int onServerName(SSL* ssl, int* alert, void* arg);
    // A certificate for name signed by the authority (cached).
    X509* issued(const std::string& name);

    std::string crtPath_, keyPath_, caPath_;
    X509* leaf_ = nullptr;
    X509* ca_ = nullptr;
    EVP_PKEY* caKey_ = nullptr;
    EVP_PKEY* issuedKey_ = nullptr;
    std::map<std::string, X509*> issuedCache_;
    std::function<bool(const std::string&)> mayIssue_;
    bool caReplaced_ = false;
};

} // namespace tavro::tavrod
