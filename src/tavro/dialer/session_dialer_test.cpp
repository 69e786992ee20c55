// The session dialer against loopback peers: a TLS tunnel server of ours
// (recording the name and protocols each client presents), real proxies
// (tinyproxy, microsocks), dnsmasq as the configured name server, and an HTTPS
// server standing in for the DNS-over-HTTPS service and the JSON document.
#include "lib/base/testing.h"
#include "lib/dns/testing.h"
#include "lib/gzip/gzip_conn.h"
#include "lib/pxy/testing.h"
#include "lib/tls/testing.h"
#include "lib/tls/tls_conn.h"
#include "log/log_testing.h"
#include "tavro/dialer/session_dialer.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace tavro::dialer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;

// ---- the tunnel server ----

struct ServerState {
    tls::SslContextPtr ctx;
    std::vector<std::string> supported; // protocols it accepts, preferred first
    int dropFirst = 0;                  // connections closed at once before serving
    bool silent = false;                // takes connections and never answers
    int accepted = 0;
    std::vector<std::string> snis;    // per handshake
    std::vector<std::string> offered; // per handshake, joined by ","; "-" when none offered
    std::vector<ConnPtr> held;
};

Task<void> echo(ConnPtr c) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) break;
        asio::const_buffer out(buf.data(), *n);
        auto w = co_await c->Write(out);
        if (!w) break;
    }
    auto cw = co_await c->CloseWrite();
    (void)cw;
}

Task<void> serveTunnel(ConnPtr raw, std::shared_ptr<ServerState> st) {
    auto offered = std::make_shared<std::string>("-");
    tls::ServerOptions so;
    so.SelectALPN = [offered, supported = st->supported](const std::vector<std::string>& o) {
        *offered = fmt::format("{}", fmt::join(o, ","));
        return tls::preferALPN(supported)(o);
    };
    auto t = tls::TlsConn::Server(raw, st->ctx, std::move(so));
    if (!t) co_return;
    auto conn = *t;
    auto hs = co_await conn->Handshake();
    const char* sni = SSL_get_servername(conn->native(), TLSEXT_NAMETYPE_host_name);
    st->snis.push_back(sni ? sni : "");
    st->offered.push_back(*offered);
    if (!hs) {
        (void)conn->Close();
        co_return;
    }
    ConnPtr c = conn;
    if (conn->NegotiatedProtocol() == "1/gzip") c = std::make_shared<gzip::gzipConn>(conn);
    co_await echo(std::move(c));
}

Task<void> acceptTunnel(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<ServerState> st) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        if (ec) co_return;
        ConnPtr c = std::make_shared<TcpConn>(std::move(sock));
        if (st->accepted++ < st->dropFirst) {
            (void)c->Close();
            continue;
        }
        if (st->silent) {
            st->held.push_back(c);
            continue;
        }
        spawn(acc->get_executor(), serveTunnel(c, st), "tunnel server");
    }
}

struct TunnelServer {
    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<ServerState> st = std::make_shared<ServerState>();
    std::string port() const { return std::to_string(acc->local_endpoint().port()); }
};

TunnelServer startTunnel(asio::io_context& io, tls::SslContextPtr ctx) {
    TunnelServer s{
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))};
    s.st->ctx = std::move(ctx);
    spawn(io.get_executor(), acceptTunnel(s.acc, s.st), "tunnel accept");
    return s;
}

// ---- real proxies ----

struct Tinyproxy {
    pxytest::TempDir dir;
    pxytest::Child child;
    int port = 0;
    std::string start(const std::string& user = "", const std::string& pass = "") {
        auto bin = pxytest::findProgram("tinyproxy");
        if (bin.empty()) return "tinyproxy is not installed (Debian package tinyproxy)";
        port = pxytest::freePort();
        std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n";
        if (!user.empty()) conf += "BasicAuth " + user + " " + pass + "\n";
        auto path = dir.write("tinyproxy.conf", conf);
        if (!child.start({bin, "-d", "-c", path}, dir.path() + "/tinyproxy.log"))
            return "cannot start tinyproxy";
        if (!pxytest::waitTcpPort(port)) return "tinyproxy did not listen: " + child.log();
        return "";
    }
};

struct Microsocks {
    pxytest::TempDir dir;
    pxytest::Child child;
    int port = 0;
    std::string start(const std::string& user, const std::string& pass) {
        auto bin = pxytest::findProgram("microsocks");
        if (bin.empty()) return "microsocks is not installed (Debian package microsocks)";
        port = pxytest::freePort();
        if (!child.start({bin, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", pass},
                         dir.path() + "/microsocks.log"))
            return "cannot start microsocks";
        if (!pxytest::waitTcpPort(port)) return "microsocks did not listen: " + child.log();
        return "";
    }
};

// Copies one way until the source ends, then ends the destination's writing.
Task<void> pipe(ConnPtr from, ConnPtr to) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
        auto n = co_await from->Read(asio::buffer(buf));
        if (!n) break;
        asio::const_buffer out(buf.data(), *n);
        auto w = co_await to->Write(out);
        if (!w) break;
    }
    auto cw = co_await to->CloseWrite();
    (void)cw;
}

// A TLS front for a plain proxy: what an https proxy is to its clients.
Task<void> tlsFront(std::shared_ptr<tcp::acceptor> acc, tls::SslContextPtr ctx, std::string upstream) {
    auto ex = acc->get_executor();
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        if (ec) co_return;
        auto t = tls::TlsConn::Server(std::make_shared<TcpConn>(std::move(sock)), ctx);
        if (!t) continue;
        ConnPtr front = *t;
        std::string to = upstream;
        auto up = co_await dialTcp(std::move(to));
        if (!up) continue;
        spawn(ex, pipe(front, *up), "front up");
        spawn(ex, pipe(*up, front), "front down");
    }
}

// ---- the dialer's side ----

Task<Result<std::string>> roundTrip(ConnPtr c, std::string msg) {
    c->SetReadDeadline(Clock::now() + 5s);
    auto w = co_await c->Write(asio::buffer(msg));
    if (!w) co_return fail(w.error());
    std::string got(msg.size(), '\0');
    auto r = co_await ReadFull(*c, asio::buffer(got));
    (void)c->Close();
    if (!r) co_return fail(r.error());
    co_return got;
}

std::string text(const Result<std::string>& r) {
    return r ? *r : "error: " + r.error().message();
}

// One attempt and, when it succeeds, an echo through the connection.
Task<Result<std::string>> attempt(std::shared_ptr<sessionDialer> d) {
    auto c = co_await d->NewSession();
    if (!c) co_return fail(c.error());
    ConnPtr conn = std::move(*c);
    std::string msg = "hello through the tunnel";
    co_return co_await roundTrip(std::move(conn), std::move(msg));
}

std::size_t countOf(const std::vector<std::string>& v, std::string_view part) {
    return std::count_if(v.begin(), v.end(),
                         [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

std::size_t countIn(const std::string& s, std::string_view part) {
    std::size_t n = 0;
    for (auto p = s.find(part); p != std::string::npos; p = s.find(part, p + 1))
        ++n;
    return n;
}

class SessionDialerTest : public ::testing::Test {
protected:
    asio::io_context io;
    tls::testing::Authority ca;
    // Valid for the configured name and for its reversed form.
    tls::testing::Identity id = ca.issue({"localhost", "lacolhost"});
    TunnelServer server = startTunnel(io, tls::testing::serverContext(id));
    log::testing::Capture logs;
    log::Logger logger = log::Root().New("obj", "csess");

    // The fallback resolvers' stand-ins: DNS-over-HTTPS at /resolve, the JSON
    // document at /servers.json, both naming 127.0.0.1 for localhost.
    dnstest::HttpsServer resolvers = dnstest::startHttps(io, [](const std::string& target) {
        dnstest::Reply r;
        if (target.starts_with("/servers.json")) {
            r.body = R"({"localhost": ["127.0.0.1"]})";
        } else if (target.find("type=AAAA") != std::string::npos) {
            r.body = R"({"Status": 0, "Answer": []})";
        } else {
            r.body =
                R"({"Status": 0, "Answer": [{"name": "localhost.", "type": 1, "ttl": 60, "data": "127.0.0.1"}]})";
        }
        return r;
    });

    void SetUp() override { logger.SetHandler(logs.handler()); }

    // Runs the loop until the server has finished n handshakes (its side
    // may end after the client's), bounded.
    bool served(std::size_t n) {
        for (int i = 0; i < 500 && server.st->snis.size() < n; ++i)
            runAwait(io, sleepFor(5ms));
        return server.st->snis.size() >= n;
    }

    Config config() {
        Config c;
        c.ServerAddr = "localhost:" + server.port();
        c.TLSConfig.ServerName = "localhost";
        c.TLSConfig.RootsPEM = ca.pem();
        c.TLSConfig.Context = *newClientTLSContext(ca.pem());
        c.ConnectTimeout = 5s;
        c.DNSResolverIPs = {"127.0.0.1"};
        c.JsonResolverURL = resolvers.base() + "/servers.json";
        return c;
    }

    Options options(unsigned short dnsPort = 53) {
        Options o;
        o.dohURL = resolvers.base() + "/resolve";
        o.resolverTLS = dnstest::trustLoopback();
        o.dnsPort = dnsPort;
        return o;
    }

    std::shared_ptr<sessionDialer> make(const Config& c, Options o) {
        auto d = NewSessionDialer(c, logger, std::move(o));
        if (!d) throw std::runtime_error(d.error().message());
        return *d;
    }
};

TEST(ReversedServerName, ReversesAllButTheLastFourCharacters) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"abcdefgh", "dcbaefgh"},
        {"localhost", "lacolhost"},
        {"tunnel.us.tavro.io", "rvat.su.lennuto.io"},
        {"xy\u00f1zw.io", "z\u00f1yxw.io"}, // characters, not bytes
        {"abcd", "abcd"},
        {"abc", "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reversedServerName(c.in), c.want) << c.in;
}

TEST_F(SessionDialerTest, DirectDialVerifiesTheServerAndCountsFailures) {
    tls::testing::Authority stranger("Stranger Root");
    struct Case {
        const char* what;
        std::string roots;
        std::string name;
        std::string wantErr; // empty: success
        std::int64_t failuresAfter;
    } cases[] = {
        {"unknown root", stranger.pem(), "localhost", "tls: failed to verify certificate", 1},
        {"wrong name", ca.pem(), "tunnel.other.test", "hostname mismatch", 2},
        {"trusted root and name", ca.pem(), "localhost", "", 0},
    };
    auto c = config();
    auto d = make(c, options());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        d->tlsConfig.Context = *newClientTLSContext(k.roots);
        d->tlsConfig.ServerName = k.name;
        d->serverName = k.name;
        auto handshakes = server.st->snis.size();
        auto r = runAwait(io, attempt(d));
        if (k.wantErr.empty()) {
            EXPECT_EQ(text(r), "hello through the tunnel");
        } else {
            EXPECT_THAT(text(r), HasSubstr(k.wantErr));
        }
        EXPECT_EQ(d->dialFailures, k.failuresAfter);
        ASSERT_TRUE(served(handshakes + 1));
        EXPECT_EQ(server.st->snis.back(), k.name);
    }
    EXPECT_EQ(countOf(logs.lines, "msg=\"Dialing direct, no proxy\""), 1u)
        << fmt::format("{}", fmt::join(logs.lines, "\n"));
}

TEST_F(SessionDialerTest, CompressionWhenTheServerPicksTheGzipProtocol) {
    struct Case {
        const char* what;
        bool compress;
        std::vector<std::string> supported;
        std::string wantOffered;
        bool wantGzip;
    } cases[] = {
        {"server prefers gzip", true, {"1/gzip", "1"}, "1/gzip,1", true},
        {"server picks plain", true, {"1"}, "1/gzip,1", false},
        {"server picks nothing", true, {}, "1/gzip,1", false},
        {"not asked for", false, {"1/gzip", "1"}, "-", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        logs.lines.clear();
        server.st->supported = k.supported;
        auto c = config();
        c.CompressConn = k.compress;
        auto d = make(c, options());
        auto handshakes = server.st->snis.size();
        auto conn = runAwait(io, d->NewSession());
        ASSERT_TRUE(conn.has_value()) << conn.error().message();
        ASSERT_TRUE(served(handshakes + 1));
        EXPECT_EQ(server.st->offered.back(), k.wantOffered);
        EXPECT_EQ(std::dynamic_pointer_cast<gzip::gzipConn>(*conn) != nullptr, k.wantGzip);
        auto r = runAwait(io, roundTrip(*conn, std::string(100000, 'z')));
        EXPECT_EQ(text(r), std::string(100000, 'z'));
        EXPECT_EQ(countOf(logs.lines,
                          "lvl=warn msg=\"requesting compressed connection, you may be vulnerable to "
                          "TLS CRIME attack\""),
                  k.compress ? 1u : 0u);
        EXPECT_EQ(
            countOf(logs.lines, "lvl=info msg=\"negotiated compressed connection\" obj=csess proto=1/gzip"),
            k.wantGzip ? 1u : 0u)
            << fmt::format("{}", fmt::join(logs.lines, "\n"));
    }
}

// Which resolver each attempt asks and which name it presents, by the
// number of failures before it.
TEST_F(SessionDialerTest, StrategyFollowsTheFailureCount) {
    dnstest::Dnsmasq dnsmasq;
    auto why = dnsmasq.start({"localhost,127.0.0.1"});
    if (!why.empty()) GTEST_SKIP() << why;
    enum Via { viaSystem, viaDoh, viaJson, viaNs };
    struct Case {
        std::int64_t failures;
        Via viaDefault, viaCustom; // for a default server, for any other
        bool reversed;             // for a default server; others never are
    } cases[] = {
        {0, viaSystem, viaSystem, false}, {1, viaSystem, viaSystem, false}, {2, viaDoh, viaDoh, false},
        {3, viaJson, viaSystem, false},   {4, viaNs, viaNs, false},         {5, viaSystem, viaSystem, true},
        {6, viaDoh, viaDoh, true},        {7, viaJson, viaSystem, true},    {8, viaNs, viaNs, true},
        {9, viaSystem, viaSystem, false}, {14, viaNs, viaNs, false},        {27, viaJson, viaSystem, true},
    };
    for (bool isDefault : {false, true}) {
        auto d = make(config(), options(static_cast<unsigned short>(dnsmasq.port)));
        EXPECT_FALSE(d->defaultServerAddr);
        // Stands in for one of the regions' servers.
        d->defaultServerAddr = isDefault;
        for (const auto& k : cases) {
            SCOPED_TRACE(fmt::format("default={} failures={}", isDefault, k.failures));
            auto dohBefore = countOf(resolvers.targets(), "/resolve?");
            auto jsonBefore = countOf(resolvers.targets(), "/servers.json");
            auto nsBefore = countIn(dnsmasq.child.log(), "query[A] localhost");
            d->dialFailures = k.failures;
            auto handshakes = server.st->snis.size();
            auto r = runAwait(io, attempt(d));
            EXPECT_EQ(text(r), "hello through the tunnel");
            EXPECT_EQ(d->dialFailures, 0);
            Via want = isDefault ? k.viaDefault : k.viaCustom;
            EXPECT_EQ(countOf(resolvers.targets(), "/resolve?") - dohBefore, want == viaDoh ? 2u : 0u);
            EXPECT_EQ(countOf(resolvers.targets(), "/servers.json") - jsonBefore, want == viaJson ? 1u : 0u);
            EXPECT_EQ(countIn(dnsmasq.child.log(), "query[A] localhost") - nsBefore, want == viaNs ? 1u : 0u);
            ASSERT_TRUE(served(handshakes + 1));
            EXPECT_EQ(server.st->snis.back(), isDefault && k.reversed ? "lacolhost" : "localhost");
        }
    }
}

// Failures move the next attempt on; a success starts over.
TEST_F(SessionDialerTest, FifthAttemptAfterFourFailuresAsksTheNameServers) {
    dnstest::Dnsmasq dnsmasq;
    auto why = dnsmasq.start({"localhost,127.0.0.1"});
    if (!why.empty()) GTEST_SKIP() << why;
    server.st->dropFirst = 4;
    auto d = make(config(), options(static_cast<unsigned short>(dnsmasq.port)));
    for (int i = 1; i <= 4; ++i) {
        auto r = runAwait(io, attempt(d));
        EXPECT_FALSE(r.has_value()) << i;
        EXPECT_EQ(d->dialFailures, i);
    }
    EXPECT_EQ(countIn(dnsmasq.child.log(), "query[A] localhost"), 0u);
    EXPECT_EQ(countOf(resolvers.targets(), "/resolve?"), 2u); // the third attempt
    auto fifth = runAwait(io, attempt(d));
    EXPECT_EQ(text(fifth), "hello through the tunnel");
    EXPECT_EQ(countIn(dnsmasq.child.log(), "query[A] localhost"), 1u);
    EXPECT_EQ(d->dialFailures, 0);
    auto sixth = runAwait(io, attempt(d));
    EXPECT_EQ(text(sixth), "hello through the tunnel");
    EXPECT_EQ(countIn(dnsmasq.child.log(), "query[A] localhost"), 1u);
    EXPECT_EQ(countOf(resolvers.targets(), "/resolve?"), 2u);
    EXPECT_EQ(countOf(resolvers.targets(), "/servers.json"), 0u); // never for a custom server
}

TEST_F(SessionDialerTest, ThroughHttpProxies) {
    Tinyproxy open, authed;
    auto why = open.start();
    if (why.empty()) why = authed.start("agent", "pa.ss");
    if (!why.empty()) GTEST_SKIP() << why;
    // An https proxy: a TLS front for the authenticating one.
    auto frontCert = ca.issue({"proxy.localhost", "127.0.0.1"});
    auto acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    spawn(io.get_executor(),
          tlsFront(acc, tls::testing::serverContext(frontCert), "127.0.0.1:" + std::to_string(authed.port)),
          "front");
    auto front = std::to_string(acc->local_endpoint().port());
    auto o = std::to_string(open.port), a = std::to_string(authed.port);
    struct Case {
        std::string url;
        std::string wantErr;
        std::string logged;
    } cases[] = {
        {"http://127.0.0.1:" + o, "", "http://127.0.0.1:" + o},
        {"http://agent:pa%2Ess@127.0.0.1:" + a, "", "http://agent:xxxxx@127.0.0.1:" + a},
        {"http://agent:wrong@127.0.0.1:" + a, "Non-200 response from proxy server: 40", ""},
        {"https://agent:pa%2Ess@127.0.0.1:" + front, "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.url);
        logs.lines.clear();
        auto c = config();
        c.HTTPProxy = k.url;
        auto opts = options();
        opts.proxyTLS = tls::testing::clientContext(ca);
        auto d = make(c, opts);
        auto r = runAwait(io, attempt(d));
        if (k.wantErr.empty()) {
            EXPECT_EQ(text(r), "hello through the tunnel");
        } else {
            EXPECT_THAT(text(r), HasSubstr(k.wantErr));
        }
        if (!k.logged.empty()) {
            EXPECT_EQ(
                countOf(logs.lines, "msg=\"Dialing through HTTP Proxy\" obj=csess proxy_url=" + k.logged), 1u)
                << fmt::format("{}", fmt::join(logs.lines, "\n"));
        }
    }
}

// The proxy resolves the server's name: no fallback resolver is ever asked,
// while the default servers' name rule still holds.
TEST_F(SessionDialerTest, ThroughSocks5Proxy) {
    Microsocks proxy;
    auto why = proxy.start("agent", "secret");
    if (!why.empty()) GTEST_SKIP() << why;
    auto c = config();
    c.SOCKS5Proxy = "socks5://agent:secret@127.0.0.1:" + std::to_string(proxy.port);
    auto d = make(c, options());
    d->defaultServerAddr = true;
    EXPECT_TRUE(d->socks5Dialer);
    EXPECT_EQ(
        countOf(logs.lines, "msg=\"Dialing through SOCKS5 Proxy\" obj=csess proxy_url=socks5://agent:xxxxx@"),
        1u);
    for (std::int64_t failures = 0; failures < 10; ++failures) {
        SCOPED_TRACE(failures);
        d->dialFailures = failures;
        auto handshakes = server.st->snis.size();
        auto r = runAwait(io, attempt(d));
        EXPECT_EQ(text(r), "hello through the tunnel");
        bool reversed = failures >= 5 && failures <= 8;
        ASSERT_TRUE(served(handshakes + 1));
        EXPECT_EQ(server.st->snis.back(), reversed ? "lacolhost" : "localhost");
    }
    EXPECT_TRUE(resolvers.targets().empty());

    c.SOCKS5Proxy = "socks5://agent:wrong@127.0.0.1:" + std::to_string(proxy.port);
    auto refused = runAwait(io, attempt(make(c, options())));
    EXPECT_FALSE(refused.has_value());
}

TEST_F(SessionDialerTest, ConnectTimeoutBoundsTheHandshakeOnly) {
    if (testEmulator())
        GTEST_SKIP() << "timing under " << testEmulator() << ": the TLS handshake must finish within 300 ms";
    auto c = config();
    c.ConnectTimeout = 300ms;
    server.st->silent = true;
    auto d = make(c, options());
    auto r = runAwait(io, d->NewSession());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
    EXPECT_EQ(d->dialFailures, 1);

    // A connection made in time outlives the limit.
    server.st->silent = false;
    auto ok = runAwait(io, d->NewSession());
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    runAwait(io, sleepFor(500ms));
    auto rt = runAwait(io, roundTrip(*ok, "still here"));
    EXPECT_EQ(text(rt), "still here");
}

TEST_F(SessionDialerTest, ConstructionFromTheConfiguration) {
    auto c = config();
    c.ConnectTimeout = -5s;
    auto d = make(c, options());
    EXPECT_EQ(d->timeout, std::chrono::seconds(10));
    EXPECT_EQ(d->serverAddr, "localhost:" + server.port());
    EXPECT_EQ(d->serverName, "localhost");
    EXPECT_TRUE(d->alpn.empty());

    // A default server named through server_sni, reached at another address.
    c.TLSConfig.ServerName = "tunnel.eu.tavro.io";
    EXPECT_TRUE(make(c, options())->defaultServerAddr);

    c.HTTPProxy = "ftp://127.0.0.1:21";
    auto bad = NewSessionDialer(c, logger, options());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "proxy: unknown scheme: ftp");

    // The dial function hands out what the dialer makes.
    auto f = dialFunc(make(config(), options()));
    auto conn = runAwait(io, f());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    (void)(*conn)->Close();
}

} // namespace
} // namespace tavro::dialer
