/*
 * Runs whole tunnels inside one process. A fakeTunnel delivers one end of an in-memory pair to the
 * proxy tunnel, the test plays the public client on the other end, and the tunnel dials a loopback
 * port. The tasks share the fixture's io_context, so a test can read counters and stored entries
 * directly, but it has to poll with eventually for work that ends in another task. Closing the
 * fakeTunnel at the end lets Run finish.
 */
#include "lib/base/testing.h"
#include "lib/tls/tls_conn.h"
#include "lib/tunnel/netutil/test_log.h"
#include "tavro/config/test_pki.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/tunnel/proxy_tunnel.h"
#include "tavro/tunnel/tunnel_testing.h"

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::tuntest;
using tavro::netutil::testing::LogCapture;

namespace {

constexpr const char* publicURL = "https://abc.tunnel.test";

// Fails at once, so the session exists without a server. Tunnels come from Fixture::tunnel
// instead.
Task<Result<ConnPtr>> noServer() {
    co_return fail("no tunnel server in this test");
}

// The io_context comes first so that it is destroyed last, after the session and the store that
// were built on its executor.
struct Fixture {
    asio::io_context io;
    Executor ex = io.get_executor();
    std::shared_ptr<Config> cfg = std::make_shared<Config>();
    std::shared_ptr<storage::memory> store;
    TunnelSessionPtr sess;

    // The size goes to both the config and the store: capture derives its copy limit from the
    // config, while the store gets its own budget.
    explicit Fixture(std::int64_t dbSize = 52428800) {
        cfg->InspectDBSize = dbSize;
        cfg->ServerAddr = "tunnel.test:443";
        store = *storage::NewMemory(ex, dbSize);
        tunnelSessionOptions opts;
        opts.dialer = noServer;
        sess = newTunnelSession(ex, cfg, store, opts);
    }

    struct Started {
        std::shared_ptr<fakeTunnel> bound;
        std::shared_ptr<proxyTunnel> pt;
    };
    // Builds the proxy tunnel directly on a fake binding and starts Run as a background task. The
    // task holds its own pointer, so the tunnel lives until Run ends even if the caller drops the
    // returned pair.
    Started tunnel(TunnelConfigPtr def, std::string url = publicURL, std::string proto = "https") {
        auto bound = std::make_shared<fakeTunnel>(ex, std::move(url), std::move(proto));
        auto pt = std::make_shared<proxyTunnel>(bound, std::move(def), sess);
        spawn(ex, runIt(pt), "proxy tunnel run");
        return {bound, pt};
    }
    static Task<void> runIt(std::shared_ptr<proxyTunnel> pt) { co_await pt->Run(); }

    std::shared_ptr<httpService> service(Handler h = echo) {
        auto s = std::make_shared<httpService>(ex, std::move(h));
        s->start();
        return s;
    }

    // A failed fetch reads as an empty list, so conditions polled with eventually just try again.
    std::vector<storage::InspectEntryPtr> entries() {
        storage::InspectFilter all;
        auto r = storage::fetchInspectEntries(*store, all, 100);
        return r ? *r : std::vector<storage::InspectEntryPtr>{};
    }
};

// Opens a public connection to the tunnel.
ConnPtr connect(Fixture& f, fakeTunnel& t) {
    auto [client, proxied] = memPair(f.ex);
    t.deliver(proxied);
    return client;
}

// Inspection is switched off before scrub. serve then makes neither an id queue nor a capture, and
// the tunnel's http metrics stay at zero.
std::shared_ptr<httpConfig> uninspected(std::string addr, std::string hostHeader = "") {
    auto d = std::make_shared<httpConfig>();
    d->Addr = std::move(addr);
    d->HostHeader = std::move(hostHeader);
    d->Inspect = false;
    auto r = d->scrub("web", 52428800);
    EXPECT_TRUE(r);
    return d;
}

// A gauge of 0 alone would also hold before the first connection arrives, so the count has to
// match as well.
bool connsEnded(const proxyTunnel& pt, std::int64_t n) {
    auto s = pt.State().Metrics.conns;
    return s.gauge == 0 && s.count == n;
}

} // namespace

// The spine: public connection -> Handle -> local dial -> join, with the
// connection counted in the tunnel's metrics and in the session's.
TEST(ProxyTunnel, ForwardsKeepAliveRequestsAndCountsTheConnection) {
    Fixture f;
    auto svc = f.service();
    auto [bound, pt] = f.tunnel(uninspected(svc->addr));
    // The state comes in as parameters, which a coroutine copies into its frame. Captures would
    // stay in the lambda object and tie the coroutine to its lifetime.
    runAwait(f.io, [](Fixture* f, fakeTunnel* bound, proxyTunnel* pt, httpService* svc) -> Task<void> {
        auto c = connect(*f, *bound);
        // Both requests go out in one write, so the second is already waiting while the first is
        // being answered.
        std::string reqs = "GET /one HTTP/1.1\r\nHost: abc.tunnel.test\r\n\r\n"
                           "POST /two HTTP/1.1\r\nHost: abc.tunnel.test\r\nContent-Length: 5\r\n\r\nhello";
        auto w = co_await writeAll(*c, std::move(reqs));
        CO_ASSERT(w);
        // Shared by both reads, because bytes taken beyond the first response belong to the
        // second.
        std::string buf;
        auto r1 = co_await readResponse(*c, buf);
        CO_ASSERT(r1);
        EXPECT_EQ(r1->body(), "method=GET host=abc.tunnel.test xoh=- path=/one body=0");
        auto r2 = co_await readResponse(*c, buf);
        CO_ASSERT(r2);
        EXPECT_EQ(r2->body(), "method=POST host=abc.tunnel.test xoh=- path=/two body=5");
        EXPECT_EQ(pt->State().Metrics.conns.gauge, 1);
        EXPECT_EQ(f->sess->metrics()->Snapshot().conns.gauge, 1);

        // Ends the client's direction. Handle does its accounting in its own task after the join,
        // so the end has to be polled for.
        auto cw = co_await c->CloseWrite();
        (void)cw;
        auto endedCond = [pt] { return connsEnded(*pt, 1); };
        bool ended = co_await eventually(endedCond);
        EXPECT_TRUE(ended);
        EXPECT_EQ(f->sess->metrics()->Snapshot().conns.count, 1);
        EXPECT_EQ(pt->State().Metrics.http.count, 0); // not inspected
        // Two requests, but one local connection: the tunnel dials once per public connection, not
        // per request.
        EXPECT_EQ(svc->connections, 1);
        co_await bound->Close();
    }(&f, bound.get(), pt.get(), svc.get()));
}

TEST(ProxyTunnel, StateShowsTheBindingAndTheDefinition) {
    Fixture f;
    // No connection is delivered in this test, so this address is not dialed.
    auto def = uninspected("127.0.0.1:1");
    auto [bound, pt] = f.tunnel(def, "tcp://tunnel.test:12345", "tcp");
    auto st = pt->State();
    EXPECT_EQ(st.URL, "tcp://tunnel.test:12345");
    EXPECT_EQ(st.Proto, "tcp");
    // Compares pointers: the state must name this very session, and below it the very definition
    // passed in.
    EXPECT_EQ(st.Session, f.sess.get());
    EXPECT_EQ(st.Config, def);
    EXPECT_EQ(st.Metrics.conns.count, 0);
    runAwait(f.io, bound->Close());
}

// A local service that refuses connections: one 502 page naming the public
// URL, the local address and the dial error for HTTP; a closed connection
// without data otherwise.
TEST(ProxyTunnel, UnreachableLocalAddress) {
    Fixture f;
    std::string down = closedPort(f.io);
    LogCapture logs;
    auto [hb, hpt] = f.tunnel(uninspected(down));
    auto [tb, tpt] = f.tunnel(tcpDef(down), "tcp://tunnel.test:12345", "tcp");
    runAwait(f.io, [](Fixture* f, fakeTunnel* hb, fakeTunnel* tb, std::string down) -> Task<void> {
        auto c = connect(*f, *hb);
        auto w = co_await writeAll(*c, "GET / HTTP/1.1\r\nHost: abc.tunnel.test\r\n\r\n");
        CO_ASSERT(w);
        // readAll returns at the end of the stream, so this also shows that the connection is
        // closed after the page. The response is then parsed out of a copy, and anything left in
        // that copy would be a second response.
        std::string all = co_await readAll(*c);
        std::string buf = all;
        auto res = co_await readResponse(*c, buf);
        CO_ASSERT(res);
        EXPECT_EQ(res->result_int(), 502);
        EXPECT_EQ((*res)[http::field::content_type], "text/html");
        EXPECT_NE(res->body().find(publicURL), std::string::npos);
        EXPECT_NE(res->body().find(down), std::string::npos);
        EXPECT_NE(res->body().find("dial tcp " + down + ": connect: connection refused"), std::string::npos);
        EXPECT_TRUE(buf.empty()) << "more than one response: " << buf;

        auto t = connect(*f, *tb);
        auto tw = co_await writeAll(*t, "hello");
        CO_ASSERT(tw);
        std::string got = co_await readAll(*t);
        EXPECT_EQ(got, "");
        co_await hb->Close();
        co_await tb->Close();
    }(&f, hb.get(), tb.get(), down));
    // Both tunnels warn about the failed dial, but only the HTTP one answers with a page.
    EXPECT_EQ(logs.find({"failed to open private leg", "privaddr=" + down}).size(), 2u);
    EXPECT_EQ(logs.find({"responding with 502"}).size(), 1u);
}

// Host rewriting seen end to end: what the service gets, and what the client
// gets back in Location.
TEST(ProxyTunnel, RewritesHostAndLocation) {
    Fixture f;
    // Echoes the request, and turns a "?to=" query into a redirect to whatever follows it. For
    // "/r?to=/next" the marker is found at 2, so the text from 6 on, "/next", becomes the
    // Location.
    auto svc = f.service([](const Request& req, Response& res) {
        echo(req, res);
        std::string target(req.target());
        auto q = target.find("?to=");
        if (q != std::string::npos) {
            res.result(http::status::found);
            res.set(http::field::location, target.substr(q + 4));
        }
    });
    std::string local = svc->addr;
    auto [bound, pt] = f.tunnel(uninspected(local, "rewrite"));
    runAwait(f.io, [](Fixture* f, fakeTunnel* bound, std::string local) -> Task<void> {
        struct Case {
            std::string host, path, wantBody, wantLocation;
        };
        // The public host is replaced by the local address and reported in the xoh part, while a
        // request that already names the local address stays as it is. On the way back, a Location
        // with the local address gets the public host; a relative one and one for another host are
        // left alone.
        std::vector<Case> cases = {
            {"abc.tunnel.test", "/a", "method=GET host=" + local + " xoh=abc.tunnel.test path=/a body=0", ""},
            {local, "/b", "method=GET host=" + local + " xoh=- path=/b body=0", ""},
            {"abc.tunnel.test", "/r?to=http://" + local + "/next", "", "http://abc.tunnel.test/next"},
            {"abc.tunnel.test", "/r?to=/next", "", "/next"},
            {"abc.tunnel.test", "/r?to=http://other.test/next", "", "http://other.test/next"},
        };
        auto c = connect(*f, *bound);
        std::string buf;
        // The cases share one connection, so the rewriting has to find the start of every message,
        // not just of the first.
        for (const auto& tc : cases) {
            std::string req = "GET " + tc.path + " HTTP/1.1\r\nHost: " + tc.host + "\r\n\r\n";
            auto w = co_await writeAll(*c, std::move(req));
            CO_ASSERT(w);
            auto res = co_await readResponse(*c, buf);
            CO_ASSERT(res);
            // An empty expectation means that the case does not check this part.
            if (!tc.wantBody.empty()) {
                EXPECT_EQ(res->body(), tc.wantBody);
            }
            if (!tc.wantLocation.empty()) {
                EXPECT_EQ((*res)[http::field::location], tc.wantLocation) << tc.path;
            }
        }
        (void)c->Close();
        co_await bound->Close();
    }(&f, bound.get(), local));
}

// Inspected tunnels store every round trip: the request when it has been
// read, the same entry with its response later; copies are bounded by a
// tenth of the store's budget while sizes count everything.
TEST(ProxyTunnel, CapturesRoundTripsIntoTheStore) {
    Fixture f(1000); // copies of at most 100 bytes
    auto svc = f.service();
    auto def = httpDef(svc->addr, "", 1000);
    ASSERT_TRUE(def->inspect());
    auto [bound, pt] = f.tunnel(def);
    // The body alone is five times the store's whole budget of 1000 bytes, yet its entry must be
    // kept, with the copy of the request cut to 100 bytes.
    std::string big(5000, 'x');
    runAwait(f.io, [](Fixture* f, fakeTunnel* bound, proxyTunnel* pt, std::string big) -> Task<void> {
        auto c = connect(*f, *bound);
        std::string reqs = "GET /small HTTP/1.1\r\nHost: abc.tunnel.test\r\n\r\n"
                           "POST /big HTTP/1.1\r\nHost: abc.tunnel.test\r\nContent-Length: " +
                           std::to_string(big.size()) + "\r\n\r\n" + big;
        auto w = co_await writeAll(*c, std::move(reqs));
        CO_ASSERT(w);
        std::string buf;
        auto r1 = co_await readResponse(*c, buf);
        auto r2 = co_await readResponse(*c, buf);
        CO_ASSERT(r1 && r2);
        // The client may have its responses before the capture callbacks have stored them, so the
        // entries and the metric are polled for together.
        auto doneCond = [f, pt] {
            auto es = f->entries();
            return es.size() == 2 && es[0]->Response && es[1]->Response &&
                   pt->State().Metrics.http.count == 2;
        };
        bool done = co_await eventually(doneCond);
        CO_ASSERT(done);
        auto es = f->entries(); // newest first
        EXPECT_EQ(es[1]->Request->Request->target(), "/small");
        EXPECT_EQ(es[0]->Request->Request->target(), "/big");
        for (const auto& e : es) {
            EXPECT_EQ(e->TunnelName, "web");
            EXPECT_EQ(e->Proto, "https");
            EXPECT_EQ(e->RemoteAddr, "203.0.113.9");
            EXPECT_EQ(e->Response->Response->result_int(), 200);
            EXPECT_LE(e->Request->Captured.size(), 100u);
        }
        // The copy is filled exactly to the limit of 1000 / 10, while Size counts the head as well
        // as the 5000 body bytes and so exceeds 5000.
        EXPECT_EQ(es[0]->Request->Captured.size(), 100u);
        EXPECT_GT(es[0]->Request->Size, 5000);
        EXPECT_EQ(f->sess->metrics()->Snapshot().http.count, 2);
        (void)c->Close();
        auto endedCond = [pt] { return connsEnded(*pt, 1); };
        bool ended = co_await eventually(endedCond);
        EXPECT_TRUE(ended);
        co_await bound->Close();
    }(&f, bound.get(), pt.get(), big));
}

// A replay goes through the same path as a public request: a new entry
// without a client address; a service that is down answers with the 502
// page and the replay still finishes.
TEST(ProxyTunnel, PlayReplaysThroughTheForwardingPath) {
    Fixture f;
    auto svc = f.service();
    auto def = httpDef(svc->addr);
    auto [bound, pt] = f.tunnel(def);
    std::string raw = "POST /again HTTP/1.1\r\nHost: abc.tunnel.test\r\nContent-Length: 3\r\n\r\nabc";
    // Play returns when the connection has been handled. The response may still be on its way into
    // the store at that point, hence the polling below.
    runAwait(f.io, pt->Play(raw));
    runAwait(f.io, [](Fixture* f) -> Task<void> {
        auto storedCond = [f] {
            auto es = f->entries();
            return es.size() == 1 && es[0]->Response;
        };
        bool stored = co_await eventually(storedCond);
        EXPECT_TRUE(stored);
    }(&f));
    auto es = f.entries();
    ASSERT_EQ(es.size(), 1u);
    // The canned client has no TCP address, so the capture records an empty one.
    EXPECT_EQ(es[0]->RemoteAddr, "");
    EXPECT_EQ(es[0]->Request->Captured, raw);
    EXPECT_EQ(es[0]->Response->Response->result_int(), 200);
    EXPECT_EQ(svc->requests, 1);

    // That Play returns at all is part of the check: the 502 page has to pass the replay's
    // inspector as a final response, or the client would never see its stream end.
    auto down = f.tunnel(httpDef(closedPort(f.io)));
    runAwait(f.io, down.pt->Play(raw));
    // No polling is needed, because Play awaits Handle and the accounting is done by then.
    EXPECT_TRUE(connsEnded(*down.pt, 1));
    runAwait(f.io, bound->Close());
    runAwait(f.io, down.bound->Close());
}

namespace {

// mkdtemp writes the chosen name over the X's, so the template must be a writable array. Each
// ofstream is a temporary that closes at the end of its statement, so both files are complete
// before a definition names them. The directory is removed with the object.
struct TempPki {
    std::string dir, crt, key;
    TempPki() {
        char tmpl[] = "/tmp/tunnel_test_XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto kp = testpki::issued("localhost");
        crt = dir + "/crt.pem";
        key = dir + "/key.pem";
        std::ofstream(crt) << kp.certPem;
        std::ofstream(key) << kp.keyPem;
    }
    ~TempPki() { std::system(("rm -rf " + dir).c_str()); }
};

// The tests check that the agent ends TLS, not whom the certificate names, so verification is off
// both here and in the options of TlsConn::Client.
tls::SslContextPtr insecureClient() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(asio::ssl::verify_none);
    return ctx;
}

Task<Result<ConnPtr>> tlsClient(ConnPtr c) {
    auto t = tls::TlsConn::Client(std::move(c), insecureClient(), {.InsecureSkipVerify = true});
    if (!t) co_return fail(t.error());
    auto conn = *t;
    auto hs = co_await conn->Handshake();
    if (!hs) co_return fail(hs.error());
    co_return ConnPtr(conn);
}

// Works for definitions that have Addr, Crt, Key and scrub; the tests use it for tlsConfig and
// pgConfig.
template <class Def>
std::shared_ptr<Def> terminating(const TempPki& pki, std::string addr, std::string name) {
    auto d = std::make_shared<Def>();
    d->Addr = std::move(addr);
    d->Crt = pki.crt;
    d->Key = pki.key;
    auto r = d->scrub(std::move(name), 52428800);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return d;
}

// Builds the two big-endian words that pgPrelude reads. The shift runs 24, 16, 8, 0, so the length
// 8 becomes 00 00 00 08 and the code follows in the last four bytes.
std::string pgRequest(std::uint32_t length, std::uint32_t code) {
    std::string s(8, '\0');
    for (int i = 0; i < 4; i++) {
        s[i] = static_cast<char>(length >> (24 - 8 * i));
        s[4 + i] = static_cast<char>(code >> (24 - 8 * i));
    }
    return s;
}

} // namespace

TEST(ProxyTunnel, TerminatesTLSForTheLocalService) {
    Fixture f;
    TempPki pki;
    auto svc = f.service();
    LogCapture logs;
    auto [bound, pt] =
        f.tunnel(terminating<tlsConfig>(pki, svc->addr, "secure"), "tls://abc.tunnel.test:443", "tls");
    runAwait(f.io, [](Fixture* f, fakeTunnel* bound) -> Task<void> {
        auto raw = connect(*f, *bound);
        auto c = co_await tlsClient(raw);
        CO_ASSERT(c);
        auto w =
            co_await writeAll(**c, "GET /tls HTTP/1.1\r\nHost: abc.tunnel.test\r\nConnection: close\r\n\r\n");
        CO_ASSERT(w);
        std::string buf;
        auto res = co_await readResponse(**c, buf);
        CO_ASSERT(res);
        EXPECT_EQ(res->body(), "method=GET host=abc.tunnel.test xoh=- path=/tls body=0");

        // Not TLS at all: the handshake fails and the connection is closed.
        auto bad = connect(*f, *bound);
        auto bw = co_await writeAll(*bad, "GET / HTTP/1.1\r\n\r\n");
        CO_ASSERT(bw);
        // The content is left open, since a failed handshake may send an alert first. What counts
        // is that the stream ends.
        std::string got = co_await readAll(*bad);
        (void)got;
        co_await bound->Close();
    }(&f, bound.get()));
    // The first connection gives the one success line and the plain-text one the single failure,
    // so neither is logged for both.
    EXPECT_EQ(logs.find({"terminating TLS"}).size(), 1u);
    EXPECT_EQ(logs.find({"client failed TLS handshake"}).size(), 1u);
}

// The PostgreSQL client asks for TLS with an 8-byte message first; the agent
// says yes ('S') and terminates TLS. A request for GSSAPI encryption is
// declined ('N') as by a server without it. Anything else ends the
// connection.
TEST(ProxyTunnel, PostgresPreludeBeforeTLSTermination) {
    Fixture f;
    TempPki pki;
    auto svc = f.service();
    LogCapture logs;
    auto [bound, pt] = f.tunnel(terminating<pgConfig>(pki, svc->addr, "pg"), "tcp://tunnel.test:5432", "tcp");
    runAwait(f.io, [](Fixture* f, fakeTunnel* bound) -> Task<void> {
        {
            auto c = connect(*f, *bound);
            std::string gss = pgRequest(8, pgGSSENCRequestCode), ssl = pgRequest(8, pgSSLRequestCode);
            // The refusal does not end the connection: the client sends its second request on the
            // same one.
            auto w = co_await writeAll(*c, gss);
            CO_ASSERT(w);
            char b = 0;
            auto r = co_await ReadFull(*c, asio::buffer(&b, 1));
            CO_ASSERT(r);
            EXPECT_EQ(b, 'N');
            w = co_await writeAll(*c, ssl);
            CO_ASSERT(w);
            r = co_await ReadFull(*c, asio::buffer(&b, 1));
            CO_ASSERT(r);
            EXPECT_EQ(b, 'S');
            // The handshake starts on the same connection right after the 'S', so it would fail if
            // the prelude had read or written a byte too many.
            auto t = co_await tlsClient(c);
            CO_ASSERT(t);
            auto hw = co_await writeAll(**t, "GET /pg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            CO_ASSERT(hw);
            std::string buf;
            auto res = co_await readResponse(**t, buf);
            CO_ASSERT(res);
            EXPECT_EQ(res->body(), "method=GET host=x xoh=- path=/pg body=0");
        }
        // In turn a wrong length, an unknown code and a message cut short. None of them may get a
        // reply byte, which the empty read below checks.
        for (auto msg : {pgRequest(9, pgSSLRequestCode), pgRequest(8, 196608), std::string("abc")}) {
            auto c = connect(*f, *bound);
            auto w = co_await writeAll(*c, msg);
            CO_ASSERT(w);
            // Without this, the tunnel would wait for the 5 bytes that "abc" lacks instead of
            // failing its read.
            auto cw = co_await c->CloseWrite();
            (void)cw;
            std::string got = co_await readAll(*c);
            EXPECT_EQ(got, "");
        }
        co_await bound->Close();
    }(&f, bound.get()));
    EXPECT_EQ(logs.find({"postgres sslrequest message has wrong length", "length=9"}).size(), 1u);
    EXPECT_EQ(logs.find({"illegal postgres request code", "code=196608"}).size(), 1u);
    EXPECT_EQ(logs.find({"failed to read postgres sslrequest message"}).size(), 1u);
    // The bytes are the length 8 and then the code of the SSL request. The message with length 9
    // is logged too, but starts with 00000009 and so does not match.
    EXPECT_EQ(logs.find({"sslRequest", "bytes=0000000804d2162f"}).size(), 1u);
}

// Without TLS termination a pg tunnel passes everything through, so the
// local server answers the SSL request itself.
TEST(ProxyTunnel, PostgresWithoutTerminationPassesThePreludeThrough) {
    Fixture f;
    asio::ip::tcp::acceptor acc(f.io, {asio::ip::make_address("127.0.0.1"), 0});
    auto pg = std::make_shared<pgConfig>();
    // With neither Crt nor Key set there is no TLS context, so pgPrelude and terminateTLS hand the
    // connection on untouched.
    pg->Addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    ASSERT_TRUE(pg->scrub("pg", 52428800));
    auto [bound, pt] = f.tunnel(pg, "tcp://tunnel.test:5432", "tcp");
    runAwait(f.io, [](Fixture* f, fakeTunnel* bound, asio::ip::tcp::acceptor* acc) -> Task<void> {
        auto c = connect(*f, *bound);
        std::string ssl = pgRequest(8, pgSSLRequestCode);
        auto w = co_await writeAll(*c, ssl);
        CO_ASSERT(w);
        // The test itself plays the database server, so it accepts the connection that the tunnel
        // dials.
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        CO_ASSERT(!ec);
        TcpConn local(std::move(sock));
        std::string got(8, '\0');
        auto r = co_await ReadFull(local, asio::buffer(got));
        CO_ASSERT(r);
        // All 8 bytes arrive unchanged, which shows that the agent neither consumed nor answered
        // the request.
        EXPECT_EQ(got, ssl);
        (void)local.Close();
        co_await bound->Close();
    }(&f, bound.get(), &acc));
}
