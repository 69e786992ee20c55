// The control endpoint: a small JSON API on a loopback address for operators
// and for tests of the agent's reconnection and heartbeat handling.
//
//   GET  /api/clients                  clients, their agents and tunnel ids
//   GET  /api/tunnels                  tunnels with URL, owner and traffic
//   POST /api/clients/ID/drop          close the agent's connection at once
//   POST /api/clients/ID/silence       {"silent": true|false}: stop (or go on)
//                                      answering the agent's heartbeats
//   POST /api/clients/ID/goaway        send GOAWAY to that agent
//   POST /api/goaway                   send GOAWAY to every agent
//   POST /api/refuse                   {"auth": TEXT, "bind": TEXT}: refuse the
//                                      next Auth / Bind with that error text
//   GET  /metrics                      counters in the Prometheus text format
//
// Every request carries "Authorization: Bearer TOKEN" (the control token);
// one with an Origin header comes from a web page and is refused whatever it
// carries, so that no site a local user visits can drive the server.
#include "api/router.h"
#include "api/server.h"
#include "lib/base/async.h"
#include "tavrod/http_front.h"
#include "tavrod/server.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <map>

namespace tavro::tavrod {

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace http = api::http;
using api::Request;
using api::Response;

constexpr std::size_t maxBody = 64 * 1024;

Response json(http::status status, bj::value body) {
    return api::textResponse(status, bj::serialize(body) + "\n", "application/json");
}

Response error(http::status status, std::string msg) {
    bj::object o;
    o["error"] = msg;
    return json(status, std::move(o));
}

Response ok() {
    bj::object o;
    o["ok"] = true;
    return json(http::status::ok, std::move(o));
}

bool loopbackPeer(const Addr& a) {
    std::string host = a.address;
    if (auto colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return false;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
    return ip.is_loopback();
}

bool loopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    std::string h = host;
    if (!h.empty() && h.front() == '[') h = h.substr(1, h.size() - 2);
    error_code ec;
    auto ip = asio::ip::make_address(h, ec);
    return !ec && ip.is_loopback();
}

// The answer to a request that may not reach any route, or nothing when it
// may. Every request passes here first, unknown paths included.
std::optional<Response> refusal(const Server& srv, const Request& req) {
    const auto& msg = req.msg;
    auto hosts = msg.count(http::field::host);
    if (hosts > 1) return error(http::status::bad_request, "more than one Host header");
    std::string host = hosts == 0 ? "" : normalizeHost(msg[http::field::host]);
    if (host.empty()) return error(http::status::bad_request, "missing Host header");
    // A web page that renamed its own host to a loopback address (DNS
    // rebinding) still sends its own name.
    if (!loopbackHost(host))
        return error(http::status::forbidden, "control requests must name a loopback host");
    if (msg.find(http::field::origin) != msg.end())
        return error(http::status::forbidden, "control requests from web pages are refused");
    std::optional<std::string> authorization;
    if (auto it = msg.find(http::field::authorization); it != msg.end())
        authorization = std::string(it->value());
    if (!srv.controlTokenMatches(authorization))
        return error(http::status::unauthorized,
                     "control requests need the control token: Authorization: Bearer TOKEN");
    if (!msg.body().empty()) {
        error_code ec;
        (void)bj::parse(msg.body(), ec);
        if (ec) return error(http::status::bad_request, "malformed JSON body: " + ec.message());
    }
    return std::nullopt;
}

// One request per connection: every answer closes it.
Response closing(Response res) {
    res.msg.keep_alive(false);
    return res;
}

Task<Response> guard(Server* srv, api::Handler next, Request req) {
    if (auto refused = refusal(*srv, req)) co_return closing(std::move(*refused));
    auto res = co_await next(std::move(req));
    co_return closing(std::move(res));
}

Task<Response> ready(Response res) {
    co_return res;
}

// Control actions are synchronous: each is a plain function of the server
// and the request.
template <class Fn> api::Handler action(Server* srv, Fn fn) {
    return [srv, fn](Request req) { return ready(fn(*srv, req)); };
}

// The request's JSON body, or null when it has none (refusal checked it).
bj::value body(const Request& req) {
    error_code ec;
    return req.msg.body().empty() ? bj::value() : bj::parse(req.msg.body(), ec);
}

std::shared_ptr<api::Router> controlRoutes(Server* srv) {
    auto r = api::Router::make();
    r->add("GET", "/metrics", action(srv, [](Server& s, const Request&) {
               return api::textResponse(http::status::ok, s.MetricsText(),
                                        "text/plain; version=0.0.4; charset=utf-8");
           }));
    r->add("GET", "/api/clients",
           action(srv, [](Server& s, const Request&) { return json(http::status::ok, s.ClientsJson()); }));
    r->add("GET", "/api/tunnels",
           action(srv, [](Server& s, const Request&) { return json(http::status::ok, s.TunnelsJson()); }));
    r->add("POST", "/api/goaway", action(srv, [](Server& s, const Request&) {
               bj::object o;
               o["agents"] = s.GoAway("");
               return json(http::status::ok, std::move(o));
           }));
    r->add("POST", "/api/refuse", action(srv, [](Server& s, const Request& req) {
               bj::value doc = body(req);
               const bj::object* o = doc.if_object();
               if (!o)
                   return error(http::status::bad_request, "want a JSON object with \"auth\" or \"bind\"");
               if (auto* v = o->if_contains("auth"); v && v->is_string())
                   s.RefuseNextAuth(std::string(v->get_string()));
               if (auto* v = o->if_contains("bind"); v && v->is_string())
                   s.RefuseNextBind(std::string(v->get_string()));
               return ok();
           }));
    auto found = [](bool yes, const Request& req) {
        return yes ? ok()
                   : error(http::status::not_found,
                           "no connected agent for client " + std::string(req.param("id")));
    };
    r->add("POST", "/api/clients/:id/drop", action(srv, [found](Server& s, const Request& req) {
               return found(s.DropClient(std::string(req.param("id"))), req);
           }));
    r->add("POST", "/api/clients/:id/silence", action(srv, [found](Server& s, const Request& req) {
               bool silent = true;
               bj::value doc = body(req);
               if (const bj::object* o = doc.if_object())
                   if (auto* v = o->if_contains("silent"); v && v->is_bool()) silent = v->get_bool();
               return found(s.SilenceClient(std::string(req.param("id")), silent), req);
           }));
    r->add("POST", "/api/clients/:id/goaway", action(srv, [found](Server& s, const Request& req) {
               return found(s.GoAway(std::string(req.param("id"))) > 0, req);
           }));
    r->add("POST", "/api/clients/.+", action(srv, [](Server&, const Request&) {
               return error(http::status::not_found, "unknown action");
           }));
    std::weak_ptr<api::Router> routes = r;
    r->notFound(action(srv, [routes](Server&, const Request& req) {
        auto self = routes.lock();
        if (self && !self->methodsFor(req.path()).empty())
            return error(http::status::method_not_allowed, "method not allowed");
        return error(http::status::not_found, "not found");
    }));
    return r;
}

} // namespace

std::string Server::MetricsText() const {
    std::string out;
    auto metric = [&](const char* name, const char* type, const char* help) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    };
    int online = 0;
    for (const auto& a : agents_)
        if (!a->clientId.empty() && a->alive()) online++;
    metric("tavrod_agents_online", "gauge", "Authenticated agents connected now.");
    out += fmt::format("tavrod_agents_online {}\n", online);
    metric("tavrod_agent_connections", "gauge", "Agent connections open now, authenticated or not.");
    out += fmt::format("tavrod_agent_connections {}\n", agentConns_->total);
    std::map<std::string, int> byProto = {{"http", 0}, {"https", 0}, {"tcp", 0}, {"tls", 0}};
    for (const auto& [id, t] : tunnels_)
        byProto[t->proto]++;
    metric("tavrod_tunnels", "gauge", "Tunnels bound, by protocol (those of away agents included).");
    for (const auto& [proto, n] : byProto)
        out += fmt::format("tavrod_tunnels{{proto=\"{}\"}} {}\n", proto, n);
    metric("tavrod_public_connections_open", "gauge", "Public connections open now.");
    out += fmt::format("tavrod_public_connections_open {}\n", publicConns_->total);
    metric("tavrod_public_connections_total", "counter", "Public connections accepted.");
    out += fmt::format("tavrod_public_connections_total {}\n", publicTotal_);
    metric("tavrod_public_bytes_total", "counter", "Bytes carried: in from public clients, out to them.");
    out += fmt::format("tavrod_public_bytes_total{{direction=\"in\"}} {}\n", bytes_->intoB);
    out += fmt::format("tavrod_public_bytes_total{{direction=\"out\"}} {}\n", bytes_->intoA);
    metric("tavrod_refusals_total", "counter", "Connections, streams and requests refused, by reason.");
    for (const auto& [reason, n] : refusals_)
        out += fmt::format("tavrod_refusals_total{{reason=\"{}\"}} {}\n", reason, n);
    return out;
}

Task<void> Server::serveControl(Server* self, ConnPtr c) {
    if (!loopbackPeer(c->RemoteAddr())) {
        (void)c->Close();
        co_return;
    }
    if (!self->controlRoutes_) self->controlRoutes_ = controlRoutes(self);
    auto routes = self->controlRoutes_->handler();
    api::Handler handler = [self, routes](Request req) { return guard(self, routes, std::move(req)); };
    api::ServerOptions opts;
    opts.headerLimit = static_cast<std::uint32_t>(maxRequestHead);
    opts.bodyLimit = maxBody;
    opts.badRequest = [](http::status status, std::string reason) {
        if (status == http::status::payload_too_large) reason = "body too large";
        return error(http::status::bad_request, std::move(reason));
    };
    c->SetReadDeadline(Clock::now() + 10s);
    co_await api::Serve(std::move(c), std::move(handler), std::move(opts));
}

} // namespace tavro::tavrod
