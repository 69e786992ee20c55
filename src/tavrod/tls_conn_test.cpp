#include "tavrod/testing.h"

#include <fstream>
#include <gmock/gmock.h>
#include <sys/stat.h>

namespace tavro::tavrod {
namespace {

using namespace testing;
using ::testing::HasSubstr;

struct Pki {
    Pki() {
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

Task<std::pair<ConnPtr, ConnPtr>> tcpPair() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto dial = dialTcp("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
    auto [r, accepted] = co_await (std::move(dial) && acc.async_accept(nothrow));
    auto [ec, sock] = std::move(accepted);
    EXPECT_FALSE(ec);
    co_return std::pair<ConnPtr, ConnPtr>{*r, std::make_shared<TcpConn>(std::move(sock))};
}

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
    auto [rc, rs] = co_await (std::move(hsc) && std::move(hss));
    EXPECT_TRUE(rs) << (rs ? "" : rs.error().message());
    if (!rc) {
        (void)client->Close();
        (void)server->Close();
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
        auto sink = readAll(server);
        auto write = [](TlsConnPtr c, std::vector<asio::const_buffer> bufs, std::size_t want) -> Task<void> {
            auto n = co_await c->Writev(bufs);
            EXPECT_TRUE(n);
            if (n) {
                EXPECT_EQ(*n, want);
            }
            auto cw = co_await c->CloseWrite();
            EXPECT_TRUE(cw);
        }(client, bufs, all.size());
        auto got = co_await (std::move(sink) && std::move(write));
        EXPECT_EQ(got.size(), all.size());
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
        for (std::string name : {"127.0.0.1", "::1", "localhost"}) {
            CO_LET(ok, tlsPair(pki, name));
            EXPECT_TRUE(ok.first) << name;
            if (ok.first) (void)ok.first->Close();
            if (ok.second) (void)ok.second->Close();
        }
        CO_LET(pair, tcpPair());
        auto cctx = pki->certs->ClientContext();
        auto client = std::make_shared<TlsConn>(pair.first, *cctx, TlsConn::Role::Client);
        client->SetServerName("other.example");
        auto sctx = pki->certs->TunnelContext(false);
        auto server = std::make_shared<TlsConn>(pair.second, *sctx, TlsConn::Role::Server);
        auto hsc = client->Handshake();
        auto hss = server->Handshake();
        auto [rc, rs] = co_await (std::move(hsc) && std::move(hss));
        (void)rs;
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream f1(ca);
    std::string before((std::istreambuf_iterator<char>(f1)), {});
    auto again = Certs::Development(pki.dir, "localhost");
    ASSERT_TRUE(again);
    std::ifstream f2(ca);
    std::string after((std::istreambuf_iterator<char>(f2)), {});
    EXPECT_EQ(before, after);
    // A new domain gets a server certificate of its own from the same authority.
    auto other = Certs::Development(pki.dir, "tunnel.example");
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::filesystem::exists(pki.dir + "/server-tunnel.example.crt"));
    std::filesystem::remove(pki.dir + "/ca.key");
    auto broken = Certs::Development(pki.dir, "localhost");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message(), HasSubstr("holds only one of ca.crt and ca.key"));
}

} // namespace
} // namespace tavro::tavrod
