// Test helpers: a server on loopback with free ports and its own development
// authority, scripted agents connected to it, and public clients.
#pragma once

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "log/log.h"
#include "tavrod/server.h"
#include "tavrod/test_agent.h"

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

// g++ 12 destroys temporaries of a co_await full-expression twice: the task
// is made in a statement of its own, and only the finished task is awaited.
#define CO_LET(var, ...)                                                                                     \
    auto var##Task_ = (__VA_ARGS__);                                                                         \
    auto var = co_await std::move(var##Task_)
#define CO_DO(...)                                                                                           \
    do {                                                                                                     \
        auto task_ = (__VA_ARGS__);                                                                          \
        (void)co_await std::move(task_);                                                                     \
    } while (0)

namespace tavro::tavrod::testing {

using namespace std::chrono_literals;

inline Options loopbackOptions() {
    Options o;
    o.tunnelAddr = o.httpAddr = o.httpsAddr = o.tlsAddr = "127.0.0.1:0";
    // Below the kernel's ephemeral range (32768 up), so no outgoing
    // connection or port-0 listener of a test running beside us takes one.
    o.tcpPortMin = 20000 + (::getpid() % 120) * 100;
    o.tcpPortMax = o.tcpPortMin + 99;
    return o;
}

// Quiet unless TAVROD_TEST_LOG is set.
inline void quietLogs() {
    if (!std::getenv("TAVROD_TEST_LOG")) log::Root().SetHandler(log::DiscardHandler());
}

class Env {
public:
    explicit Env(Options o = loopbackOptions()) : opts(std::move(o)) {
        quietLogs();
        char tmpl[] = "/tmp/tavrod-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
        opts.stateDir = dir;
        srv = std::make_unique<Server>(io.get_executor(), opts);
        auto r = srv->Start();
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        auto c = srv->certs().ClientContext();
        if (c) clientTls = *c;
    }
    ~Env() {
        srv->Shutdown();
        io.restart();
        io.run_for(std::chrono::seconds(5));
        srv.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    TestAgentConfig agentConfig(bool gzip = false) const {
        TestAgentConfig c;
        c.addr = srv->tunnelAddr();
        c.serverName = "localhost";
        c.tls = clientTls;
        c.offerGzip = gzip;
        return c;
    }

    asio::io_context io;
    Options opts;
    std::string dir;
    std::unique_ptr<Server> srv;
    tls::SslContextPtr clientTls;
};

// Connects and authenticates a scripted agent.
inline Task<std::shared_ptr<TestAgent>> authedAgent(Env* env, std::string authtoken = "") {
    CO_LET(a, TestAgent::Connect(env->agentConfig()));
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    if (!a) co_return nullptr;
    proto::AuthExtra extra;
    extra.Authtoken = std::move(authtoken);
    CO_LET(r, (*a)->Auth("", std::move(extra)));
    EXPECT_TRUE(r && r->Error.empty());
    co_return *a;
}

inline Task<proto::BindResp> bindOk(TestAgent* a, std::string protocol, proto::BindOpts opts) {
    proto::BindExtra extra;
    CO_LET(r, a->Bind(std::move(protocol), std::move(opts), std::move(extra), ""));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return proto::BindResp{};
    EXPECT_EQ(r->Error, "");
    co_return *r;
}

// Everything c sends until it ends, or the limit passes. The default is only
// a safety net against a hang, far beyond what an emulated or loaded
// machine needs; a connection meant to stay open is read with a short one.
inline Task<std::string> readAll(ConnPtr c, std::chrono::seconds limit = 30s) {
    std::string out;
    char buf[16384];
    auto until = Clock::now() + limit;
    c->SetReadDeadline(until);
    for (;;) {
        auto read = c->Read(asio::buffer(buf));
        CO_LET(n, withTimeout(std::move(read), limit));
        if (!n || !*n) break;
        out.append(buf, **n);
    }
    co_return out;
}

// Whether pred came true within the time limit (looked at every 10 ms).
inline Task<bool> waitFor(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
    auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= until) co_return false;
        CO_DO(sleepFor(10ms));
    }
    co_return true;
}

inline Task<ConnPtr> dial(std::string addr) {
    CO_LET(c, dialTcp(addr));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    co_return c ? *c : nullptr;
}

// A raw HTTP/1.1 request on a new connection; the whole answer.
inline Task<std::string> httpRequest(std::string addr, std::string request) {
    CO_LET(c, dial(addr));
    if (!c) co_return "";
    CO_LET(w, c->Write(asio::buffer(request)));
    EXPECT_TRUE(w);
    CO_LET(text, readAll(c));
    (void)c->Close();
    co_return text;
}

inline std::string getRequest(const std::string& host, const std::string& extraHeaders = "") {
    return "GET /hello HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

// The next proxied stream, or a failure after 5 seconds.
inline Task<Result<ProxiedConn>> acceptProxied(TestAgent* a) {
    auto accept = a->Accept();
    CO_LET(r, withTimeout(std::move(accept), 5s));
    if (!r) co_return fail(r.error());
    co_return std::move(*r);
}

// A TLS client context that checks nothing (the far end is a test's own).
inline tls::SslContextPtr insecureClientContext() {
    return std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
}

// A client TLS connection over c, as the agent makes them; insecure checks
// no certificate (the far end is a test's own).
inline std::shared_ptr<tls::TlsConn> tlsClient(ConnPtr c, tls::SslContextPtr ctx, std::string name,
                                               std::vector<std::string> alpn = {}, bool insecure = false) {
    auto made = tls::TlsConn::Client(std::move(c), std::move(ctx),
                                     {.ServerName = std::move(name),
                                      .ALPN = std::move(alpn),
                                      .InsecureSkipVerify = insecure,
                                      .AllowTruncation = true,
                                      .CloseWriteBelow = true});
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? *made : nullptr;
}

} // namespace tavro::tavrod::testing
