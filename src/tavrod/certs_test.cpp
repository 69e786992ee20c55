/*
 * Exercises the certificate code against real files in a temporary directory and real TLS
 * handshakes over loopback TCP. Pki gives a test its own authority for localhost; tcpPair connects
 * two sockets, and handshake runs a TLS client and server over them and hands both outcomes back,
 * so that a test can expect failure as well as success. The last test skips the network: it signs
 * leaves with the authority's key read from disk and asks OpenSSL whether they verify.
 */
#include "lib/tls/testing.h"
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

struct Pki {
    Pki() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // rather than a pointer to a literal.
        char tmpl[] = "/tmp/tavrod-tls-XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto c = Certs::Development(dir, "localhost");
        EXPECT_TRUE(c) << (c ? "" : c.error().message());
        certs = std::move(*c);
    }
    ~Pki() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::unique_ptr<Certs> certs;
};

// The first connection is the dialing end and the second the accepted one; handshake relies on
// that order. Port 0 lets the system pick a free port, and the acceptor already listens when the
// port is read for the dial.
Task<std::pair<ConnPtr, ConnPtr>> tcpPair() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto dial = dialTcp("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    auto [r, accepted] = co_await (std::move(dial) && acc.async_accept(nothrow));
    auto [ec, sock] = std::move(accepted);
    EXPECT_FALSE(ec);
    co_return std::pair<ConnPtr, ConnPtr>{*r, std::make_shared<TcpConn>(std::move(sock))};
}

struct Handshaken {
    std::shared_ptr<tls::TlsConn> client, server;
    Result<void> clientHs, serverHs;
};

// A client of the development authority and a server with the tunnel's
// context over loopback, after both ran their handshakes.
Task<Handshaken> handshake(Pki* pki, tls::SslContextPtr cctx, std::string name) {
    CO_LET(pair, tcpPair());
    // Without gzip allowed, the server can only agree on "1", which is also all that the client
    // offers.
    auto sctx = pki->certs->TunnelContext(false);
    auto client = tlsClient(pair.first, cctx, std::move(name), {"1"});
    auto server = serverTls(pair.second, *sctx, 64 * 1024);
    EXPECT_TRUE(server);
    auto hsc = client->Handshake();
    auto hss = (*server)->Handshake();
    // Each side waits for messages from the other, so both handshakes have to run at once;
    // awaiting one before starting the other would hang.
    auto [rc, rs] = co_await (std::move(hsc) && std::move(hss));
    (void)client->Close();
    (void)(*server)->Close();
    co_return Handshaken{client, *server, rc, rs};
}

TEST(Certs, VerifiesTheServerName) {
    Pki pki;
    asio::io_context io;
    // The lambda takes the pointer as a parameter instead of capturing it: parameters are kept in
    // the coroutine's frame, while captures stay in the lambda object, which may be gone when the
    // coroutine resumes.
    runAwait(io, [](Pki* pki) -> Task<void> {
        for (std::string name : {"127.0.0.1", "::1", "localhost"}) {
            CO_LET(ok, handshake(pki, *pki->certs->ClientContext(), name));
            EXPECT_TRUE(ok.clientHs) << name;
            EXPECT_TRUE(ok.serverHs) << name;
            EXPECT_EQ(ok.server->NegotiatedProtocol(), "1") << name;
        }
        CO_LET(other, handshake(pki, *pki->certs->ClientContext(), "other.example"));
        CO_ASSERT(!other.clientHs);
        EXPECT_THAT(other.clientHs.error().message(), HasSubstr("failed to verify certificate"));
    }(&pki));
}

TEST(Certs, DevelopmentAuthorityIsMadeOnceAndKept) {
    Pki pki;
    std::string ca = pki.certs->CaPath();
    struct stat st {};
    ASSERT_EQ(::stat((pki.dir + "/ca.key").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may read or
    // write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream f1(ca);
    std::string before((std::istreambuf_iterator<char>(f1)), {});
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
    // This leaves ca.crt without its key. The call below must fail rather than quietly make a new
    // authority, which agents would not trust.
    std::filesystem::remove(pki.dir + "/ca.key");
    auto broken = Certs::Development(pki.dir, "localhost");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message(), HasSubstr("holds only one of ca.crt and ca.key"));
}

TEST(Certs, ServerOffersOnlyAeadSuitesWithForwardSecrecy) {
    Pki pki;
    asio::io_context io;
    runAwait(io, [](Pki* pki) -> Task<void> {
        struct Case {
            const char* suite;
            bool agrees;
        };
        // All four suites use ECDHE and so have forward secrecy; the last two are refused because
        // they pair CBC with an HMAC and are not AEAD.
        for (Case c :
             {Case{"ECDHE-ECDSA-AES128-GCM-SHA256", true}, Case{"ECDHE-ECDSA-CHACHA20-POLY1305", true},
              Case{"ECDHE-ECDSA-AES128-SHA", false}, Case{"ECDHE-ECDSA-AES256-SHA384", false}}) {
            auto cctx = pki->certs->ClientContext();
            // The cipher list set below governs TLS 1.2 and older only. Were TLS 1.3 left on, the
            // handshake could succeed whatever suite the case names.
            SSL_CTX_set_max_proto_version((*cctx)->native_handle(), TLS1_2_VERSION);
            SSL_CTX_set_cipher_list((*cctx)->native_handle(), c.suite);
            CO_LET(hs, handshake(pki, *cctx, "localhost"));
            EXPECT_EQ(bool(hs.clientHs), c.agrees) << c.suite;
            EXPECT_EQ(bool(hs.serverHs), c.agrees) << c.suite;
        }
    }(&pki));
}

// The caller owns the result and frees it with X509_free; null means that the file did not open or
// held no readable certificate.
X509* readPem(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return x;
}

// Whether a leaf for the given names, signed with the authority's own key,
// verifies against the authority for purpose of a TLS server.
bool forgedLeafVerifies(const std::string& dir, const std::vector<std::string>& names) {
    tls::testing::CertPtr ca(readPem(dir + "/ca.crt"), X509_free);
    std::FILE* kf = std::fopen((dir + "/ca.key").c_str(), "r");
    tls::testing::KeyPtr caKey(kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr,
                               EVP_PKEY_free);
    if (kf) std::fclose(kf);
    // Unreadable files count as "does not verify", so it is the cases expecting true that would
    // reveal a broken setup.
    if (!ca || !caKey) return false;
    auto leaf = tls::testing::Authority(tls::testing::Identity{ca, caKey}).issue(names);
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so ca still releases only its own one.
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(vctx, store, leaf.cert.get(), nullptr);
    X509_STORE_CTX_set_purpose(vctx, X509_PURPOSE_SSL_SERVER);
    bool ok = X509_verify_cert(vctx) == 1;
    X509_STORE_CTX_free(vctx);
    X509_STORE_free(store);
    return ok;
}

TEST(Certs, DevelopmentAuthorityVouchesOnlyForItsDomainAndLoopback) {
    Pki pki;
    // Replaces the authority for localhost that Pki made, so the files read for each case belong
    // to the one confined to tunnel.example.
    auto other = Certs::Development(pki.dir, "tunnel.example");
    ASSERT_TRUE(other);
    struct Case {
        std::vector<std::string> names;
        bool verifies;
    };
    std::vector<Case> cases = {
        {{"app.tunnel.example"}, true},
        {{"tunnel.example"}, true},
        {{"localhost"}, true},
        {{"127.0.0.1"}, true},
        {{"::1"}, true},
        {{"www.bank.example"}, false},
        {{"tunnel.example.evil"}, false},
        {{"10.0.0.1"}, false},
        {{"app.tunnel.example", "www.bank.example"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(forgedLeafVerifies(pki.dir, c.names), c.verifies)
            << c.names.front() << " +" << c.names.size() - 1;
}

} // namespace
} // namespace tavro::tavrod
