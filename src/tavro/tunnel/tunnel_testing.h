// Test helpers: an in-memory connection pair that behaves like a proxied
// stream (closing one end ends the other's reading), a local HTTP service on
// loopback, a client tunnel fed by hand, and HTTP reading over any Conn.
#pragma once

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/tunnel/client/tunnel.h"
#include "lib/tunnel/netutil/conn.h"
#include "tavro/config/config.h"
#include "tavro/storage/memory.h"
#include "tavro/tunnel/proxy_tunnel.h"
#include "tavro/tunnel/session.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tavro::tuntest {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// ---- in-memory connection pair -------------------------------------------

struct memHalf {
    // Capacity 1 is enough: the token only says that something changed, and Read looks at buf and
    // the flags again after each wake-up.
    explicit memHalf(const Executor& ex) : readable(ex, 1) {}
    std::string buf;
    bool eof = false;    // the writer is done
    bool closed = false; // the reader is gone
    Signal readable;
};

// One end of the pair. in_ is the half this end reads and out_ the half the peer reads, so both
// ends share both halves and each call changes state the other end sees.
class memConn final : public Conn {
public:
    memConn(std::shared_ptr<memHalf> in, std::shared_ptr<memHalf> out, Addr local, Addr remote)
        : in_(std::move(in)), out_(std::move(out)), local_(std::move(local)), remote_(std::move(remote)) {}

    // Buffered bytes are delivered before the end of the stream is reported, so a peer can write,
    // close at once and lose nothing. An empty target returns 0 without waiting. A closed reader
    // gets ErrClosed even if the writer has finished too, because closed is tested first.
    Task<Result<std::size_t>> Read(asio::mutable_buffer b) override {
        if (b.size() == 0) co_return 0;
        while (in_->buf.empty()) {
            if (in_->closed) co_return fail(ErrClosed);
            if (in_->eof) co_return fail(ErrEOF);
            // A wake-up may be stale, hence the loop. If "ab" is written while nobody waits, the
            // next Read takes it without touching the token; the Read after that wakes on the old
            // token, finds buf empty and waits again.
            bool ok = co_await recv(in_->readable);
            if (!ok) co_return fail(ErrClosed);
        }
        std::size_t n = std::min(b.size(), in_->buf.size());
        std::memcpy(b.data(), in_->buf.data(), n);
        in_->buf.erase(0, n);
        co_return n;
    }
    Task<Result<std::size_t>> Write(asio::const_buffer b) override {
        // eof is set here by this end's own CloseWrite or Close, closed by the peer's Close.
        // Otherwise the write takes everything at once: buf has no limit, so a slow reader never
        // holds a writer back.
        if (out_->eof || out_->closed) co_return fail(ErrClosed);
        out_->buf.append(static_cast<const char*>(b.data()), b.size());
        trySend(out_->readable);
        co_return b.size();
    }
    Task<Result<void>> CloseWrite() override {
        // Only this direction ends. The peer drains buf and then reads ErrEOF, while this end can
        // go on reading.
        out_->eof = true;
        trySend(out_->readable);
        co_return Result<void>{};
    }
    // Ends both directions. Unread input is dropped, so later reads here give ErrClosed and the
    // peer's writes fail; what this end already wrote stays readable for the peer. Both signals
    // are needed, since a Read may be waiting at either end.
    Result<void> Close() override {
        in_->closed = true;
        in_->buf.clear();
        out_->eof = true;
        trySend(in_->readable);
        trySend(out_->readable);
        return {};
    }
    Addr LocalAddr() const override { return local_; }
    Addr RemoteAddr() const override { return remote_; }
    // Deadlines are ignored: a Read without data waits until bytes, an end or a Close arrive.
    void SetReadDeadline(Deadline) override {}
    void SetWriteDeadline(Deadline) override {}

private:
    std::shared_ptr<memHalf> in_, out_;
    Addr local_, remote_;
};

struct memPairT {
    ConnPtr client;  // the public client's end
    ConnPtr proxied; // what the tunnel accepts
};

// The proxied end has a local address (as a stream of the server connection
// has) and the public client's address as its remote one.
inline memPairT memPair(const Executor& ex, Addr clientAddr = {"tcp", "203.0.113.9:4000"}) {
    // The halves are crossed: the client reads a and writes b, the proxied end reads b and writes
    // a. The two addresses are swapped in the same way.
    auto a = std::make_shared<memHalf>(ex), b = std::make_shared<memHalf>(ex);
    Addr server{"tcp", "127.0.0.1:443"};
    return {std::make_shared<memConn>(a, b, clientAddr, server),
            std::make_shared<memConn>(b, a, server, clientAddr)};
}

// ---- HTTP over a Conn ----------------------------------------------------

// Literals only, or a named string moved in: no temporary strings in an
// awaited call.
inline Task<Result<void>> writeAll(Conn& c, std::string_view s) {
    auto w = co_await c.Write(asio::buffer(s));
    if (!w) co_return fail(w.error());
    co_return Result<void>{};
}

using Response = http::response<http::string_body>;

// Reads one response from c; buf keeps what was read beyond it.
inline Task<Result<Response>> readResponse(Conn& c, std::string& buf, bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    // Without eager the parser stops after the header and leaves the body for a later call.
    p.eager(true);
    // The answer to a HEAD request may announce a Content-Length but carries no body; skip
    // completes the parser at the end of the header.
    if (head) p.skip(true);
    char tmp[16384];
    for (;;) {
        if (!buf.empty()) {
            error_code ec;
            std::size_t n = p.put(asio::buffer(buf), ec);
            buf.erase(0, n);
            // need_more is no failure: the unconsumed bytes stay in buf and are parsed again
            // together with the next read.
            if (ec && ec != http::error::need_more) co_return fail(Error("parse: " + ec.message()));
            if (p.is_done()) co_return p.release();
            if (n > 0 && !ec) continue;
        }
        auto r = co_await c.Read(asio::buffer(tmp));
        if (!r) {
            // A response with neither a length nor chunked coding ends with the connection, so
            // here the end of the stream completes it. In other cases the message was cut short
            // and the read error is returned.
            if (r.error().is(ErrEOF) && p.need_eof()) {
                error_code ec;
                p.put_eof(ec);
                if (!ec) co_return p.release();
            }
            co_return fail(r.error());
        }
        buf.append(tmp, *r);
    }
}

// Everything until the end of the stream (or an error).
inline Task<std::string> readAll(Conn& c) {
    std::string out;
    char tmp[16384];
    for (;;) {
        auto r = co_await c.Read(asio::buffer(tmp));
        if (!r) co_return out;
        out.append(tmp, *r);
    }
}

// ---- a local HTTP service ------------------------------------------------

using Request = http::request<http::string_body>;
using Handler = std::function<void(const Request&, Response&)>;

// Echoes what it got: "method=M host=H xoh=X path=P body=N", keeps
// connections alive as the client asks.
inline void echo(const Request& req, Response& res) {
    // "-" marks a missing header, which sets it apart from one sent empty. A plain GET of /x for
    // host h gives "method=GET host=h xoh=- path=/x body=0".
    std::string xoh = "-";
    if (auto it = req.find("X-Original-Host"); it != req.end()) xoh = std::string(it->value());
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain");
    res.body() = "method=" + std::string(req.method_string()) +
                 " host=" + std::string(req[http::field::host]) + " xoh=" + xoh +
                 " path=" + std::string(req.target()) + " body=" + std::to_string(req.body().size());
}

// Must be owned by a shared_ptr before start, which calls shared_from_this. The accept loop and
// each connection hold a reference, so the object outlives the test's own pointer while they run.
// stop closes just the acceptor; open connections continue until the client ends them or an error
// occurs.
class httpService : public std::enable_shared_from_this<httpService> {
public:
    explicit httpService(const Executor& ex, Handler h = echo, const char* ip = "127.0.0.1")
        : acc_(ex, {asio::ip::make_address(ip), 0}), handler_(std::move(h)) {
        // Port 0 lets the system choose a free port, so the real one is known only after binding.
        port = acc_.local_endpoint().port();
        // An IPv6 literal contains colons itself and needs brackets to keep the port apart.
        addr =
            (std::string(ip).find(':') != std::string::npos ? "[" + std::string(ip) + "]" : std::string(ip)) +
            ":" + std::to_string(port);
    }
    void start() { spawn(acc_.get_executor(), acceptLoop(shared_from_this()), "http service"); }
    void stop() {
        error_code ec;
        acc_.close(ec);
    }

    std::string addr;
    unsigned short port = 0;
    int connections = 0;
    int requests = 0;

private:
    static Task<void> acceptLoop(std::shared_ptr<httpService> self) {
        for (;;) {
            // Closing the acceptor makes the pending accept fail, which is how stop ends this
            // loop.
            auto [ec, sock] = co_await self->acc_.async_accept(nothrow);
            if (ec) co_return;
            ++self->connections;
            spawn(self->acc_.get_executor(), serve(self, std::move(sock)), "http service conn");
        }
    }
    static Task<void> serve(std::shared_ptr<httpService> self, asio::ip::tcp::socket sock) {
        boost::beast::flat_buffer buf;
        for (;;) {
            // A parser handles a single message, so each request gets a new one. buf lives outside
            // the loop because a read may already have fetched part of the next request.
            http::request_parser<http::string_body> p;
            p.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read(sock, buf, p, nothrow);
            if (ec) break;
            ++self->requests;
            Request req = p.release();
            Response res;
            res.version(req.version());
            self->handler_(req, res);
            // Set after the handler, so the request decides about keep-alive. prepare_payload must
            // follow the handler too, as it derives the length header from the final body.
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(sock, res, nothrow);
            if (wec || !req.keep_alive()) break;
        }
        error_code ec;
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        sock.close(ec);
    }

    asio::ip::tcp::acceptor acc_;
    Handler handler_;
};

// A loopback port with nothing listening.
inline std::string closedPort(asio::io_context& io) {
    // The system picks a free port and closing releases it again; connections are refused as long
    // as nothing else binds it.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();
    return "127.0.0.1:" + std::to_string(port);
}

// ---- a client tunnel fed by hand -----------------------------------------

class fakeTunnel final : public client::Tunnel {
public:
    fakeTunnel(const Executor& ex, std::string url, std::string proto) : q_(ex, 16) {
        rb_.URL = std::move(url);
        rb_.Proto = std::move(proto);
    }
    Task<Result<netutil::ConnPtr>> Accept() override {
        // An empty result means the queue was closed, so Close also ends an Accept that is
        // waiting.
        auto c = co_await recv(q_);
        if (!c) co_return fail("Tunnel closed");
        co_return std::move(*c);
    }
    tavro::Addr Addr() const override { return rb_.addr(); }
    Task<Result<void>> Close() override {
        ++closes;
        q_.close();
        co_return Result<void>{};
    }
    client::RemoteBindConfig RemoteBindConfig() const override { return rb_; }

    // Does not wait for room in the queue of 16 and does not report the outcome, so a test should
    // not pile up more unaccepted connections than that.
    void deliver(ConnPtr c) { trySend(q_, netutil::NewConn(std::move(c))); }
    int closes = 0;

private:
    Chan<netutil::ConnPtr> q_;
    client::RemoteBindConfig rb_;
};

// ---- polling -------------------------------------------------------------

inline Task<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
    // The predicate is tested before the clock, so a condition that already holds succeeds without
    // a sleep, even with a limit of zero. The short sleeps let other tasks on the same executor
    // make progress.
    auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) co_return false;
        co_await sleepFor(1ms);
    }
    co_return true;
}

// ---- definitions ---------------------------------------------------------

inline std::shared_ptr<httpConfig> httpDef(std::string addr, std::string hostHeader = "",
                                           std::int64_t dbSize = 52428800, std::string name = "web") {
    auto d = std::make_shared<httpConfig>();
    d->Addr = std::move(addr);
    d->HostHeader = std::move(hostHeader);
    auto r = d->scrub(std::move(name), dbSize);
    // EXPECT records the failure but does not stop the test; the definition is returned either
    // way. The message is read only on failure, when there is an error to read.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return d;
}

inline std::shared_ptr<TCPConfig> tcpDef(std::string addr) {
    auto d = std::make_shared<TCPConfig>();
    d->Addr = std::move(addr);
    auto r = d->scrub("db", 52428800);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return d;
}

} // namespace tavro::tuntest
