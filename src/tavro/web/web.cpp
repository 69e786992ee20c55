/*
 * Runs the local web interface from binding its address to shutdown. The constructor registers the
 * API and inspector routes on one router; Run then listens, wraps that router in a Host check, and
 * starts the server and the inspector's publisher as separate tasks. It waits there until Stop
 * signals, stops the publisher and closes the server. A failed inspector setup is kept from the
 * constructor and returned by Run.
 */
#include "tavro/web/web.h"

#include "api/codec.h"
#include "api/error.h"
#include "lib/base/tcp_conn.h"
#include "tavro/web/api.h"
#include "tavro/web/host_check.h"
#include "tavro/web/inspector.h"

namespace tavro::web {

namespace {

// Bodies of API requests are tunnel definitions and replay ids.
constexpr std::uint64_t bodyLimit = 64 * 1024;

// The arguments are taken by value, so the coroutine owns them while the next handler runs.
Task<api::Response> checkHost(api::Handler next, std::shared_ptr<const std::string> bound, api::Request req) {
    // A view into req, so it must not be used after req is moved into the next handler.
    std::string_view host = req.msg[api::http::field::host];
    if (!hostAllowed(host, *bound)) {
        log::New("obj", "web").Warn("refused request for another host", "host", host, "pg", req.path());
        co_return serverError(403, "request Host header is not allowed", {{"host", host}});
    }
    auto res = co_await next(std::move(req));
    co_return res;
}

} // namespace

api::Response serverError(int status, std::string msg, boost::json::object details) {
    api::APIError e;
    e.StatusCode = status;
    e.Message = std::move(msg);
    e.Details = std::move(details);
    return api::textResponse(static_cast<api::http::status>(status), api::encodeJSON(api::toJSON(e)),
                             "application/json");
}

web::web(const Executor& ex, webDeps deps)
    : deps_(std::move(deps)), log_(log::New("obj", "web")), router_(api::Router::make()), stop_(ex, 1) {
    setupAPI(*router_, deps_);
    // Must exist before setupInspector, which is handed the pointer.
    publisher_ = publisher::make(ex, deps_);
    if (auto r = setupInspector(*router_, deps_, publisher_, defaultInspectorSettings()); !r)
        setupErr_ = r.error();
}

std::shared_ptr<web> newWeb(const Executor& ex, webDeps deps) {
    return std::make_shared<web>(ex, std::move(deps));
}

api::Handler web::handler() const {
    // The bound address is only known once Run has listened; the check reads
    // it through the shared text.
    auto bound = std::make_shared<std::string>(bound_.empty() ? deps_.config->WebAddr : bound_);
    api::Handler next = router_->handler();
    return [next, bound](api::Request r) { return checkHost(next, bound, std::move(r)); };
}

Result<asio::ip::tcp::acceptor> web::listen(const Executor& ex) {
    const std::string& addr = deps_.config->WebAddr;
    auto acc = listenTcp(ex, addr);
    // Alternatives are tried only for the default address: one the user chose either works or
    // fails. The check for an empty text also protects alt.back() below.
    if (acc || !deps_.config->WebAddrDefault || addr.empty()) return acc;
    log_.Warn("can't bind default web address, trying alternatives", "addr", addr);
    for (char d = '1'; d <= '9'; ++d) {
        std::string alt = addr;
        alt.back() = d;
        auto other = listenTcp(ex, alt);
        if (other) return other;
    }
    // When the alternatives fail too, the error reported is the one for the configured address.
    return acc;
}

Task<Result<void>> web::Run() {
    auto ex = co_await asio::this_coro::executor;
    if (setupErr_) co_return fail(*setupErr_);
    auto acc = listen(ex);
    if (!acc) co_return fail(acc.error());
    // Has to be set before handler() is called below, because handler() copies this text into the
    // Host check.
    bound_ = endpointText(acc->local_endpoint());
    log_.Info("starting web service", "addr", bound_);

    api::ServerOptions opts;
    opts.bodyLimit = bodyLimit;
    opts.badRequest = [](api::http::status st, std::string reason) {
        return serverError(static_cast<int>(st), std::move(reason));
    };
    auto server = api::Server::make(std::move(*acc), handler(), std::move(opts));
    spawn(ex, server->Run(), "web server");
    spawn(ex, publisher_->Run(), "inspector publisher");
    co_await recv(stop_);
    publisher_->Stop();
    // Requests in progress are not waited for: their connections close.
    server->Close();
    co_return Result<void>{};
}

} // namespace tavro::web
