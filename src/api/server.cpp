/*
 * Reads HTTP/1.1 requests from a connection in a loop, passes each readable one to a handler and
 * writes the answer back. The accept loop starts one task per accepted connection, and that task
 * keeps its connection in a shared set while serving it, so that closing the server can reach the
 * open ones. Handler, options and set live in the server object, which the tasks keep alive
 * through a shared pointer.
 */
#include "api/server.h"

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"

#include <boost/beast/core/flat_buffer.hpp>

namespace tavro::api {

namespace beast = boost::beast;

namespace {

// End of stream and a partial message share the parser's category but mean that the client stopped
// sending, so they are left out here and get no answer.
bool isParseError(const error_code& ec) {
    static const auto& cat = make_error_code(http::error::bad_method).category();
    return ec.category() == cat && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Response badRequestAnswer(const ServerOptions& opts, const error_code& ec) {
    http::status st = http::status::bad_request;
    std::string reason = ec.message();
    if (ec == http::error::header_limit) {
        st = http::status::request_header_fields_too_large;
        reason = "request head too large";
    } else if (ec == http::error::body_limit) {
        st = http::status::payload_too_large;
        reason = "request body too large";
    }
    if (opts.badRequest) return opts.badRequest(st, std::move(reason));
    return textResponse(st, reason + "\n");
}

// Version, keep-alive and framing of an answer, and no body for HEAD.
void finish(HttpResponse& res, unsigned version, bool keepAlive, bool head) {
    res.version(version);
    auto st = res.result_int();
    // The body has to go before prepare_payload, which throws when a response with one of these
    // statuses carries one.
    if (st == 204 || st == 304 || st / 100 == 1) res.body().clear();
    res.prepare_payload();
    res.keep_alive(keepAlive && res.keep_alive());
    if (head) {
        // A HEAD answer keeps the length its body had: 5 bytes of text give Content-Length 5 and
        // nothing after the head.
        auto n = res.body().size();
        res.body().clear();
        if (n > 0) res.content_length(n);
    }
}

} // namespace

Task<void> Serve(ConnPtr conn, Handler h, ServerOptions opts) {
    auto ex = co_await asio::this_coro::executor;
    pxy::ConnStream stream(ex, conn);
    // Lives across the loop because one read may also take in bytes of the next request; a buffer
    // per request would drop them.
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(opts.headerLimit);
        parser.body_limit(opts.bodyLimit);
        auto [ec, n] = co_await http::async_read(stream, buf, parser, nothrow);
        if (ec) {
            if (!isParseError(ec)) break;
            auto res = badRequestAnswer(opts, ec);
            res.msg.set(http::field::connection, "close");
            // Version 11 is HTTP/1.1, fixed here since the failed read may not have got as far as
            // the request's own version.
            finish(res.msg, 11, false, false);
            auto [wec, wn] = co_await http::async_write(stream, res.msg, nothrow);
            (void)wec;
            break;
        }
        Request req;
        req.msg = parser.release();
        req.local = conn->LocalAddr();
        req.remote = conn->RemoteAddr();
        req.arrived = Clock::now();
        // These three are taken now because the handler gets the request by move.
        unsigned version = req.msg.version();
        bool keepAlive = req.msg.keep_alive();
        bool head = req.msg.method() == http::verb::head;

        auto res = co_await h(std::move(req));
        if (res.takeover) {
            co_await res.takeover(std::move(stream));
            break;
        }
        finish(res.msg, version, keepAlive, head);
        auto [wec, wn] = co_await http::async_write(stream, res.msg, nothrow);
        if (wec || !res.msg.keep_alive()) break;
    }
    (void)conn->Close();
}

std::shared_ptr<Server> Server::make(asio::ip::tcp::acceptor acc, Handler h, ServerOptions opts) {
    return std::make_shared<Server>(Private{}, std::move(acc), std::move(h), std::move(opts));
}

Addr Server::addr() const {
    error_code ec;
    auto ep = acc_->local_endpoint(ec);
    if (ec) return {};
    return {"tcp", endpointText(ep)};
}

Task<void> Server::Run() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto accept = acceptTcp(
        acc_, [self, ex](ConnPtr conn) { spawn(ex, serveOne(self, std::move(conn)), "http connection"); });
    co_await std::move(accept);
}

Task<void> Server::serveOne(std::shared_ptr<Server> self, ConnPtr conn) {
    self->open_.insert(conn);
    co_await Serve(conn, self->handler_, self->opts_);
    self->open_.erase(conn);
}

void Server::Close() {
    error_code ec;
    acc_->close(ec);
    // A copy keeps the walk valid if a task erases its connection from open_ meanwhile.
    auto open = open_;
    for (const auto& c : open)
        (void)c->Close();
}

} // namespace tavro::api
