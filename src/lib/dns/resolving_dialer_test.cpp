/*
 * Checks the resolving dialer at three depths: with fakes that record the lookup and the dial,
 * through each real resolver to a loopback echo server, and through an HTTP proxy that records the
 * request it gets. Each test owns its io_context and hands it to runAwait, so the local servers
 * and the dial under test share one context. Failures are compared by message, which tells a
 * refused lookup from a dial that was reached.
 */
#include "lib/base/testing.h"
#include "lib/dns/resolvers.h"
#include "lib/dns/testing.h"
#include "lib/pxy/http_proxy.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::dns;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// Gives the same prepared result on each call and keeps the arguments of the latest one, so a test
// can check the count, the host and the deadline without a network.
struct FakeResolver final : Resolver {
    Result<Addrs> result;
    int calls = 0;
    Deadline deadline{};
    std::string host;
    explicit FakeResolver(Result<Addrs> r) : result(std::move(r)) {}
    Task<Result<Addrs>> Lookup(Deadline d, std::string h) override {
        ++calls;
        deadline = d;
        host = h;
        co_return result;
    }
};

// Records what it is asked to dial and fails.
struct RecordingDialer final : pxy::Dialer {
    std::vector<std::string> dialed;
    Task<Result<ConnPtr>> Dial(std::string network, std::string address) override {
        dialed.push_back(network + " " + address);
        co_return fail("not dialing");
    }
};

// Sends five bytes through a connection made by d and returns what comes back; the first step that
// fails ends it with that step's error.
Task<Result<std::string>> echoThrough(pxy::DialerPtr d, std::string target) {
    auto dial = d->Dial("tcp", target);
    auto c = co_await std::move(dial);
    if (!c) co_return fail(c.error());
    std::string msg = "hello";
    auto w = co_await (*c)->Write(asio::buffer(msg));
    if (!w) co_return fail(w.error());
    std::string got(msg.size(), '\0');
    (*c)->SetReadDeadline(Clock::now() + 5s);
    // The deadline makes a silent server fail the test after five seconds instead of hanging it.
    // The result is checked after the close, so a failed read closes the connection too.
    auto r = co_await ReadFull(**c, asio::buffer(got));
    (void)(*c)->Close();
    if (!r) co_return fail(r.error());
    co_return got;
}

// Folds value and error into one string, so a failed comparison with "hello" prints the error
// message.
std::string text(const Result<std::string>& r) {
    return r ? *r : "error: " + r.error().message();
}

} // namespace

TEST(ResolvingDialer, ResolvesNamesAndDialsTheFirstAddress) {
    struct Case {
        const char* address;
        Result<Addrs> resolved;
        int lookups;
        const char* dialed; // empty: nothing dialed
        // The recording dialer fails on purpose, so "not dialing" marks the rows that got as far
        // as a dial; the other messages come from steps before it.
        const char* error;
    } cases[] = {
        {"192.0.2.10:443", Addrs{"198.51.100.1"}, 0, "tcp 192.0.2.10:443", "not dialing"},
        {"[2001:db8::10]:443", Addrs{"198.51.100.1"}, 0, "tcp [2001:db8::10]:443", "not dialing"},
        {"tunnel.test:443", Addrs{"192.0.2.1", "192.0.2.2"}, 1, "tcp 192.0.2.1:443", "not dialing"},
        {"tunnel.test:443", Addrs{"2001:db8::1"}, 1, "tcp [2001:db8::1]:443", "not dialing"},
        {"tunnel.test:443", Addrs{"127.0.53.53", "192.0.2.1"}, 1, "tcp 127.0.53.53:443", "not dialing"},
        {"tunnel.test:443", Addrs{}, 1, "", "resolved tunnel.test has no records"},
        {"tunnel.test:443", Addrs{"127.0.53.53"}, 1, "", "resolved tunnel.test has no records"},
        {"tunnel.test:443", fail("lookup broke"), 1, "", "lookup broke"},
        {"tunnel.test", Addrs{"192.0.2.1"}, 0, "", "address tunnel.test: missing port in address"},
        {"[::1:443", Addrs{"192.0.2.1"}, 0, "", "address [::1:443: missing ']' in address"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto resolver = std::make_shared<FakeResolver>(c.resolved);
        auto base = std::make_shared<RecordingDialer>();
        resolvingDialer d(base, 3s, resolver);
        auto before = Clock::now();
        auto r = runAwait(io, d.Dial("tcp", c.address));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error) << c.address;
        EXPECT_EQ(resolver->calls, c.lookups) << c.address;
        if (c.lookups > 0) {
            EXPECT_EQ(resolver->host, "tunnel.test");
            // The dialer reads the clock at some moment between before and now, so its deadline
            // can be pinned to this range but not to one value.
            EXPECT_GE(resolver->deadline, before + 3s);
            EXPECT_LE(resolver->deadline, Clock::now() + 3s);
        }
        // An empty dialed text leaves want empty, which checks that a row failing early never
        // reached the base dialer.
        std::vector<std::string> want;
        if (*c.dialed) want.push_back(c.dialed);
        EXPECT_EQ(base->dialed, want) << c.address;
    }
}

// Each fallback resolver, against its real counterpart on loopback, leads the
// dialer to a local echo server by name.
TEST(ResolvingDialer, ReachesTheServerThroughEachResolver) {
    dnstest::Dnsmasq dnsmasq;
    auto why = dnsmasq.start({"echo.test,127.0.0.1"});
    // A start that fails returns its reason. The skip covers the whole test, so the two HTTPS
    // resolvers are not exercised either when dnsmasq is absent.
    if (!why.empty()) GTEST_SKIP() << why;
    asio::io_context io;
    auto echo = std::to_string(pxytest::startEchoServer(io));
    auto https = dnstest::startHttps(io, [](const std::string& target) {
        if (target.starts_with("/servers.json")) return dnstest::Reply{200, R"({"echo.test":["127.0.0.1"]})"};
        // One server plays both HTTPS roles, told apart by the target. A target ending in
        // "type=AAAA" does not end in "type=A", so that query falls through to the reply without
        // records and the address comes from the A query alone.
        if (target.ends_with("type=A"))
            return dnstest::Reply{
                200, R"({"Status":0,"Answer":[{"name":"echo.test.","type":1,"data":"127.0.0.1"}]})"};
        return dnstest::Reply{200, R"({"Status":0})"};
    });
    struct Case {
        const char* name;
        ResolverPtr resolver;
    } cases[] = {
        {"name servers", std::make_shared<nameServers>(std::vector<std::string>{"127.0.0.1"},
                                                       static_cast<unsigned short>(dnsmasq.port))},
        {"dns over https",
         std::make_shared<googleHTTPS>(https.base() + "/resolve", dnstest::trustLoopback())},
        {"json document",
         std::make_shared<jsonHTTP>(https.base() + "/servers.json", dnstest::trustLoopback())},
    };
    for (const auto& c : cases) {
        auto d = std::make_shared<resolvingDialer>(std::make_shared<pxy::direct>(5s), 5s, c.resolver);
        auto r = runAwait(io, echoThrough(d, "echo.test:" + echo));
        EXPECT_EQ(text(r), "hello") << c.name;
    }
}

// Through an HTTP proxy the proxy is asked for the resolved address.
TEST(ResolvingDialer, AsksTheProxyForTheResolvedAddress) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which local_endpoint reports when the proxy URL is
    // built.
    auto acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto seen = std::make_shared<std::string>();
    // The lambda takes its pointers as parameters because those are copied into the coroutine
    // frame. Captures would live in the temporary lambda, which is gone once this statement ends
    // while the coroutine still runs.
    spawn(io.get_executor(),
          [](std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<std::string> seen) -> Task<void> {
              auto [ec, sock] = co_await acc->async_accept(nothrow);
              if (ec) co_return;
              std::array<char, 1024> buf;
              // One read may bring just a part of the request, so reading goes on up to the blank
              // line that ends its head.
              while (seen->find("\r\n\r\n") == std::string::npos) {
                  auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), nothrow);
                  if (rec) co_return;
                  seen->append(buf.data(), n);
              }
              // A refusal is enough: the test needs the request line, and the 403 gives Dial a
              // known error to return.
              std::string_view no = "HTTP/1.1 403 Forbidden\r\n\r\n";
              auto w = co_await asio::async_write(sock, asio::buffer(no), nothrow);
              (void)w;
          }(acc, seen));
    auto proxy = pxy::FromURL("http://127.0.0.1:" + std::to_string(acc->local_endpoint().port()),
                              std::make_shared<pxy::direct>(5s), {5s, nullptr});
    ASSERT_TRUE(proxy.has_value());
    // An IPv6 result also checks that the address is put in brackets before the port.
    resolvingDialer d(*proxy, 5s, std::make_shared<FakeResolver>(Addrs{"2001:db8::7"}));
    auto r = runAwait(io, d.Dial("tcp", "tunnel.test:443"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Non-200 response from proxy server: 403 Forbidden");
    // With position 0 rfind can match at the start alone, so this is a prefix test and the headers
    // after the request line are left open.
    EXPECT_EQ(seen->rfind("CONNECT [2001:db8::7]:443 HTTP/1.1\r\n", 0), 0u) << *seen;
}
