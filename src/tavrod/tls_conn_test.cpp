/*
 * Checks TLS connections end to end over loopback, and the development authority that issues their
 * certificates. Each test builds its own Pki in a fresh directory, so one may replace or delete
 * authority files without touching another. The connection tests take a TCP pair, wrap both ends
 * with contexts from Pki and run the two handshakes together. The authority tests work on the
 * files in the directory, down to signing a leaf with its key to see which names ca.crt lets
 * through.
 */
#include "tavrod/testing.h"

#include <fstream>
#include <gmock/gmock.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace tavro::tavrod {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// An authority for "localhost" in a temporary directory that is removed with this object, so paths
// taken from it are good only while it lives.
struct Pki {
    Pki() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/tavrod-tls-XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto c = Certs::Development(dir, "localhost");
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        certs = std::move(*c);
    }
    ~Pki() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::unique_ptr<Certs> certs;
};

// A client and a server TLS connection over loopback, both handshaken.
Task<std::pair<TlsConnPtr, TlsConnPtr>> tlsPair(Pki* pki, std::string name) {
    CO_LET(pair, tcpPair());
    auto cctx = pki->certs->ClientContext();
    auto sctx = pki->certs->TunnelContext(false);
    auto client = std::make_shared<TlsConn>(pair.first, *cctx, TlsConn::Role::Client);
    auto server = std::make_shared<TlsConn>(pair.second, *sctx, TlsConn::Role::Server);
    client->SetServerName(name);
    client->SetAlpn({"1"});
    auto hsc = client->Handshake();
    auto hss = server->Handshake();
    // Each side waits for messages of the other, so the handshakes must run side by side; awaiting
    // one before starting the other would hang.
    auto [rc, rs] = co_await (std::move(hsc) && std::move(hss));
    EXPECT_TRUE(rs) << (rs ? "" : rs.error().message());
    if (!rc) {
        (void)client->Close();
        (void)server->Close();
        // Null pointers tell the caller that the client refused, which leaves the decision whether
        // that is an error to the test.
        co_return std::pair<TlsConnPtr, TlsConnPtr>{nullptr, nullptr};
    }
    co_return std::pair{client, server};
}

TEST(TlsConn, ManyBuffersOneWayHalfCloseThenTheOther) {
    Pki pki;
    asio::io_context io;
    runAwait(io, [](Pki* pki) -> Task<void> {
        CO_LET(pair, tlsPair(pki, "localhost"));
        auto [client, server] = pair;
        CO_ASSERT(client && server);
        EXPECT_EQ(server->Alpn(), "1");
        EXPECT_EQ(server->ServerName(), "localhost");

        // Frame-like pieces: small headers between payloads of all sizes.
        std::string all;
        std::vector<std::string> pieces;
        // Payloads run from 0 bytes (i = 0) to 19303 (i = 199), passing the 16384-byte record size
        // from i = 169 on. With the headers that makes 1931900 bytes, above the 1 MiB at which
        // writeBuffers flushes, so one call also flushes midway.
        for (int i = 0; i < 200; i++) {
            pieces.push_back(std::string(8, static_cast<char>('A' + i % 26)));
            pieces.push_back(
                std::string(static_cast<std::size_t>(i * 97 % 70000), static_cast<char>('a' + i % 26)));
        }
        std::vector<asio::const_buffer> bufs;
        for (const auto& p : pieces) {
            bufs.push_back(asio::buffer(p));
            all += p;
        }
        // Made before the write and awaited with it: without a reader the write could stall once
        // the socket buffers are full.
        auto sink = readAll(server);
        // The values are parameters, not captures: parameters are copied into the coroutine, while
        // captures would go with the lambda object at the end of this statement. The buffers still
        // point into pieces, which outlives the await.
        auto write = [](TlsConnPtr c, std::vector<asio::const_buffer> bufs, std::size_t want) -> Task<void> {
            auto n = co_await c->Writev(bufs);
            EXPECT_TRUE(n);
            if (n) {
                EXPECT_EQ(*n, want);
            }
            // The half close is what ends readAll on the server; otherwise it would wait for its
            // time limit.
            auto cw = co_await c->CloseWrite();
            EXPECT_TRUE(cw);
        }(client, bufs, all.size());
        auto got = co_await (std::move(sink) && std::move(write));
        EXPECT_EQ(got.size(), all.size());
        // Compared as a bool, so that a mismatch does not print two strings of nearly 2 MB.
        EXPECT_TRUE(got == all);

        // The other direction still works after the client's half close.
        std::string reply = "done";
        auto w = co_await server->Write(asio::buffer(reply));
        CO_ASSERT(w);
        CO_DO(server->CloseWrite());
        CO_LET(back, readAll(client));
        EXPECT_EQ(back, "done");
        (void)client->Close();
        (void)server->Close();
    }(&pki));
}

TEST(TlsConn, VerifiesTheServerName) {
    Pki pki;
    asio::io_context io;
    runAwait(io, [](Pki* pki) -> Task<void> {
        // The two addresses take the IP branch of SetServerName and are matched against the
        // certificate's IP entries; "localhost" is matched as a host name.
        for (std::string name : {"127.0.0.1", "::1", "localhost"}) {
            CO_LET(ok, tlsPair(pki, name));
            EXPECT_TRUE(ok.first) << name;
            if (ok.first) (void)ok.first->Close();
            if (ok.second) (void)ok.second->Close();
        }
        CO_LET(pair, tcpPair());
        auto cctx = pki->certs->ClientContext();
        auto client = std::make_shared<TlsConn>(pair.first, *cctx, TlsConn::Role::Client);
        // The authority is the right one here, so only the name can make the handshake fail.
        client->SetServerName("other.example");
        auto sctx = pki->certs->TunnelContext(false);
        auto server = std::make_shared<TlsConn>(pair.second, *sctx, TlsConn::Role::Server);
        auto hsc = client->Handshake();
        auto hss = server->Handshake();
        auto [rc, rs] = co_await (std::move(hsc) && std::move(hss));
        (void)rs;
        // The client is the side that judges the name, so only its result is asserted.
        CO_ASSERT(!rc);
        EXPECT_THAT(rc.error().message(), HasSubstr("certificate verify failed"));
        (void)client->Close();
        (void)server->Close();
    }(&pki));
}

TEST(TlsConn, DevelopmentAuthorityIsMadeOnceAndKept) {
    Pki pki;
    std::string ca = pki.certs->CaPath();
    struct stat st {};
    ASSERT_EQ(::stat((pki.dir + "/ca.key").c_str(), &st), 0);
    // The mask drops the file type bits; the key must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream f1(ca);
    std::string before((std::istreambuf_iterator<char>(f1)), {});
    // A second start on the same directory must load the authority instead of making a new one, or
    // clients that hold the old ca.crt would stop trusting the server.
    auto again = Certs::Development(pki.dir, "localhost");
    ASSERT_TRUE(again);
    std::ifstream f2(ca);
    std::string after((std::istreambuf_iterator<char>(f2)), {});
    EXPECT_EQ(before, after);
    EXPECT_FALSE((*again)->CaReplaced());
    // A new domain gets a server certificate of its own, from a new authority
    // confined to that domain.
    auto other = Certs::Development(pki.dir, "tunnel.example");
    ASSERT_TRUE(other);
    EXPECT_TRUE((*other)->CaReplaced());
    EXPECT_TRUE(std::filesystem::exists(pki.dir + "/server-tunnel.example.crt"));
    // Leaves ca.crt without its key. That has to be reported as an error, not silently answered
    // with a new authority.
    std::filesystem::remove(pki.dir + "/ca.key");
    auto broken = Certs::Development(pki.dir, "localhost");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message(), HasSubstr("holds only one of ca.crt and ca.key"));
}

TEST(TlsConn, ServerOffersOnlyAeadSuitesWithForwardSecrecy) {
    Pki pki;
    asio::io_context io;
    runAwait(io, [](Pki* pki) -> Task<void> {
        struct Case {
            const char* suite;
            bool agrees;
        };
        // All four suites use ECDHE, so the last two, CBC with a separate MAC, can be refused only
        // for not being AEAD.
        for (Case c :
             {Case{"ECDHE-ECDSA-AES128-GCM-SHA256", true}, Case{"ECDHE-ECDSA-CHACHA20-POLY1305", true},
              Case{"ECDHE-ECDSA-AES128-SHA", false}, Case{"ECDHE-ECDSA-AES256-SHA384", false}}) {
            CO_LET(pair, tcpPair());
            auto cctx = pki->certs->ClientContext();
            // The cipher list rules TLS 1.2 and below only. Under TLS 1.3 the handshake would pick
            // from other suites and succeed whatever the list says.
            SSL_CTX_set_max_proto_version(cctx->get(), TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(cctx->get(), c.suite);
            auto sctx = pki->certs->TunnelContext(false);
            auto client = std::make_shared<TlsConn>(pair.first, *cctx, TlsConn::Role::Client);
            auto server = std::make_shared<TlsConn>(pair.second, *sctx, TlsConn::Role::Server);
            client->SetServerName("localhost");
            auto hsc = client->Handshake();
            auto hss = server->Handshake();
            auto [rc, rs] = co_await (std::move(hsc) && std::move(hss));
            // Without a common suite neither side can finish, so both results must match the
            // table.
            EXPECT_EQ(bool(rc), c.agrees) << c.suite;
            EXPECT_EQ(bool(rs), c.agrees) << c.suite;
            (void)client->Close();
            (void)server->Close();
        }
    }(&pki));
}

// Gives null when the file cannot be opened or holds no PEM certificate; the caller frees the
// result.
X509* readPem(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return x;
}

// Whether a leaf for the given SANs, signed with the authority's own key,
// verifies against the authority for purpose of a TLS server.
bool forgedLeafVerifies(const std::string& dir, const std::string& sans) {
    X509* ca = readPem(dir + "/ca.crt");
    std::FILE* kf = std::fopen((dir + "/ca.key").c_str(), "r");
    EVP_PKEY* caKey = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    if (kf) std::fclose(kf);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* leaf = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that has extensions.
    X509_set_version(leaf, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(leaf), 7);
    // Valid from a minute ago until an hour from now, so the dates cannot be the reason for a
    // refusal.
    X509_gmtime_adj(X509_getm_notBefore(leaf), -60);
    X509_gmtime_adj(X509_getm_notAfter(leaf), 3600);
    X509_set_pubkey(leaf, key);
    // Verification finds the issuer by name, so this must equal the authority's subject.
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca, leaf, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, sans.c_str());
    X509_add_ext(leaf, ext, -1);
    X509_EXTENSION_free(ext);
    // Comes after all fields are set, because the signature covers them. The key is the
    // authority's real one, so a refused name is refused by limits in ca.crt itself.
    X509_sign(leaf, caKey, EVP_sha256());
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, which is why ca is still freed separately below.
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(vctx, store, leaf, nullptr);
    X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_SERVER);
    // No host name is set on the context, so this judges the chain and the authority's limits, not
    // a match with some expected name. Results below zero are errors and count as not verified.
    bool ok = X509_verify_cert(vctx) == 1;
    X509_STORE_CTX_free(vctx);
    X509_STORE_free(store);
    X509_free(leaf);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    X509_free(ca);
    return ok;
}

TEST(TlsConn, DevelopmentAuthorityVouchesOnlyForItsDomainAndLoopback) {
    Pki pki;
    // Replaces the "localhost" authority Pki made, so the files read below belong to
    // "tunnel.example".
    auto other = Certs::Development(pki.dir, "tunnel.example");
    ASSERT_TRUE(other);
    struct Case {
        std::string sans;
        bool verifies;
    };
    // "tunnel.example.evil" only begins with the domain and must fail, as names are compared from
    // the right. In the last case one outside name is enough to reject a leaf whose other name is
    // allowed.
    std::vector<Case> cases = {
        {"DNS:app.tunnel.example", true},
        {"DNS:tunnel.example", true},
        {"DNS:localhost", true},
        {"IP:127.0.0.1", true},
        {"IP:::1", true},
        {"DNS:www.bank.example", false},
        {"DNS:tunnel.example.evil", false},
        {"IP:10.0.0.1", false},
        {"DNS:app.tunnel.example,DNS:www.bank.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(forgedLeafVerifies(pki.dir, c.sans), c.verifies) << c.sans;
}

} // namespace
} // namespace tavro::tavrod
