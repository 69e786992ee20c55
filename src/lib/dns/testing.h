// Test helpers of the resolvers: a local HTTPS server answering GET requests
// through a handler, with the loopback test certificate.
#pragma once

#include "lib/base/async.h"
#include "lib/pxy/testing.h"
#include "lib/tls/testing.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavro::dnstest {

// What a handler returns for one request; the defaults mean an immediate 200 with an empty body.
struct Reply {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0}; // before answering
    bool drop = false;                  // close without an answer
    // Sent as the Location header unless empty, which lets a handler answer with a redirect.
    std::string location;
};

// Held through shared_ptr by the accept loop and each connection, so it lives as long as the last
// of them. It has no lock, so the io_context must be run by one thread at a time.
struct HttpsState {
    std::function<Reply(const std::string& target)> handler;
    std::vector<std::string> targets; // request targets in arrival order
    std::shared_ptr<asio::ssl::context> ctx;
};

// Serves a single request and then ends the connection. The socket is moved into the stream, so
// each early co_return closes it by destroying the stream.
inline Task<void> serveHttps(asio::ip::tcp::socket sock, std::shared_ptr<HttpsState> st) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    beast::ssl_stream<beast::tcp_stream> s(std::move(sock), *st->ctx);
    auto hs = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (std::get<0>(hs)) co_return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    auto got = co_await http::async_read(s, buf, req, nothrow);
    if (std::get<0>(got)) co_return;
    std::string target(req.target());
    // Recorded before the handler, the delay and the drop, so a request that gets no answer is
    // still listed.
    st->targets.push_back(target);
    Reply r = st->handler(target);
    if (r.delay.count() > 0) {
        bool slept = co_await sleepFor(r.delay);
        if (!slept) co_return;
    }
    if (r.drop) co_return;
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, "application/json");
    if (!r.location.empty()) res.set(http::field::location, r.location);
    res.body() = r.body;
    // Derives Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    auto wrote = co_await http::async_write(s, res, nothrow);
    (void)wrote;
    // Tells the client that the TLS stream ended properly and was not cut off. The result is
    // ignored because the client may have closed first.
    auto shut = co_await s.async_shutdown(nothrow);
    (void)shut;
}

// Runs until an accept fails, for example because the acceptor was closed. Each connection gets
// its own coroutine, so a delayed reply does not hold up a second query made at the same time.
inline Task<void> acceptHttps(std::shared_ptr<asio::ip::tcp::acceptor> acc, std::shared_ptr<HttpsState> st) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        if (ec) co_return;
        spawn(acc->get_executor(), serveHttps(std::move(sock), st), "https test server");
    }
}

// A handle to the running server. The accept loop shares both pointers, so dropping the handle
// does not stop the server.
struct HttpsServer {
    std::shared_ptr<asio::ip::tcp::acceptor> acc;
    std::shared_ptr<HttpsState> st;
    std::string base() const { return "https://127.0.0.1:" + std::to_string(acc->local_endpoint().port()); }
    const std::vector<std::string>& targets() const { return st->targets; }
};

// The acceptor is bound and listening once constructed, so base() is valid on return. The handler
// and the TLS context are set before the loop is spawned because the first connection needs both.
inline HttpsServer startHttps(asio::io_context& io, std::function<Reply(const std::string&)> handler) {
    HttpsServer s{std::make_shared<asio::ip::tcp::acceptor>(
                      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                  std::make_shared<HttpsState>()};
    s.st->handler = std::move(handler);
    s.st->ctx = tls::testing::serverContext(tls::testing::loopbackIdentity());
    spawn(io.get_executor(), acceptHttps(s.acc, s.st), "https test accept");
    return s;
}

// The client side of the server context above, for a resolver's tls argument.
inline std::shared_ptr<asio::ssl::context> trustLoopback() {
    return tls::testing::clientContext(tls::testing::loopbackAuthority());
}

} // namespace tavro::dnstest

#include "lib/dns/dns_msg.h"

#include <sys/time.h>

namespace tavro::dnstest {

// dnsmasq on a free loopback port, answering the given host records
// ("name,address[,address]") and nothing else.
struct Dnsmasq {
    // Declared before child, so it is destroyed after it: the log directory outlasts the process
    // object that uses it.
    pxytest::TempDir dir;
    pxytest::Child child;
    int port = 0;

    // Returns an empty string once the server answers, otherwise the reason it does not.
    std::string start(const std::vector<std::string>& records) {
        auto bin = pxytest::findProgram("dnsmasq");
        if (bin.empty()) return "dnsmasq is not installed (Debian package dnsmasq-base)";
        // The port is picked free for UDP, but dnsmasq listens on TCP too and
        // the TCP port may be taken meanwhile: a few tries with new ports.
        std::string why;
        // Each try writes its own log, dnsmasq0.log to dnsmasq4.log, so a message of an earlier
        // try is not taken for a new one. The log text reaches why through startOn, and any reason
        // but a taken address ends the loop at once.
        for (int attempt = 0; attempt < 5; ++attempt) {
            why = startOn(bin, records, dir.path() + "/dnsmasq" + std::to_string(attempt) + ".log");
            if (why.empty() || why.find("Address already in use") == std::string::npos) return why;
            child.stop();
        }
        return why;
    }

private:
    std::string startOn(const std::string& bin, const std::vector<std::string>& records,
                        const std::string& log) {
        port = pxytest::freePort(SOCK_DGRAM);
        // The machine's resolv.conf, hosts file and dnsmasq configuration are all kept out, so the
        // answers depend on the records given here. Binding to the loopback address alone avoids a
        // clash with a DNS server on another interface.
        std::vector<std::string> args{bin,
                                      "--no-daemon",
                                      "--no-resolv",
                                      "--no-hosts",
                                      "-C",
                                      "/dev/null",
                                      "--port=" + std::to_string(port),
                                      "--listen-address=127.0.0.1",
                                      "--bind-interfaces",
                                      "--log-queries"};
        for (const auto& r : records)
            args.push_back("--host-record=" + r);
        if (!child.start(args, log)) return "cannot start dnsmasq";
        if (!ready()) return "dnsmasq did not answer: " + child.log();
        return "";
    }

    // Asks (bounded) until the server answers anything.
    bool ready() {
        static constexpr std::uint16_t a[] = {dns::typeA};
        // No record need exist for this name: a reply of any kind, even an error, shows that the
        // server is up.
        auto q = dns::buildQuery(7, "ready.test", a);
        if (!q) return false;
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = false;
        // The query is sent again each round because a datagram sent before the server has bound
        // its port is lost. With 100 ms per receive, 50 rounds come to about five seconds, and a
        // child that has exited ends the wait early.
        for (int i = 0; i < 50 && !ok && child.running(); ++i) {
            ::sendto(fd, q->data(), q->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            char buf[512];
            ok = ::recv(fd, buf, sizeof buf, 0) > 0;
        }
        ::close(fd);
        return ok;
    }
};

} // namespace tavro::dnstest
