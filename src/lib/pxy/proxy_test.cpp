// The proxy dialers against real proxies on loopback (tinyproxy for HTTP
// CONNECT, microsocks for SOCKS5), and against small scripted proxies where
// the exact bytes on the wire matter.
#include "lib/base/testing.h"
#include "lib/pxy/http_proxy.h"
#include "lib/pxy/socks5.h"
#include "lib/pxy/testing.h"
#include "lib/tls/testing.h"

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::pxy;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

constexpr auto limit = 5s;

DialerPtr directDialer() {
    return std::make_shared<direct>(limit);
}

// Dials target through d, sends "hello" and reads the echo.
Task<Result<std::string>> echoThrough(DialerPtr d, std::string target) {
    auto dial = d->Dial("tcp", target);
    auto c = co_await std::move(dial);
    if (!c) co_return fail(c.error());
    std::string msg = "hello";
    auto w = co_await (*c)->Write(asio::buffer(msg));
    if (!w) co_return fail(w.error());
    std::string got(msg.size(), '\0');
    (*c)->SetReadDeadline(Clock::now() + limit);
    auto r = co_await ReadFull(**c, asio::buffer(got));
    (void)(*c)->Close();
    if (!r) co_return fail(r.error());
    co_return got;
}

std::string errorText(const Result<std::string>& r) {
    return r ? "(no error)" : r.error().message();
}

// tinyproxy on a free loopback port, with Basic authentication when asked.
struct Tinyproxy {
    pxytest::TempDir dir;
    pxytest::Child child;
    int port = 0;

    std::string start(const std::string& user = "", const std::string& pass = "") {
        auto bin = pxytest::findProgram("tinyproxy");
        if (bin.empty()) return "tinyproxy is not installed (Debian package tinyproxy)";
        port = pxytest::freePort();
        std::string conf =
            "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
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

// Copies from a TLS stream to a TCP socket or back until either ends.
template <class From, class To> Task<void> copyStream(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    std::array<char, 16 * 1024> buf;
    for (;;) {
        auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), nothrow);
        if (rec) break;
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), nothrow);
        if (wec) break;
    }
    error_code ignored;
    boost::beast::get_lowest_layer(*to).close(ignored);
    boost::beast::get_lowest_layer(*from).close(ignored);
}

// A TLS front for a plain proxy: what an https proxy is to its clients.
Task<void> tlsFront(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> ctx,
                    int upstream) {
    auto ex = acc->get_executor();
    for (;;) {
        auto [aec, sock] = co_await acc->async_accept(nothrow);
        if (aec) co_return;
        auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *ctx);
        auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, nothrow);
        if (hec) continue;
        auto up = std::make_shared<tcp::socket>(ex);
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(upstream));
        auto [cec] = co_await up->async_connect(ep, nothrow);
        if (cec) continue;
        spawn(ex, copyStream(tls, up), "front up");
        spawn(ex, copyStream(up, tls), "front down");
    }
}

// A scripted HTTP proxy: records the request head, then answers with reply
// (or stays silent when reply is empty) and keeps the connection open.
struct Scripted {
    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<std::string> request = std::make_shared<std::string>();
    int port() const { return acc->local_endpoint().port(); }
};

Task<void> scriptedProxy(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<std::string> request,
                         std::string reply) {
    auto [aec, sock] = co_await acc->async_accept(nothrow);
    if (aec) co_return;
    std::string head;
    std::array<char, 1024> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
        if (rec) co_return;
        head.append(buf.data(), n);
    }
    *request = head;
    if (!reply.empty()) {
        auto w = co_await asio::async_write(sock, asio::buffer(reply), nothrow);
        (void)w;
    }
    auto r = co_await sock.async_read_some(asio::buffer(buf), nothrow);
    (void)r;
}

Scripted startScripted(asio::io_context& io, std::string reply) {
    Scripted s{std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))};
    spawn(io.get_executor(), scriptedProxy(s.acc, s.request, std::move(reply)), "scripted proxy");
    return s;
}

} // namespace

TEST(FromURL, ChoosesTheDialerByScheme) {
    struct Case {
        const char* url;
        const char* error; // empty when a dialer is made
        const char* auth;  // Proxy-Authorization of an HTTP proxy dialer
    } cases[] = {
        {"http://127.0.0.1:3128", "", ""},
        {"http://user:secret@127.0.0.1:3128", "", "Basic dXNlcjpzZWNyZXQ="},
        {"HTTPS://proxy.test", "", ""},
        {"http://a%20b:c%20d@127.0.0.1:3128", "", "Basic YSBiOmMgZA=="},
        {"socks5://u:p@127.0.0.1:1080", "", nullptr},
        {"ftp://127.0.0.1:21", "proxy: unknown scheme: ftp", nullptr},
        {"socks4://127.0.0.1:1080", "proxy: unknown scheme: socks4", nullptr},
    };
    for (const auto& c : cases) {
        auto d = FromURL(c.url, directDialer());
        ASSERT_EQ(d.has_value(), std::string(c.error).empty()) << c.url;
        if (!d) {
            EXPECT_EQ(d.error().message(), c.error);
            continue;
        }
        auto* hp = dynamic_cast<httpProxyDialer*>(d->get());
        EXPECT_EQ(hp != nullptr, c.auth != nullptr) << c.url;
        if (hp) {
            EXPECT_EQ(hp->ProxyAuth, c.auth) << c.url;
        }
    }
    EXPECT_EQ(Redacted("http://user:secret@127.0.0.1:3128"), "http://user:xxxxx@127.0.0.1:3128");
    EXPECT_EQ(Redacted("socks5://user@127.0.0.1:1080"), "socks5://user@127.0.0.1:1080");
}

TEST(Direct, DialsNamesAndAddressesAndReportsFailures) {
    asio::io_context io;
    auto echo = pxytest::startEchoServer(io);
    auto closed = pxytest::freePort();
    struct Case {
        std::string target;
        const char* error; // a part of the message; empty for success
    } cases[] = {
        {"127.0.0.1:" + std::to_string(echo), ""},
        {"localhost:" + std::to_string(echo), ""},
        {"127.0.0.1:" + std::to_string(closed), "connect: Connection refused"},
        {"127.0.0.1", "missing port in address"},
        {"127.0.0.1:http-alt-nope", "invalid port"},
    };
    for (const auto& c : cases) {
        auto r = runAwait(io, echoThrough(directDialer(), c.target));
        if (std::string(c.error).empty()) {
            EXPECT_EQ(r.value_or(errorText(r)), "hello") << c.target;
        } else {
            EXPECT_NE(errorText(r).find(c.error), std::string::npos) << c.target << ": " << errorText(r);
            EXPECT_EQ(errorText(r).rfind("dial tcp " + c.target, 0), 0u) << errorText(r);
        }
    }
}

TEST(HttpProxy, ConnectsThroughTinyproxyWithBasicAuth) {
    Tinyproxy open, guarded;
    auto why = open.start();
    if (!why.empty()) GTEST_SKIP() << why;
    why = guarded.start("user-1", "pa.ss");
    ASSERT_EQ(why, "");
    asio::io_context io;
    auto echo = "127.0.0.1:" + std::to_string(pxytest::startEchoServer(io));
    auto closed = "127.0.0.1:" + std::to_string(pxytest::freePort());
    auto at = [](const Tinyproxy& p) { return "127.0.0.1:" + std::to_string(p.port); };
    struct Case {
        std::string url, target;
        const char* error; // exact message; empty for success
    } cases[] = {
        {"http://" + at(open), echo, ""},
        {"http://user-1:pa.ss@" + at(guarded), echo, ""},
        // Percent-encoded credentials are decoded before they are sent.
        {"http://%75ser%2D1:pa%2Ess@" + at(guarded), echo, ""},
        {"http://" + at(guarded), echo,
         "Non-200 response from proxy server: 407 Proxy Authentication Required"},
        // tinyproxy answers wrong credentials with 401.
        {"http://user-1:wrong@" + at(guarded), echo, "Non-200 response from proxy server: 401 Unauthorized"},
        {"http://" + at(open), closed, "Non-200 response from proxy server: 500 Unable to connect"},
    };
    for (const auto& c : cases) {
        auto d = FromURL(c.url, directDialer(), {limit, nullptr});
        ASSERT_TRUE(d.has_value());
        auto r = runAwait(io, echoThrough(*d, c.target));
        if (std::string(c.error).empty()) {
            EXPECT_EQ(r.value_or(errorText(r)), "hello") << c.url;
        } else {
            EXPECT_EQ(errorText(r), c.error) << c.url;
        }
    }
}

TEST(HttpProxy, SpeaksTlsToAnHttpsProxy) {
    Tinyproxy proxy;
    auto why = proxy.start("user-1", "pa.ss");
    if (!why.empty()) GTEST_SKIP() << why;
    asio::io_context io;
    auto echo = "127.0.0.1:" + std::to_string(pxytest::startEchoServer(io));
    auto acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    spawn(io.get_executor(),
          tlsFront(acc, tls::testing::serverContext(tls::testing::loopbackIdentity()), proxy.port), "front");
    auto front = std::to_string(acc->local_endpoint().port());
    auto trusted = tls::testing::clientContext(tls::testing::loopbackAuthority());
    auto stranger = tls::testing::clientContext(tls::testing::Authority("other"));
    struct Case {
        std::string url;
        tls::SslContextPtr roots;
        const char* error; // a part of the message; empty for success
    } cases[] = {
        {"https://user-1:pa.ss@localhost:" + front, trusted, ""},
        {"https://user-1:pa.ss@127.0.0.1:" + front, trusted, ""},
        {"https://localhost:" + front, trusted, "407 Proxy Authentication Required"},
        {"https://user-1:pa.ss@localhost:" + front, stranger, "failed to verify certificate"},
    };
    for (const auto& c : cases) {
        auto d = FromURL(c.url, directDialer(), {limit, c.roots});
        ASSERT_TRUE(d.has_value());
        auto r = runAwait(io, echoThrough(*d, echo));
        if (std::string(c.error).empty()) {
            EXPECT_EQ(r.value_or(errorText(r)), "hello") << c.url;
        } else {
            EXPECT_NE(errorText(r).find(c.error), std::string::npos) << c.url << ": " << errorText(r);
        }
    }
}

TEST(HttpProxy, SendsTheConnectRequestAndKeepsBytesAfterTheHead) {
    asio::io_context io;
    auto s = startScripted(io, "HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nfirst bytes");
    auto d =
        FromURL("http://a%20b:c%20d@127.0.0.1:" + std::to_string(s.port()), directDialer(), {limit, nullptr});
    ASSERT_TRUE(d.has_value());
    auto got = runAwait(io, [](DialerPtr d) -> Task<Result<std::string>> {
        auto dial = d->Dial("tcp", "[::1]:443");
        auto c = co_await std::move(dial);
        if (!c) co_return fail(c.error());
        std::string first(11, '\0');
        auto r = co_await ReadFull(**c, asio::buffer(first));
        (void)(*c)->Close();
        if (!r) co_return fail(r.error());
        co_return first;
    }(*d));
    EXPECT_EQ(got.value_or(errorText(got)), "first bytes");
    EXPECT_EQ(*s.request, "CONNECT [::1]:443 HTTP/1.1\r\n"
                          "Host: [::1]:443\r\n"
                          "User-Agent: Mozilla/5.0 (compatible; tavro)\r\n"
                          "Proxy-Authorization: Basic YSBiOmMgZA==\r\n"
                          "\r\n");
}

TEST(HttpProxy, RefusalCarriesTheStatusLine) {
    asio::io_context io;
    auto s = startScripted(io, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    auto d = FromURL("http://127.0.0.1:" + std::to_string(s.port()), directDialer(), {limit, nullptr});
    ASSERT_TRUE(d.has_value());
    auto r = runAwait(io, echoThrough(*d, "127.0.0.1:9"));
    EXPECT_EQ(errorText(r), "Non-200 response from proxy server: 407 Proxy Authentication Required");
    // No credentials, no Proxy-Authorization header.
    EXPECT_EQ(s.request->find("Proxy-Authorization"), std::string::npos) << *s.request;
}

TEST(HttpProxy, SilentProxyFailsAtTheTimeLimit) {
    asio::io_context io;
    auto s = startScripted(io, "");
    auto d = FromURL("http://127.0.0.1:" + std::to_string(s.port()), directDialer(), {100ms, nullptr});
    ASSERT_TRUE(d.has_value());
    auto r = runAwait(io, echoThrough(*d, "127.0.0.1:9"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
}

TEST(Socks5, ConnectsThroughMicrosocksWithUserAndPassword) {
    Microsocks proxy;
    auto why = proxy.start("us er", "p@ss");
    if (!why.empty()) GTEST_SKIP() << why;
    asio::io_context io;
    auto echoPort = std::to_string(pxytest::startEchoServer(io));
    auto closed = "127.0.0.1:" + std::to_string(pxytest::freePort());
    auto at = "127.0.0.1:" + std::to_string(proxy.port);
    struct Case {
        std::string url, target, error; // exact message; empty for success
    } cases[] = {
        {"socks5://us%20er:p%40ss@" + at, "127.0.0.1:" + echoPort, ""},
        // The proxy resolves names itself.
        {"socks5://us%20er:p%40ss@" + at, "localhost:" + echoPort, ""},
        {"socks5://us%20er:p%40ss@" + at, closed,
         "socks connect tcp " + at + "->" + closed + ": connection refused"},
        {"socks5://us%20er:wrong@" + at, "127.0.0.1:" + echoPort,
         "socks connect tcp " + at + "->127.0.0.1:" + echoPort + ": username/password authentication failed"},
        {"socks5://" + at, "127.0.0.1:" + echoPort,
         "socks connect tcp " + at + "->127.0.0.1:" + echoPort + ": no acceptable authentication methods"},
    };
    for (const auto& c : cases) {
        auto d = FromURL(c.url, directDialer(), {limit, nullptr});
        ASSERT_TRUE(d.has_value());
        auto r = runAwait(io, echoThrough(*d, c.target));
        if (c.error.empty()) {
            EXPECT_EQ(r.value_or(errorText(r)), "hello") << c.url << " " << c.target;
        } else {
            EXPECT_EQ(errorText(r), c.error) << c.url;
        }
    }
}

TEST(Socks5, SilentProxyFailsAtTheTimeLimit) {
    asio::io_context io;
    auto s = startScripted(io, "");
    auto d = FromURL("socks5://127.0.0.1:" + std::to_string(s.port()), directDialer(), {100ms, nullptr});
    ASSERT_TRUE(d.has_value());
    auto r = runAwait(io, echoThrough(*d, "127.0.0.1:9"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
}
