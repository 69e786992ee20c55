/*
 * Runs real sessions against a scripted tunnel server, a local HTTP service and an in-memory
 * store, all on one io_context. Env holds these parts, and run() wraps the usual course: start the
 * servers, build the session, apply the setup, run the test body, stop, and wait for Run to
 * return. Tests in which the session must end by itself, or never starts, use Env directly. Since
 * the session publishes its state with a delay, the tests poll for conditions with eventually
 * instead of reading State() once.
 */
#include "lib/tunnel/client/test_server.h"
#include "lib/tunnel/netutil/test_log.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/tunnel/session.h"
#include "tavro/tunnel/tunnel_testing.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::tuntest;
using tavro::client::testing::ScriptedServer;
using tavro::netutil::testing::LogCapture;

namespace {

// The processor name servers and the release service know this build by; a
// 32-bit ARM build (the Raspberry Pi packages) must say "arm".
#if defined(__arm__)
constexpr std::string_view kTargetArch = "arm";
#elif defined(__x86_64__)
constexpr std::string_view kTargetArch = "amd64";
#else
// On other processors there is no fixed name to expect, and the test compares with buildArch()
// alone.
constexpr std::string_view kTargetArch = "";
#endif

// The order of the members matters: ex comes from io, and the servers and the store are built on
// ex. Destruction runs the other way, so io goes last.
struct Env {
    asio::io_context io;
    Executor ex = io.get_executor();
    std::shared_ptr<ScriptedServer> srv = std::make_shared<ScriptedServer>(ex);
    std::shared_ptr<httpService> svc = std::make_shared<httpService>(ex);
    std::shared_ptr<Config> cfg = std::make_shared<Config>();
    std::shared_ptr<storage::memory> store = *storage::NewMemory(ex, 52428800);
    TunnelSessionPtr sess;
    std::optional<Result<void>> ran;

    // The session shares cfg and does not copy it, so a test may still add tunnels after build(),
    // as long as it does so before the first authentication reads them.
    void build() {
        cfg->Authtoken = "account-token";
        cfg->TLSConfig.ServerName = "tunnel.test";
        cfg->ServerAddr = "tunnel.test:443";
        cfg->Metadata = "meta";
        cfg->InspectDBSize = 52428800;
        tunnelSessionOptions opts;
        opts.dialer = srv->dialer();
        // Short intervals keep the tests quick: retries come after 5 to 20 ms, and an idle session
        // republishes after 50 ms.
        opts.settings.backoffMin = 5ms;
        opts.settings.backoffMax = 20ms;
        opts.settings.heartbeat.Interval = 10ms;
        opts.settings.heartbeat.Tolerance = 2s;
        opts.publishMin = 5ms;
        opts.publishMax = 50ms;
        sess = newTunnelSession(ex, cfg, store, opts);
    }
};

// Leaves Run's result in env, where run() polls for it. Env is a plain pointer here, so it must
// outlive this coroutine.
Task<void> runSession(TunnelSessionPtr s, Env* env) {
    auto r = co_await s->Run();
    env->ran = r;
}

using Body = Task<void> (*)(Env*);
using Setup = void (*)(Env&);

// Runs the session against a scripted server and a local HTTP service, runs
// body, then stops the session and waits for Run to return.
void run(Body body, Setup setup = nullptr) {
    Env env;
    env.srv->start();
    env.svc->start();
    env.build();
    // Runs after build() but before the session does, so changes to the configuration or the
    // server script still take effect.
    if (setup) setup(env);
    // Body and env are passed as parameters, not captured: a coroutine copies its parameters into
    // its frame, while captures live in the lambda object, which is a temporary here.
    runAwait(env.io, [](Body body, Env* env) -> Task<void> {
        spawn(env->ex, runSession(env->sess, env));
        co_await body(env);
        env->sess->Stop();
        auto endedCond = [env] { return env->ran.has_value(); };
        bool ended = co_await eventually(endedCond);
        // An EXPECT and not an assertion that returns, so both servers are stopped even when the
        // session fails to end.
        EXPECT_TRUE(ended);
        env->srv->stop();
        env->svc->stop();
    }(body, &env));
    // Lets coroutines that are still winding down finish while env, which they point into, exists.
    env.io.run_for(100ms);
}

// Looks at the published snapshot, so it turns true only once the notifier has run after the
// connection came up.
bool online(Env* e) {
    return e->sess->State()->Status == sessionStatus::online;
}

// The server may hold the bind options as JSON or as the typed struct, so both are read.
std::string hostnameOf(const proto::Bind& b) {
    if (auto* v = std::get_if<proto::bj::value>(&b.Opts); v && v->is_object())
        if (auto* h = v->as_object().if_contains("Hostname"); h && h->is_string())
            return std::string(h->as_string());
    if (auto* o = std::get_if<proto::HTTPOptions>(&b.Opts)) return o->Hostname;
    return "";
}

} // namespace

TEST(SessionStatus, Texts) {
    EXPECT_EQ(to_string(sessionStatus::connecting), "connecting");
    EXPECT_EQ(to_string(sessionStatus::online), "online");
    EXPECT_EQ(to_string(sessionStatus::reconnecting), "reconnecting");
    EXPECT_EQ(to_string(sessionStatus::shutdown), "shutdown");
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program,
    // and matches the text written to stderr.
    EXPECT_DEATH((void)to_string(static_cast<sessionStatus>(7)), "unreachable");
}

TEST(TunnelSession, BeforeTheFirstConnection) {
    // Run is never called here, so no reconnecting session exists: State() gives the constructor's
    // empty snapshot and StartTunnel fails before it sends anything.
    Env env;
    env.build();
    auto st = env.sess->State();
    EXPECT_EQ(st->Status, sessionStatus::connecting);
    EXPECT_TRUE(st->Tunnels.empty());
    EXPECT_EQ(st->Metrics.conns.count, 0);
    EXPECT_EQ(env.sess->Name(), "Tunnel session");
    auto r = runAwait(env.io, env.sess->StartTunnel(httpDef(env.svc->addr)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tunnel session not ready yet");
}

// The whole main job: authenticate, start the configured HTTP tunnel and its
// plain twin, forward a public request to the local service with capture,
// survive a dropped connection without starting the tunnels twice.
TEST(TunnelSession, StartsConfiguredTunnelsOnceAndForwards) {
    // Created before the session so that the counts at the end cover both connections.
    LogCapture logs;
    run(
        [](Env* e) -> Task<void> {
            // Being online is not enough, since the configured tunnels are spawned after the
            // authentication and bind later. Two entries mean the tunnel and its twin are both up.
            auto upCond = [e] { return online(e) && e->sess->State()->Tunnels.size() == 2; };
            bool up = co_await eventually(upCond);
            CO_ASSERT(up);
            auto st = e->sess->State();
            EXPECT_TRUE(st->Tunnels.contains("command_line"));
            EXPECT_TRUE(st->Tunnels.contains("command_line (http)"));
            EXPECT_EQ(st->Version, "srv-1");
            EXPECT_EQ(st->PlanName, "free");
            EXPECT_EQ(st->AccountName, "acct");
            EXPECT_FALSE(st->LastError);

            // Stops the body here if the count is wrong, because the next line indexes the list.
            CO_ASSERT(e->srv->auths.size() == 1);
            const auto& auth = e->srv->auths[0].Extra;
            EXPECT_EQ(auth.OS, "linux");
            EXPECT_EQ(auth.Arch, buildArch());
            // Comparing with buildArch() alone would pass even if that function were wrong; the
            // fixed name catches it.
            if (!kTargetArch.empty()) {
                EXPECT_EQ(auth.Arch, kTargetArch);
            }
            EXPECT_EQ(auth.Authtoken, "account-token");
            EXPECT_EQ(auth.Hostname, "tunnel.test");
            EXPECT_EQ(auth.UserAgent, "tavro/2");
            EXPECT_EQ(auth.Metadata, "meta");
            EXPECT_EQ(auth.Cookie, "");

            CO_ASSERT(e->srv->binds.size() == 2);
            // The order is fixed: the twin is started only after the first Listen has answered, as
            // it needs the host name from that answer.
            EXPECT_EQ(e->srv->binds[0].Proto, "https");
            EXPECT_EQ(e->srv->binds[1].Proto, "http");
            EXPECT_EQ(hostnameOf(e->srv->binds[1]), "t1.tunnel.test"); // the name the first got
            // The token comes with the server's answer, so the first bind cannot carry one yet.
            EXPECT_EQ(e->srv->binds[0].Extra.Token, "");

            auto t = e->sess->Get("command_line");
            CO_ASSERT(t);
            auto ts = (*t)->State();
            EXPECT_EQ(ts.URL, "https://t1.tunnel.test");
            EXPECT_EQ(ts.Proto, "https");
            EXPECT_EQ(ts.Session, e->sess.get());

            // A public request through the server's stream.
            auto c = co_await e->srv->openProxied("t1", "203.0.113.9:4000");
            CO_ASSERT(c);
            auto w = co_await writeAll(
                **c, "GET /hi HTTP/1.1\r\nHost: t1.tunnel.test\r\nConnection: close\r\n\r\n");
            CO_ASSERT(w);
            std::string buf;
            auto res = co_await readResponse(**c, buf);
            CO_ASSERT(res);
            // The local service reports the request it received, which shows that the method, host
            // and path came through the tunnel unchanged.
            EXPECT_EQ(res->body(), "method=GET host=t1.tunnel.test xoh=- path=/hi body=0");
            // The capture may be stored after the client has its answer, and an entry may exist
            // before its response is filled in, so both are polled for.
            auto storedCond = [e] {
                storage::InspectFilter f;
                f.TunnelName = "command_line";
                auto es = storage::fetchInspectEntries(*e->store, f, 10);
                return es && es->size() == 1 && (*es)[0]->Response;
            };
            bool stored = co_await eventually(storedCond);
            EXPECT_TRUE(stored);
            auto countedCond = [e] {
                auto m = e->sess->State()->Metrics;
                // The count keeps the finished connection while the gauge falls back to 0. Metrics
                // are read from the snapshot, so this becomes true only at a later publish.
                return m.conns.count == 1 && m.conns.gauge == 0 && m.http.count == 1;
            };
            bool counted = co_await eventually(countedCond);
            EXPECT_TRUE(counted);

            // The server drops the connection: the session comes back with the
            // cookie of the last authentication and the same tunnels, re-bound
            // by the reconnecting session, not started again.
            e->srv->drop();
            // Right after the drop the old snapshot may still say online, so the second
            // authentication is required as well.
            auto backCond = [e] { return e->srv->auths.size() == 2 && online(e); };
            bool back = co_await eventually(backCond);
            CO_ASSERT(back);
            EXPECT_EQ(e->srv->auths[1].Extra.Cookie, "cookie-1");
            // Two binds from the start plus one re-bind for each of the two tunnels makes four.
            auto reboundCond = [e] { return e->srv->binds.size() == 4; };
            bool rebound = co_await eventually(reboundCond);
            CO_ASSERT(rebound);
            for (std::size_t i = 2; i < 4; i++)
                EXPECT_FALSE(e->srv->binds[i].ClientId.empty()) << "a new bind after the reconnection";
            // The first bind went out with an empty token; StartTunnel then filled it into the
            // shared extra, and the re-bind sends it.
            EXPECT_EQ(e->srv->binds[2].Extra.Token.substr(0, 4), "tok-");
            // Gives a mistaken second start of the configured tunnels time to show up as a fifth
            // bind.
            co_await sleepFor(50ms);
            EXPECT_EQ(e->srv->binds.size(), 4u);
            EXPECT_EQ(e->sess->State()->Tunnels.size(), 2u);
        },
        [](Env& e) { e.cfg->Tunnels["command_line"] = httpDef(e.svc->addr, "", 52428800, "command_line"); });
    // One line for each of the two successful authentications, but a single closing, since the
    // drop in between does not end the session.
    EXPECT_EQ(logs.find({"tunnel session started"}).size(), 2u);
    EXPECT_EQ(logs.find({"msg=\"session closing\""}).size(), 1u) << logs.all();
}

// The first refusal by the server ends the run with the server's text; a
// server in trouble ("internal server error") is retried instead.
TEST(TunnelSession, FirstAuthRefusalEndsTheRun) {
    // Uses Env directly because Run has to return without a Stop, which run() would send.
    Env env;
    env.srv->authError = "The authtoken you specified is invalid.";
    env.srv->start();
    env.build();
    runAwait(env.io, [](Env* e) -> Task<void> {
        // The refusal comes before any success and is not the retried text, so reconnect passes it
        // to sendStop and Run returns it.
        auto r = co_await e->sess->Run();
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().message(), "The authtoken you specified is invalid.");
        e->srv->stop();
    }(&env));
    env.io.run_for(100ms); // lets the closed connection wind down
}

TEST(TunnelSession, InternalServerErrorIsRetried) {
    run(
        [](Env* e) -> Task<void> {
            // Three authentications show that the retries go on, and the snapshot must report the
            // error meanwhile.
            auto triedCond = [e] {
                auto st = e->sess->State();
                return e->srv->auths.size() >= 3 && st->Status == sessionStatus::reconnecting &&
                       st->LastError;
            };
            bool tried = co_await eventually(triedCond);
            CO_ASSERT(tried);
            EXPECT_EQ(e->sess->State()->LastError->message(), "internal server error");
            // No result yet means Run is still waiting, so the refusals did not stop the session.
            EXPECT_FALSE(e->ran.has_value());
            // The next retry now succeeds and sets startedOnce_. That is what makes the refusal
            // further down, fatal on a first connection, a mere retry.
            e->srv->authError = "";
            auto upCond = [e] { return online(e); };
            bool up = co_await eventually(upCond);
            EXPECT_TRUE(up);
            // Later refusals are only retried.
            e->srv->authError = "The authtoken you specified is invalid.";
            e->srv->drop();
            auto retriedCond = [e] { return e->sess->State()->Status == sessionStatus::reconnecting; };
            bool retried = co_await eventually(retriedCond);
            EXPECT_TRUE(retried);
            // With a backoff of at most 20 ms this leaves room for further attempts, and Run would
            // have returned by now if one of them were fatal.
            co_await sleepFor(50ms);
            EXPECT_FALSE(e->ran.has_value());
        },
        [](Env& e) { e.srv->authError = "internal server error"; });
}

// A configured tunnel that the server refuses ends the run with the refusal.
TEST(TunnelSession, ConfiguredTunnelThatFailsEndsTheRun) {
    Env env;
    // One refusal is enough, because BindTLS "false" below means a single bind without a twin.
    env.srv->refuseBinds = 1;
    env.srv->start();
    env.build();
    auto def = std::make_shared<httpConfig>();
    def->Addr = "8080";
    def->BindTLS = "false";
    ASSERT_TRUE(def->scrub("web", 52428800));
    // Added after build(), which works because the tunnels are read from the shared configuration
    // only once the authentication succeeds.
    env.cfg->Tunnels["web"] = def;
    runAwait(env.io, [](Env* e) -> Task<void> {
        // The authentication succeeds; it is the bind in startConfigured that fails, and its error
        // becomes the stop reason Run returns.
        auto r = co_await e->sess->Run();
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().message(), "bind refused");
        e->srv->stop();
    }(&env));
    env.io.run_for(100ms);
}

TEST(TunnelSession, TableOfTunnelsByName) {
    LogCapture logs;
    run([](Env* e) -> Task<void> {
        auto upCond = [e] { return online(e); };
        bool up = co_await eventually(upCond);
        CO_ASSERT(up);
        // Subscribed before the tunnel is started, so the signal for that change cannot be missed.
        auto sub = co_await e->sess->Sub();

        // A TCP definition gets no twin, so each start adds exactly one entry.
        auto def = std::make_shared<TCPConfig>();
        def->Addr = e->svc->addr;
        CO_ASSERT(def->scrub("db", 52428800));
        auto first = co_await e->sess->StartTunnel(def);
        CO_ASSERT(first);
        bool signalled = co_await recv(*sub);
        EXPECT_TRUE(signalled);
        // An idle publish also signals, so the signal alone does not prove that the entry is
        // there; the snapshot is polled for it.
        auto publishedCond = [e] { return e->sess->State()->Tunnels.contains("db"); };
        bool published = co_await eventually(publishedCond);
        EXPECT_TRUE(published);

        // The same name again replaces the entry.
        auto second = co_await e->sess->StartTunnel(def);
        CO_ASSERT(second);
        auto got = e->sess->Get("db");
        CO_ASSERT(got);
        // Compares pointers: the table must hold the second tunnel, not the first one started
        // under that name.
        EXPECT_EQ(*got, *second);
        EXPECT_EQ((*got)->State().URL, "tcp://tunnel.test:12345");

        auto missing = e->sess->Get("nope");
        CO_ASSERT(!missing);
        EXPECT_EQ(missing.error().message(), "no tunnel with name: 'nope'");
        auto removeMissing = e->sess->RemoveTunnel("nope");
        CO_ASSERT(!removeMissing);
        EXPECT_EQ(removeMissing.error().message(), "no tunnel with name: 'nope'");

        // Stopping a tunnel unbinds it and takes it out of the table.
        auto stopped = co_await (*second)->Stop();
        EXPECT_TRUE(stopped);
        EXPECT_EQ(e->srv->unbinds.size(), 1u);
        // Get reads the live record, so the entry is gone at once, while the snapshot checked
        // below follows with the next publish.
        EXPECT_FALSE(e->sess->Get("db"));
        auto goneCond = [e] { return !e->sess->State()->Tunnels.contains("db"); };
        bool gone = co_await eventually(goneCond);
        EXPECT_TRUE(gone);
        co_await e->sess->Unsub(sub);
    });
    // Only RemoveTunnel warns about a missing name; the failed Get calls log nothing, so there is
    // one line.
    EXPECT_EQ(logs.find({"can't remove tunnel that doesn't exist: nope"}).size(), 1u);
}

TEST(TunnelSession, BasicAuthPasswordIsNeverLogged) {
    LogCapture logs;
    run([](Env* e) -> Task<void> {
        auto upCond = [e] { return online(e); };
        bool up = co_await eventually(upCond);
        CO_ASSERT(up);
        auto def = std::make_shared<httpConfig>();
        def->Addr = e->svc->addr;
        // The twin copies these credentials, so the password passes through two logged bind calls.
        def->Auth = "alice:hunter22";
        CO_ASSERT(def->scrub("locked", 52428800));
        auto t = co_await e->sess->StartTunnel(def);
        CO_ASSERT(t);
    });
    // The https binding and its http twin.
    EXPECT_EQ(logs.find({"start tunnel listen", "alice:REDACTED"}).size(), 2u) << logs.all();
    // Searches everything captured during the run, not just the bind lines.
    EXPECT_EQ(logs.all().find("hunter22"), std::string::npos);
}

// Stop before Run: Run returns at once without connecting; the first stop
// reason wins over later ones.
TEST(TunnelSession, StopBeforeRunAndTwice) {
    Env env;
    env.srv->start();
    env.build();
    // The first Stop fills the single slot and the second is dropped. Run then finds the slot
    // full, skips start() and takes the reason, which is empty, so it returns success.
    env.sess->Stop();
    env.sess->Stop();
    auto r = runAwait(env.io, env.sess->Run());
    EXPECT_TRUE(r);
    // Gives a connection attempt that should not happen time to reach the server before the count
    // is checked.
    env.io.run_for(50ms);
    EXPECT_EQ(env.srv->connections, 0);
    env.srv->stop();
}

// Even with nothing happening the snapshot is rebuilt, so gauges and rates
// shown from it stay current.
TEST(TunnelSession, SnapshotIsRebuiltWhenIdle) {
    run([](Env* e) -> Task<void> {
        auto upCond = [e] { return online(e); };
        bool up = co_await eventually(upCond);
        CO_ASSERT(up);
        // Holding the old snapshot keeps its memory in use, so a new one cannot get the same
        // address and the pointer comparison below is reliable.
        auto before = e->sess->State();
        auto rebuiltCond = [e, before] { return e->sess->State() != before; };
        // The idle limit is set to 50 ms in Env, so a rebuild is due well within these two
        // seconds.
        bool rebuilt = co_await eventually(rebuiltCond, 2s);
        EXPECT_TRUE(rebuilt);
    });
}
