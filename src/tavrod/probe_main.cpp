// tavrod-probe: a scripted agent as a program, for black-box tests and load
// runs of tavrod. It authenticates, binds one tunnel, prints what it got, and
// serves the tunnel's public connections: echoing them, answering each with
// a small HTTP response that names the tunnel and the client, or forwarding
// them to a local address. With --reconnect it comes back after a lost
// connection with its client id and re-binds the same tunnel id.
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/tunnel/proto/unpack.h"
#include "log/log.h"
#include "tavrod/server.h"
#include "tavrod/test_agent.h"

#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <openssl/ssl.h>
#include <openssl/x509.h>

using namespace tavro;
using namespace tavro::tavrod;
using namespace std::chrono_literals;

namespace {

// Settings from the command line. A protocol other than tcp or tls binds with the http options,
// and a mode other than echo or forward answers as http.
struct ProbeOptions {
    std::string server = "127.0.0.1:4443";
    std::string serverName = "localhost";
    std::string ca;
    std::string authtoken;
    bool gzip = false;
    std::string protocol = "http";
    proto::HTTPOptions http;
    proto::TCPOptions tcp;
    proto::TLSOptions tls;
    std::string mode = "http"; // http, echo, forward
    std::string forward;
    bool reconnect = false;
};

const char* usage = R"(Usage: tavrod-probe [flags]
  --server ADDR        tunnel address of tavrod (default 127.0.0.1:4443)
  --server-name NAME   name checked against its certificate (default localhost)
  --ca FILE            root certificate to trust (tavrod's development ca.crt)
  --authtoken TOKEN
  --gzip               offer a compressed connection
  --bind PROTO         http, https, tcp or tls (default http)
  --subdomain S, --hostname H, --auth USER:PASS, --addr HOST:PORT
  --mode MODE          http (answer with the tunnel id and client address),
                       echo, or forward (to --forward HOST:PORT)
  --reconnect          come back after a lost connection and bind again
)";

// The ClientId of a bind reply carries the tunnel id, not the id of the agent; run() stores it as
// such.
std::string boundLine(const proto::BindResp& r, const std::string& token) {
    return fmt::format("probe bound id={} url={} token={}", r.ClientId, r.URL, token);
}

// Flushed line by line: stdout into a pipe is buffered in blocks, and a test waiting for a line
// would not see it in time.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Answers one request per connection, whatever it asks for. If the client stops sending before the
// head is complete, the answer is still attempted.
Task<void> serveHttp(ProxiedConn p) {
    // Reads the request head, answers, and closes.
    std::string head;
    char buf[4096];
    // Stops at the blank line that ends a head, or once 65536 bytes are held. The size is tested
    // before a read, so head can end up to 4095 bytes above that.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto n = co_await p.conn->Read(asio::buffer(buf));
        if (!n) break;
        head.append(buf, *n);
    }
    std::string body = fmt::format("tunnel={} client={}\n", p.header.Id, p.header.ClientAddr);
    std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   body.size(), body);
    auto w = co_await p.conn->Write(asio::buffer(resp));
    // The write side is shut down first, so that the end of stream follows the answer; after a
    // failed write there is nothing left to finish.
    if (w) (void)co_await p.conn->CloseWrite();
    (void)p.conn->Close();
}

// Sends back what arrives until a read or a write fails. End of stream counts as a failed read, so
// a client that half-closes still gets its whole echo before our side ends.
Task<void> serveEcho(ProxiedConn p) {
    char buf[65536];
    for (;;) {
        auto n = co_await p.conn->Read(asio::buffer(buf));
        if (!n) break;
        auto w = co_await p.conn->Write(asio::buffer(buf, *n));
        if (!w) break;
    }
    (void)co_await p.conn->CloseWrite();
    (void)p.conn->Close();
}

// Dials the target anew for each public connection. When the dial fails the public side is just
// closed, without an answer in any protocol.
Task<void> serveForward(ProxiedConn p, std::string target) {
    auto dial = dialTcp(std::move(target));
    auto local = co_await std::move(dial);
    if (!local) {
        (void)p.conn->Close();
        co_return;
    }
    ConnPtr a = std::move(*local);
    ConnPtr b = std::move(p.conn);
    auto join = netutil::Join(std::move(a), std::move(b), {}, joinOptions());
    (void)co_await std::move(join);
}

// What survives a lost connection. All of it is empty in the first round; later rounds send it
// back so that the server can recognise the client and the tunnel.
struct Held {
    std::string clientId, cookie, tunnelId, token;
    proto::BindOpts opts;
};

// Connects, authenticates, binds and serves, round after round when reconnecting. It returns 1
// when connecting is given up or auth or bind is refused, and 3 when a session ends without
// --reconnect; main makes this the exit code.
Task<int> run(ProbeOptions o, tls::SslContextPtr ctx) {
    Held held;
    // Counts rounds, whether they connected or not. With --reconnect, failures in rounds 0 to 50
    // are retried after 200ms, so a server that is down from the start ends the probe at the 52nd
    // failure.
    for (int attempt = 0;; attempt++) {
        TestAgentConfig cfg;
        cfg.addr = o.server;
        cfg.serverName = o.serverName;
        cfg.tls = ctx;
        cfg.offerGzip = o.gzip;
        auto connect = TestAgent::Connect(std::move(cfg));
        auto agent = co_await std::move(connect);
        if (!agent) {
            say("probe connect failed err=" + agent.error().message());
            if (!o.reconnect || attempt > 50) co_return 1;
            co_await sleepFor(200ms);
            continue;
        }
        std::shared_ptr<TestAgent> a = std::move(*agent);
        proto::AuthExtra extra;
        extra.Authtoken = o.authtoken;
        extra.Cookie = held.cookie;
        extra.UserAgent = "tavrod-probe";
        std::string clientId = held.clientId;
        auto authOp = a->Auth(std::move(clientId), std::move(extra));
        auto auth = co_await std::move(authOp);
        // Two ways to fail: no reply at all, or a reply that carries an error text. Either one is
        // final, even with --reconnect.
        if (!auth || !auth->Error.empty()) {
            say("probe auth refused err=" + (auth ? auth->Error : auth.error().message()));
            co_return 1;
        }
        proto::AuthRespExtra ax;
        (void)proto::Unpack(auth->Extra, ax);
        // Kept before the bind, so that the next round presents the id and cookie given here.
        held.clientId = auth->ClientId;
        held.cookie = ax.Cookie;
        say(fmt::format("probe auth client_id={} account={} alpn={}", auth->ClientId, ax.AccountName,
                        a->alpn().empty() ? "-" : a->alpn()));

        // The first bind asks with the options of the command line. A later one repeats the
        // options the server answered with, which can differ from those asked for, together with
        // the tunnel id and token held.
        proto::BindOpts opts = held.tunnelId.empty() ? (o.protocol == "tcp"   ? proto::BindOpts(o.tcp)
                                                        : o.protocol == "tls" ? proto::BindOpts(o.tls)
                                                                              : proto::BindOpts(o.http))
                                                     : held.opts;
        proto::BindExtra bx{false, held.token};
        std::string protocol = o.protocol, tunnelId = held.tunnelId;
        auto bindOp = a->Bind(std::move(protocol), std::move(opts), std::move(bx), std::move(tunnelId));
        auto bound = co_await std::move(bindOp);
        if (!bound || !bound->Error.empty()) {
            say("probe bind refused err=" + (bound ? bound->Error : bound.error().message()));
            co_return 1;
        }
        proto::BindRespExtra brx;
        (void)proto::Unpack(bound->Extra, brx);
        held.tunnelId = bound->ClientId;
        held.token = brx.Token;
        held.opts = bound->Opts;
        say(boundLine(*bound, brx.Token));

        auto ex = co_await asio::this_coro::executor;
        // Each proxied connection gets its own task, so a slow client does not hold up the next
        // Accept. The loop ends when Accept fails, and the wait below then tells why the session
        // is over.
        for (;;) {
            auto p = co_await a->Accept();
            if (!p) break;
            if (o.mode == "echo")
                spawn(ex, serveEcho(std::move(*p)), "probe echo");
            else if (o.mode == "forward")
                spawn(ex, serveForward(std::move(*p), o.forward), "probe forward");
            else
                spawn(ex, serveHttp(std::move(*p)), "probe http");
        }
        auto w = co_await a->session()->Wait();
        say("probe session ended err=" + w.dieErr.message() +
            (w.remoteError ? " goaway=" + w.remoteDebug : std::string()));
        a->Close();
        if (!o.reconnect) co_return 3;
        // A short pause, so that a server which accepts and at once ends sessions is not hit in a
        // tight loop.
        co_await sleepFor(100ms);
    }
}

} // namespace

// Reads the flags, prepares TLS and runs the agent on one thread. Exit codes are 2 for bad usage
// or an unreadable CA file, 0 for help or a stopping signal, and otherwise what run() returned.
int main(int argc, char** argv) {
    ProbeOptions o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as a
        // flag. Values are taken in this form alone: --server=ADDR matches no branch and prints
        // the usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tavrod-probe: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--server")
            o.server = value();
        else if (a == "--server-name")
            o.serverName = value();
        else if (a == "--ca")
            o.ca = value();
        else if (a == "--authtoken")
            o.authtoken = value();
        else if (a == "--gzip")
            o.gzip = true;
        else if (a == "--bind")
            o.protocol = value();
        else if (a == "--subdomain")
            o.http.Subdomain = o.tls.Subdomain = value();
        else if (a == "--hostname")
            o.http.Hostname = o.tls.Hostname = value();
        else if (a == "--auth")
            o.http.Auth = value();
        else if (a == "--addr")
            o.tcp.Addr = value();
        else if (a == "--mode")
            o.mode = value();
        else if (a == "--forward")
            o.forward = value();
        else if (a == "--reconnect")
            o.reconnect = true;
        else {
            std::fputs(usage, stderr);
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    if (!std::getenv("TAVROD_PROBE_LOG")) log::Root().SetHandler(log::DiscardHandler());
    // Without this, writing to a pipe or socket whose reader has gone would kill the process; now
    // the write returns an error.
    std::signal(SIGPIPE, SIG_IGN);

    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    // The asio context takes ownership of raw, which stays usable below because ctx keeps it
    // alive.
    auto ctx = std::make_shared<asio::ssl::context>(raw);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // Without --ca the system's roots are trusted; with it, just those in the file, as the default
    // paths are not loaded then.
    if (o.ca.empty()) {
        SSL_CTX_set_default_verify_paths(raw);
    } else if (SSL_CTX_load_verify_locations(raw, o.ca.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "tavrod-probe: cannot load %s\n", o.ca.c_str());
        return 2;
    }

    asio::io_context io(1);
    int rc = 0;
    bool done = false;
    // Stopping the loop also abandons connection tasks still running. An exception that escapes
    // run() counts as exit code 1.
    asio::co_spawn(io, run(o, ctx), [&](std::exception_ptr e, int r) {
        rc = e ? 1 : r;
        done = true;
        io.stop();
    });
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](error_code ec, int) {
        if (!ec) io.stop();
    });
    io.run();
    // When a signal stopped the loop, run() has not finished and done is still false: a requested
    // stop exits with 0.
    return done ? rc : 0;
}
