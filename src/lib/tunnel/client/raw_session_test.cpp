/*
 * Exercises a raw session over a TCP pair against a scripted server, checking the results, what
 * the server recorded and what was logged. Each test hands withServer a body, and optionally
 * heartbeat settings and a script that prepares the server. Body is a plain function pointer, so
 * the bodies capture nothing and get the session and server as arguments. Log checks that need the
 * whole run come after withServer returns, on a LogCapture created before it.
 */
#include "lib/tunnel/client/raw_session.h"
#include "lib/tunnel/client/test_server.h"
#include "lib/tunnel/netutil/test_log.h"
#include "lib/tunnel/proto/io.h"
#include "mux/test_peer.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::client;
using namespace tavro::client::testing;
using tavro::netutil::testing::LogCapture;

namespace {

// Short enough that a silent server is noticed long before withServer's 20 s limit.
mux::HeartbeatConfig quickBeats() {
    mux::HeartbeatConfig c;
    c.Interval = 10ms;
    c.Tolerance = 30ms;
    return c;
}

// The token and cookie are distinctive strings, so the log can be searched for them. Each call
// builds an equal value, which lets a test compare what the server received after its own copy was
// moved away.
proto::AuthExtra secretExtra() {
    proto::AuthExtra e;
    e.OS = "linux";
    e.Authtoken = "s3cr3t-account-token";
    e.Cookie = "previous-cookie";
    return e;
}

// Bind with options for the protocol (a subdomain for HTTP-like ones) and an
// empty extra.
Task<Result<proto::BindResp>> listen(RawSession* raw, const char* protocol, const char* subdomain = "") {
    std::string p = protocol, id;
    // Every protocol except tcp sends HTTP options, including the "udp" that the refusal test asks
    // for; that case turns on the protocol name.
    proto::BindOpts opts = proto::HTTPOptions{"", "", subdomain};
    if (p == "tcp") opts = proto::TCPOptions{};
    proto::BindExtra extra;
    auto r = co_await raw->Listen(std::move(p), std::move(opts), std::move(extra), std::move(id));
    co_return r;
}

// Authenticates with an empty client id and a default extra, for tests that don't look at the
// request itself.
Task<Result<proto::AuthResp>> auth(RawSession* raw) {
    std::string id;
    proto::AuthExtra extra;
    auto r = co_await raw->Auth(std::move(id), std::move(extra));
    co_return r;
}

using Body = Task<void> (*)(RawSession*, ScriptedServer*);

// Runs body against a raw session whose connection's other end is served by
// a scripted server; afterwards closes both and lets every task finish.
void withServer(Body body, mux::HeartbeatConfig hb = {},
                std::function<void(ScriptedServer&)> script = nullptr) {
    asio::io_context io;
    // The lambda takes its inputs as parameters, which are kept in the coroutine frame. Captures
    // would live in the lambda object instead, and a coroutine doesn't extend that object's life.
    runAwait(
        io,
        [](Body body, mux::HeartbeatConfig hb, std::function<void(ScriptedServer&)> script) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto [a, b] = co_await tcpPair();
            auto srv = std::make_shared<ScriptedServer>(ex);
            // The script runs before serve, so its settings already hold for the first request.
            if (script) script(*srv);
            srv->serve(b);
            auto raw = NewRawSession(mux::Client(ex, a), hb);
            // The body gets bare pointers; raw and srv stay owned here until it has finished.
            co_await body(raw.get(), srv.get());
            (void)raw->Close();
            srv->stop();
        }(body, hb, std::move(script)));
    // Lets the remaining tasks end after the close. stopped() is true if the context ran out of
    // work and false if the 20 s ran out first, which means some task is still waiting.
    io.run_for(20s);
    EXPECT_TRUE(io.stopped()) << "tasks still waiting";
}

} // namespace

// Walks through one authentication, one bind and one unbind, checking both ends of each exchange
// and then the log records they left.
TEST(RawSession, ExchangesEachOnAStreamOfTheirRequestType) {
    LogCapture logs;
    withServer([](RawSession* raw, ScriptedServer* srv) -> Task<void> {
        std::string noId;
        proto::AuthExtra extra = secretExtra();
        auto auth = co_await raw->Auth(std::move(noId), std::move(extra));
        CO_ASSERT(auth);
        EXPECT_EQ(auth->ClientId, "c-1");
        EXPECT_EQ(raw->Id(), "c-1");
        // Checked before indexing, because reading auths[0] from an empty vector would be
        // undefined.
        CO_ASSERT(srv->auths.size() == 1);
        EXPECT_EQ(srv->auths[0].Version, std::vector<std::string>{"2"});
        EXPECT_EQ(srv->auths[0].ClientId, "");
        EXPECT_EQ(srv->auths[0].Extra, secretExtra());

        std::string tcp = "tcp", newId;
        proto::BindOpts opts = proto::TCPOptions{};
        proto::BindExtra bindExtra{true, ""};
        auto bind =
            co_await raw->Listen(std::move(tcp), std::move(opts), std::move(bindExtra), std::move(newId));
        CO_ASSERT(bind);
        EXPECT_EQ(bind->ClientId, "t1");
        // Finding TCPOptions here shows that Listen typed the options; left as decoded they would
        // be a JSON value.
        auto* granted = std::get_if<proto::TCPOptions>(&bind->Opts);
        CO_ASSERT(granted);
        EXPECT_EQ(granted->Addr, "198.51.100.4:12345");
        CO_ASSERT(srv->binds.size() == 1);
        EXPECT_EQ(srv->binds[0].ClientId, "");
        EXPECT_EQ(srv->binds[0].Extra, (proto::BindExtra{true, ""}));

        std::string t1 = "t1";
        auto unbind = co_await raw->Unlisten(std::move(t1));
        CO_ASSERT(unbind);
        EXPECT_EQ(unbind->Error, "");
        CO_ASSERT(srv->unbinds.size() == 1);
        EXPECT_EQ(srv->unbinds[0].ClientId, "t1");

        // One entry per stream, in order: authenticate 0, bind 1, unbind 2. The comparison is
        // exact, so an extra request stream would fail it too.
        EXPECT_EQ(srv->requestTypes, (std::vector<mux::StreamType>{0, 1, 2}));
    });
    // Once the server named the client, its records carry the client id.
    EXPECT_EQ(
        logs.find({"msg=\"decoded response\"", "obj=csess", "clientid=c-1", "reqtype=2", "err=nil"}).size(),
        1u);
    // The text shows Extra as an address, not its contents, which keeps the token and cookie out
    // of the record.
    EXPECT_EQ(
        logs.find({"msg=\"encode request\"", "reqtype=0", "req=\"{Version:[2] ClientId: Extra:0x"}).size(),
        1u);
    EXPECT_EQ(logs.find({"msg=\"open stream\"", "reqtype=1", "err=nil"}).size(), 1u);
    // Searches the complete output, so a secret in any record fails the test, not just one in the
    // records matched above.
    auto all = logs.all();
    EXPECT_EQ(all.find("s3cr3t-account-token"), std::string::npos) << all;
    EXPECT_EQ(all.find("previous-cookie"), std::string::npos) << all;
    EXPECT_EQ(all.find("cookie-1"), std::string::npos) << all;
}

TEST(RawSession, RefusalsAndUntypableOptions) {
    withServer(
        [](RawSession* raw, ScriptedServer* srv) -> Task<void> {
            // A refusal is the caller's to read, not an error.
            auto refusedAuth = co_await auth(raw);
            CO_ASSERT(refusedAuth);
            EXPECT_EQ(refusedAuth->Error, "unknown token");

            auto refused = co_await listen(raw, "http");
            CO_ASSERT(refused);
            EXPECT_EQ(refused->Error, "bind refused");
            // Listen leaves a refused bind's options untyped, so they are still the decoded JSON
            // value.
            EXPECT_TRUE(std::holds_alternative<proto::bj::value>(refused->Opts));

            // Granted, but for a protocol whose options have no record.
            auto bad = co_await listen(raw, "udp");
            CO_ASSERT(!bad);
            // The server granted this bind; the error comes from the client's typing step.
            EXPECT_EQ(bad.error().message(), "invalid protocol: udp");
        },
        {},
        [](ScriptedServer& s) {
            s.authError = "unknown token";
            // Only the first bind is refused, so the "udp" one gets as far as having its options
            // typed.
            s.refuseBinds = 1;
        });
}

TEST(RawSession, ParallelListensGetTheirOwnResponses) {
    withServer([](RawSession* raw, ScriptedServer* srv) -> Task<void> {
        // The slow one is answered after the fast one.
        auto first = listen(raw, "https", "slow");
        auto second = listen(raw, "https", "fast");
        // Awaits both exchanges together, so two requests are open on the session at once and each
        // must read its answer from its own stream.
        auto [a, b] = co_await (std::move(first) && std::move(second));
        CO_ASSERT(a && b);
        // The host comes from the requested subdomain, so swapped responses would show up as
        // "fast" here.
        EXPECT_EQ(a->URL, "https://slow.tunnel.test");
        EXPECT_EQ(b->URL, "https://fast.tunnel.test");
        EXPECT_EQ(std::get<proto::HTTPOptions>(a->Opts).Hostname, "slow.tunnel.test");
        EXPECT_EQ(srv->requestTypes, (std::vector<mux::StreamType>{1, 1}));
    });
}

// With no answer to the bind, only the heartbeat can end the wait: its zero report closes the
// session, and the pending read then fails.
TEST(RawSession, UnansweredBindFailsOnceTheHeartbeatTimesOut) {
    LogCapture logs;
    withServer(
        [](RawSession* raw, ScriptedServer* srv) -> Task<void> {
            auto bind = co_await listen(raw, "tcp");
            EXPECT_FALSE(bind);
            // The session is finished.
            auto acc = co_await raw->Accept();
            EXPECT_FALSE(acc);
        },
        quickBeats(),
        [](ScriptedServer& s) {
            s.answerBinds = false;
            // The heartbeat must go unanswered as well; with echoes still arriving, the bind would
            // keep waiting.
            s.silentConnections = 1;
        });
    // Exactly one record: the timeout is reported once, and closing again in withServer logs no
    // second one.
    EXPECT_EQ(logs.find({"lvl=eror", "msg=\"heartbeat timeout, terminating session\"", "obj=csess"}).size(),
              1u);
}

TEST(RawSession, HeartbeatReports) {
    LogCapture logs;
    mux::HeartbeatConfig never;
    // An hour between beats keeps real reports out of the log, so the counts below cover just the
    // direct calls.
    never.Interval = std::chrono::hours(1);
    withServer(
        [](RawSession* raw, ScriptedServer* srv) -> Task<void> {
            raw->onHeartbeat(std::chrono::microseconds(1900));
            raw->onHeartbeat(std::chrono::microseconds(900));
            // No echo in time: the session is closed.
            raw->onHeartbeat(std::chrono::nanoseconds(0));
            auto acc = co_await raw->Accept();
            EXPECT_FALSE(acc);
        },
        never);
    auto beats = logs.find({"lvl=dbug", "msg=\"heartbeat received\"", "obj=csess"});
    ASSERT_EQ(beats.size(), 2u);
    // The newline pins the whole value: 1900 µs is cut to 1, and a match on "latency_ms=1" alone
    // would also accept 19 or 1900. The 900 µs beat is cut to 0.
    EXPECT_NE(beats[0].find("latency_ms=1\n"), std::string::npos) << beats[0];
    EXPECT_NE(beats[1].find("latency_ms=0\n"), std::string::npos) << beats[1];
    EXPECT_EQ(logs.find({"lvl=eror", "msg=\"heartbeat timeout, terminating session\""}).size(), 1u);
}

TEST(RawSession, AcceptSkipsHeartbeatStreamsAndLogsProxiedOnes) {
    LogCapture logs;
    withServer([](RawSession* raw, ScriptedServer* srv) -> Task<void> {
        // Authenticates first because Accept copies the client id into the connection's log
        // fields; the last check expects sess=c-1.
        auto authed = co_await auth(raw);
        CO_ASSERT(authed);
        // A heartbeat stream from the server is answered, never handed out.
        auto hb = co_await srv->openRaw(heartbeatType, "\x01\x02\x03\x04", 4);
        CO_ASSERT(hb);
        // Opened after the heartbeat stream, so Accept has to pass over that one to return this.
        auto proxied = co_await srv->openProxied("t1", "203.0.113.7:51234");
        CO_ASSERT(proxied);
        auto c = co_await raw->Accept();
        CO_ASSERT(c);
        // Accept leaves the proxy header unread on the stream; whoever takes the connection reads
        // it before the payload.
        auto h = co_await proto::ReadProxyHeader(**c);
        CO_ASSERT(h);
        EXPECT_EQ(h->Id, "t1");
        EXPECT_EQ(h->ClientAddr, "203.0.113.7:51234");
        std::array<char, 4> echo{};
        // Reads exactly the four bytes sent, so the comparison can't run on a partial echo.
        auto e = co_await ReadFull(**hb, asio::buffer(echo));
        CO_ASSERT(e);
        EXPECT_EQ(std::string(echo.data(), 4), std::string("\x01\x02\x03\x04", 4));
        (*c)->Info("proxied");
        EXPECT_TRUE((*c)->Close());
    });
    EXPECT_EQ(logs.find({"msg=proxied", "type=proxy", "sess=c-1"}).size(), 1u);
}
