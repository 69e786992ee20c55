/*
 * Drives the reconnecting session against a scripted tunnel server, and checks two address helpers
 * with tables. Each session test hands a coroutine body to run, which builds an Agent, lets the
 * body act, closes the session and drains the io_context. The Agent plays the session's owner: its
 * dialer can be told to refuse, its callback authenticates, and a consumer task records the state
 * changes. Bodies poll those records with eventually, since connecting happens in a task of its
 * own. Captured logs are checked after run returns.
 */
#include "lib/base/testing.h"
#include "lib/tunnel/client/session.h"
#include "lib/tunnel/client/test_server.h"
#include "lib/tunnel/netutil/join.h"
#include "lib/tunnel/netutil/test_log.h"
#include "lib/tunnel/proto/unpack.h"
#include "mux/test_peer.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::client;
using namespace tavro::client::testing;
using tavro::netutil::testing::LogCapture;

namespace {

constexpr const char* finalChange = "not reconnecting, session closed by the client side";

// A back-off of 5 to 20 ms lets several attempts fit into a short test. The header timeout of 200
// ms must stay well below the 5 s that a test waits for a silent stream to be dropped.
SessionSettings quickSettings() {
    SessionSettings s;
    s.backoffMin = 5ms;
    s.backoffMax = 20ms;
    // Beats keep flowing; only a silent server lets the tolerance pass.
    s.heartbeat.Interval = 10ms;
    s.heartbeat.Tolerance = 2s;
    s.proxyHeaderTimeout = 200ms;
    return s;
}

// The agent's side as the tunnel session plays it: one AuthExtra for the run,
// whose cookie follows every successful authentication, and a consumer that
// keeps taking state changes.
struct Agent {
    std::shared_ptr<ScriptedServer> srv;
    std::shared_ptr<StateChanges> changes;
    SessionPtr sess;
    std::shared_ptr<proto::AuthExtra> authExtra = std::make_shared<proto::AuthExtra>();
    std::vector<StateChange> seen;
    // Set by consume when the queue ends, which happens after the final change; finish waits for
    // it.
    bool changesClosed = false;
    bool dialFails = false;
    // Counts every call of the dialer, refused ones included.
    int dials = 0;

    // The texts of the state changes so far, "" for a success.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& c : seen)
            out.push_back(c ? c->message() : "");
        return out;
    }
};

// Serves as the reconnect callback. It sends a copy, because extra is needed again for the next
// attempt, and stores the new cookie in the shared object: the first call sends an empty cookie,
// the second sends cookie-1.
Task<Result<void>> authenticate(SessionPtr s, std::shared_ptr<proto::AuthExtra> extra) {
    proto::AuthExtra e = *extra;
    auto r = co_await s->Auth(std::move(e));
    if (!r.ok()) co_return fail(*r.err);
    proto::AuthRespExtra re;
    auto u = proto::Unpack(r.resp.Extra, re);
    if (!u) co_return fail(u.error());
    extra->Cookie = re.Cookie;
    co_return Result<void>{};
}

// Holds a shared_ptr, so the Agent lives at least until the queue is closed. recv then yields
// nothing, which ends the loop.
Task<void> consume(std::shared_ptr<Agent> a) {
    for (;;) {
        auto v = co_await recv(*a->changes);
        if (!v) break;
        a->seen.push_back(std::move(*v));
    }
    a->changesClosed = true;
}

// A coroutine, so that both branches of the dialer return the same kind of task.
Task<Result<tavro::ConnPtr>> refuse() {
    co_return fail("dial refused");
}

using Setup = void (*)(Agent&);

std::shared_ptr<Agent> startAgent(Executor ex, SessionSettings settings, Setup setup) {
    auto a = std::make_shared<Agent>();
    a->srv = std::make_shared<ScriptedServer>(ex);
    // Runs when the server object exists but neither it nor the session has started, so a setup
    // can decide how the very first connection goes.
    if (setup) setup(*a);
    a->srv->start();
    a->authExtra->Authtoken = "s3cr3t-account-token";
    // Capacity 0 leaves no room for unread changes, so each report waits until consume takes it.
    a->changes = std::make_shared<StateChanges>(ex, 0);
    spawn(ex, consume(a));
    // The Agent owns the session and the session owns the dialer, so a shared_ptr captured here
    // would form a cycle that is never freed. Once the Agent is gone, the dialer refuses.
    std::weak_ptr<Agent> weak = a;
    Dialer dial = [weak, real = a->srv->dialer()]() {
        auto ag = weak.lock();
        if (ag) ++ag->dials;
        if (!ag || ag->dialFails) return refuse();
        return real();
    };
    // Captures only the AuthExtra and not the Agent, which avoids the same cycle.
    ReconnectCallback cb = [extra = a->authExtra](SessionPtr s) { return authenticate(std::move(s), extra); };
    a->sess = NewReconnectingSession(ex, std::move(dial), a->changes, std::move(cb), settings);
    return a;
}

// Closes the session and waits for the end of its state changes.
Task<void> finish(Agent* a) {
    (void)a->sess->Close();
    auto closed = [a] { return a->changesClosed; };
    // Checked with EXPECT, so the server is stopped even when the wait fails.
    bool ended = co_await eventually(closed);
    EXPECT_TRUE(ended);
    a->srv->stop();
}

// Any failed read ends the loop, the normal end of the stream and an error alike. An empty result
// therefore means that the stream ended without bringing a byte.
Task<std::string> readAll(tavro::Conn* c) {
    std::string out;
    std::array<char, 256> buf;
    for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) co_return out;
        out.append(buf.data(), *n);
    }
}

// The half close is what lets readAll on the other end return; the opposite direction stays open
// for an answer.
Task<void> send(tavro::Conn* c, const char* s) {
    auto w = co_await c->Write(asio::buffer(std::string_view(s)));
    EXPECT_TRUE(w);
    auto h = co_await c->CloseWrite();
    EXPECT_TRUE(h);
}

Task<void> join(tavro::ConnPtr a, tavro::ConnPtr b) {
    auto counts = co_await netutil::Join(std::move(a), std::move(b));
    (void)counts;
}

Task<Result<TunnelPtr>> listenHTTPS(Session* s, const char* subdomain,
                                    std::shared_ptr<proto::BindExtra> extra) {
    proto::HTTPOptions opts{"", "", subdomain};
    auto r = co_await s->ListenHTTPS(std::move(opts), std::move(extra));
    co_return r;
}

Task<Result<TunnelPtr>> listenTCP(Session* s, std::shared_ptr<proto::BindExtra> extra) {
    proto::TCPOptions opts;
    auto r = co_await s->ListenTCP(std::move(opts), std::move(extra));
    co_return r;
}

using Body = Task<void> (*)(Agent*);

// Runs body against an agent whose session dials a scripted server, and
// closes both afterwards, also when body gave up early.
// setup runs before the session starts.
void run(Body body, SessionSettings settings = quickSettings(), Setup setup = nullptr) {
    asio::io_context io;
    runAwait(io, [](Body body, SessionSettings settings, Setup setup) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = startAgent(ex, settings, setup);
        co_await body(a.get());
        co_await finish(a.get());
    }(body, settings, setup));
    // Bounded, so a task left waiting after a failed check cannot hang the run.
    io.run_for(20s);
    // A stopped io_context ran out of work. If the 20 s passed instead, some task never ended.
    EXPECT_TRUE(io.stopped()) << "tasks still waiting";
}

// "*" in want stands for any error.
void expectChanges(const Agent& a, std::vector<std::string> want) {
    auto got = a.texts();
    // Leaves the function on a length mismatch, before the loop could index past the end of got.
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "*")
            EXPECT_NE(got[i], "") << i;
        else
            EXPECT_EQ(got[i], want[i]) << i;
    }
}

} // namespace

TEST(ReconnectingSession, BindsAndRoutesProxiedConnectionsToTheirTunnel) {
    LogCapture logs;
    run([](Agent* a) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto upCond = [a] { return !a->seen.empty(); };
        bool up = co_await eventually(upCond);
        CO_ASSERT(up);
        EXPECT_EQ(a->texts(), std::vector<std::string>{""});

        auto extra = std::make_shared<proto::BindExtra>(proto::BindExtra{true, ""});
        auto t = co_await listenHTTPS(a->sess.get(), "app", std::move(extra));
        CO_ASSERT(t);
        auto cfg = (*t)->RemoteBindConfig();
        EXPECT_EQ(cfg.URL, "https://app.tunnel.test");
        EXPECT_EQ(cfg.Proto, "https");
        EXPECT_EQ(std::get<proto::HTTPOptions>(cfg.Opts).Hostname, "app.tunnel.test");
        EXPECT_EQ((*t)->Addr(), (tavro::Addr{"tcp", "app.tunnel.test"}));

        // A public connection: the request ends with a half close, the local
        // service answers and the answer reaches the public side.
        auto pub = co_await a->srv->openProxied("t1", "203.0.113.9:4000");
        CO_ASSERT(pub);
        spawn(ex, send(pub->get(), "GET / HTTP/1.0\r\n\r\n"));
        auto c = co_await (*t)->Accept();
        CO_ASSERT(c);
        // The address comes from the proxy header, not from the transport. The header itself is
        // already consumed, so the service reads the request alone.
        EXPECT_EQ((*c)->RemoteAddr(), (tavro::Addr{"tcp", "203.0.113.9:4000"}));
        auto [local, service] = co_await tcpPair();
        spawn(ex, join(*c, local));
        auto request = co_await readAll(service.get());
        EXPECT_EQ(request, "GET / HTTP/1.0\r\n\r\n");
        co_await send(service.get(), "HTTP/1.0 200 OK\r\n\r\nhi");
        auto response = co_await readAll(pub->get());
        EXPECT_EQ(response, "HTTP/1.0 200 OK\r\n\r\nhi");
        (void)service->Close();

        // An id nobody bound: the stream is closed.
        auto stray = co_await a->srv->openProxied("t9", "203.0.113.9:4001");
        CO_ASSERT(stray);
        auto nothing = co_await readAll(stray->get());
        EXPECT_EQ(nothing, "");

        // A header that is no JSON document ends only that connection.
        auto garbled = co_await a->srv->openRaw(7, "\x05\0\0\0\0\0\0\0{bad}", 13);
        // The length is passed because the bytes contain zeros. The prefix says 5 and five bytes
        // follow it, 13 in all, so the header is complete and only its parsing fails.
        CO_ASSERT(garbled);
        auto cut = co_await readAll(garbled->get());
        EXPECT_EQ(cut, "");
        // So does a stream that never brings its header.
        auto silent = co_await a->srv->openRaw(7, "\x40\0\0\0\0\0\0\0{", 9);
        // Here the prefix announces 64 bytes and only one follows, so the read waits until the 200
        // ms header timeout closes the stream. The 5 s bound just keeps a failure from hanging the
        // test.
        CO_ASSERT(silent);
        auto read = readAll(silent->get());
        auto dropped = co_await withTimeout(std::move(read), 5s);
        CO_ASSERT(dropped);
        EXPECT_EQ(*dropped, "");

        // The server refuses to release the tunnel; it is closed here anyway.
        a->srv->unbindError = "no such tunnel";
        auto first = co_await (*t)->Close();
        CO_ASSERT(!first);
        EXPECT_EQ(first.error().message(), "no such tunnel");
        // The second Close succeeds without asking the server again: unbinds still holds one
        // entry.
        auto second = co_await (*t)->Close();
        EXPECT_TRUE(second);
        CO_ASSERT(a->srv->unbinds.size() == 1);
        EXPECT_EQ(a->srv->unbinds[0].ClientId, "t1");
        auto after = co_await (*t)->Accept();
        CO_ASSERT(!after);
        EXPECT_EQ(after.error().message(), "Tunnel closed");
        auto late = co_await a->srv->openProxied("t1", "203.0.113.9:4002");
        CO_ASSERT(late);
        auto refused = co_await readAll(late->get());
        EXPECT_EQ(refused, "");

        // run calls finish once more after the body. Close then returns at once and changesClosed
        // is already true, so the repeat passes.
        co_await finish(a);
        EXPECT_EQ(a->texts(), (std::vector<std::string>{"", "session closed", finalChange}));
    });
    // The counts follow from the body. t9 was never bound and t1 is used once after its Close,
    // which gives one record each; the garbled and the silent stream give two header errors, one
    // of them a timeout.
    EXPECT_EQ(logs.find({"lvl=eror", "msg=\"no tunnel found for proxy\"", "id=t9", "type=proxy"}).size(), 1u);
    EXPECT_EQ(logs.find({"msg=\"no tunnel found for proxy\"", "id=t1"}).size(), 1u);
    EXPECT_EQ(logs.find({"lvl=eror", "msg=\"error reading proxy header\"", "type=proxy", "err="}).size(), 2u);
    EXPECT_EQ(logs.find({"msg=\"error reading proxy header\"", "err=\"i/o timeout\""}).size(), 1u)
        << logs.all();
    EXPECT_EQ(
        logs.find({"lvl=eror", "msg=\"server failed to unlisten tunnel\"", "err=\"no such tunnel\""}).size(),
        1u);
    EXPECT_EQ(logs.find({"lvl=info", "msg=\"client session established\"", "obj=csess"}).size(), 1u);
    EXPECT_EQ(logs.find({"lvl=info", "msg=\"accept failed\"", "err=\"reconnecting session closed\""}).size(),
              1u);
    // Closing is no loss worth a record.
    EXPECT_TRUE(logs.find({"starting reconnect loop"}).empty());
    // The token was part of every authentication, so this checks that no record repeats it.
    auto all = logs.all();
    EXPECT_EQ(all.find("s3cr3t-account-token"), std::string::npos) << all;
}

// Three connections are made: the first works until it is dropped, the second authenticates but
// has its re-bind refused, the third succeeds. That makes three auths and three binds, but only
// two successes among the state changes.
TEST(ReconnectingSession, ReconnectsWithTheSameClientIdAndRebindsUnderTheSameTunnelId) {
    LogCapture logs;
    run([](Agent* a) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto upCond = [a] { return !a->seen.empty(); };
        bool up = co_await eventually(upCond);
        CO_ASSERT(up);
        auto extra = std::make_shared<proto::BindExtra>(proto::BindExtra{false, ""});
        // Only this copy of the pointer is moved away, so the test still shares the object with
        // the tunnel and can write the token into it below.
        auto given = extra;
        auto t = co_await listenTCP(a->sess.get(), std::move(given));
        CO_ASSERT(t);
        // As the agent does: keep the token the server issued in the extra.
        proto::BindRespExtra granted;
        CO_ASSERT(proto::Unpack((*t)->RemoteBindConfig().Extra, granted));
        extra->Token = granted.Token;

        // The first re-bind is refused: that attempt fails and the whole
        // connection is made again.
        a->srv->refuseBinds = 1;
        a->srv->drop();
        auto backCond = [a] { return a->seen.size() >= 4; };
        bool back = co_await eventually(backCond);
        CO_ASSERT(back);
        expectChanges(*a, {"", "*", "bind refused", ""});
        EXPECT_EQ(a->srv->connections, 3);

        CO_ASSERT(a->srv->auths.size() == 3);
        EXPECT_EQ(a->srv->auths[0].ClientId, "");
        EXPECT_EQ(a->srv->auths[0].Extra.Cookie, "");
        EXPECT_EQ(a->srv->auths[1].ClientId, "c-1");
        EXPECT_EQ(a->srv->auths[1].Extra.Cookie, "cookie-1");
        // The second attempt authenticated before its re-bind failed, so the cookie has moved on
        // to cookie-2 while the client id stays the same.
        EXPECT_EQ(a->srv->auths[2].ClientId, "c-1");
        EXPECT_EQ(a->srv->auths[2].Extra.Cookie, "cookie-2");

        CO_ASSERT(a->srv->binds.size() == 3);
        EXPECT_EQ(a->srv->binds[0].ClientId, "");
        // Entries 1 and 2 are the re-binds. They ask for the known id and the address the server
        // had assigned, and carry the token that was written into extra after the first bind.
        for (int i : {1, 2}) {
            const auto& b = a->srv->binds[i];
            EXPECT_EQ(b.ClientId, "t1");
            EXPECT_EQ(b.Proto, "tcp");
            EXPECT_EQ(proto::Encode(b.Opts), R"({"Addr":"198.51.100.4:12345"})");
            EXPECT_EQ(b.Extra, (proto::BindExtra{false, "tok-t1"}));
        }
        EXPECT_EQ((*t)->RemoteBindConfig().URL, "tcp://tunnel.test:12345");

        // Proxied connections of the new connection reach the same tunnel.
        auto pub = co_await a->srv->openProxied("t1", "198.51.100.7");
        CO_ASSERT(pub);
        spawn(ex, send(pub->get(), "x"));
        auto c = co_await (*t)->Accept();
        CO_ASSERT(c);
        // The header's address has no port, so the zero address takes its place.
        EXPECT_EQ((*c)->RemoteAddr(), (tavro::Addr{"tcp", "0.0.0.0:0"}));
        auto got = co_await readAll(c->get());
        EXPECT_EQ(got, "x");
        (void)(*c)->Close();

        co_await finish(a);
        // Ending the session closes its tunnels.
        auto after = co_await (*t)->Accept();
        CO_ASSERT(!after);
        EXPECT_EQ(after.error().message(), "Tunnel closed");
    });
    EXPECT_EQ(logs.find({"lvl=eror", "msg=\"session closed, starting reconnect loop\"", "err="}).size(), 1u);
    EXPECT_EQ(logs.find({"lvl=eror", "msg=\"failed to reconnect session\"", "err=\"bind refused\""}).size(),
              1u);
    // The redial after the loss comes without a sleep, so only the refused re-bind is followed by
    // one. At most 1.75 times 5 ms, it is logged as 0 whole seconds.
    EXPECT_EQ(logs.find({"lvl=dbug", "msg=\"sleep before reconnect\"", "secs=0"}).size(), 1u);
    EXPECT_EQ(logs.find({"msg=\"client session established\""}).size(), 2u);
}

TEST(ReconnectingSession, SilentHeartbeatEndsTheConnectionAndTheSessionReconnects) {
    if (testEmulator())
        GTEST_SKIP() << "timing under " << testEmulator()
                     << ": only the silenced connection may miss the 150 ms heartbeat tolerance";
    LogCapture logs;
    auto settings = quickSettings();
    // Fifteen times the 10 ms beat interval, so a connection whose beats are answered has room for
    // delays, while the silenced one is given up quickly.
    settings.heartbeat.Tolerance = 150ms;
    run(
        [](Agent* a) -> Task<void> {
            auto backCond = [a] { return a->seen.size() >= 3; };
            bool back = co_await eventually(backCond);
            CO_ASSERT(back);
            expectChanges(*a, {"", "*", ""});
            EXPECT_EQ(a->srv->connections, 2);
        },
        settings, [](Agent& a) { a.srv->silentConnections = 1; });
    EXPECT_EQ(logs.find({"lvl=eror", "msg=\"heartbeat timeout, terminating session\""}).size(), 1u);
}

TEST(ReconnectingSession, CloseDuringTheBackOffEndsTheLoopAndClosesTunnels) {
    LogCapture logs;
    auto settings = quickSettings();
    // With an hour as the minimum, the test can end in time only if Close cuts the sleep short.
    settings.backoffMin = std::chrono::hours(1);
    settings.backoffMax = std::chrono::hours(2);
    run(
        [](Agent* a) -> Task<void> {
            auto upCond = [a] { return !a->seen.empty(); };
            bool up = co_await eventually(upCond);
            CO_ASSERT(up);
            auto extra = std::make_shared<proto::BindExtra>();
            auto given = extra;
            auto t = co_await listenTCP(a->sess.get(), std::move(given));
            CO_ASSERT(t);
            // Set before the drop, because the session redials at once after a loss and would
            // otherwise get through.
            a->dialFails = true;
            a->srv->drop();
            auto failedCond = [a] { return a->seen.size() >= 3; };
            bool failed = co_await eventually(failedCond);
            CO_ASSERT(failed);
            EXPECT_EQ(a->dials, 2);
            // Asleep for more than an hour now; closing wakes it.
            co_await finish(a);
            expectChanges(*a, {"", "*", "dial refused", finalChange});
            // Still 2: waking from the sleep ends the loop without another dial.
            EXPECT_EQ(a->dials, 2);
            auto after = co_await (*t)->Accept();
            CO_ASSERT(!after);
            EXPECT_EQ(after.error().message(), "Tunnel closed");
        },
        settings);
    auto sleeps = logs.find({"lvl=dbug", "msg=\"sleep before reconnect\"", "obj=csess"});
    ASSERT_EQ(sleeps.size(), 1u);
    // The first sleep is 1.25 to 1.75 times the minimum.
    auto at = sleeps[0].find("secs=");
    ASSERT_NE(at, std::string::npos);
    long secs = std::stol(sleeps[0].substr(at + 5));
    // With a minimum of 3600 s, 1.25 times is 4500 and 1.75 times is 6300.
    EXPECT_GE(secs, 4500);
    EXPECT_LT(secs, 6300);
}

// The dialer refuses from the start, so the core never gets a raw session. Auth and Listen must
// then fail at once instead of waiting for one.
TEST(ReconnectingSession, OperationsBeforeTheFirstConnectionFailCleanly) {
    run(
        [](Agent* a) -> Task<void> {
            proto::AuthExtra e;
            auto auth = co_await a->sess->Auth(std::move(e));
            EXPECT_FALSE(auth.ok());
            auto extra = std::make_shared<proto::BindExtra>();
            auto given = extra;
            auto t = co_await listenTCP(a->sess.get(), std::move(given));
            EXPECT_FALSE(t);
            // Three refusals show that the loop keeps trying. The exact number is left open, since
            // more attempts may follow before finish.
            auto retriedCond = [a] { return a->seen.size() >= 3; };
            bool retried = co_await eventually(retriedCond);
            CO_ASSERT(retried);
            for (auto& s : a->texts())
                EXPECT_EQ(s, "dial refused");
            co_await finish(a);
            EXPECT_EQ(a->texts().back(), finalChange);
            EXPECT_EQ(a->srv->connections, 0);
        },
        quickSettings(), [](Agent& a) { a.dialFails = true; });
}

// Text that does not split into host and port gives the zero address. Otherwise the parts are
// judged one by one: a host that is no IP address is left empty, and a port that is no number or
// is above 65535 becomes 0.
TEST(ProxyClientAddr, FromTheHeaderText) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"203.0.113.9:4000", "203.0.113.9:4000"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"203.0.113.9", "0.0.0.0:0"},
        {"", "0.0.0.0:0"},
        {"a:b:c", "0.0.0.0:0"},
        {"client.example:4000", ":4000"},
        {"203.0.113.9:http", "203.0.113.9:0"},
        {"203.0.113.9:70000", "203.0.113.9:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxyClientAddr(c.in), (tavro::Addr{"tcp", c.want})) << c.in;
}

// The text is the URL's host and port without scheme and path, and an IPv6 host keeps its
// brackets. Text that is no URL comes back unchanged.
TEST(RemoteBindConfig, AddressText) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://app.tunnel.test", "app.tunnel.test"},
        {"tcp://tunnel.test:12345", "tunnel.test:12345"},
        {"http://[2001:db8::1]:8080/x", "[2001:db8::1]:8080"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        RemoteBindConfig cfg{c.url, "http", {}, {}};
        EXPECT_EQ(cfg.String(), c.want) << c.url;
        EXPECT_EQ(cfg.Network(), "tcp");
    }
}
