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

constexpr std::size_t maxBody = 64 * 1024;

struct Reply {
    int status = 200;
    bj::value body;
};

Reply error(int status, std::string msg) {
    bj::object o;
    o["error"] = msg;
    return {status, std::move(o)};
}

Reply ok() {
    bj::object o;
    o["ok"] = true;
    return {200, std::move(o)};
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    default:
        return "Error";
    }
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
    c->SetReadDeadline(Clock::now() + 10s);
    std::string buf;
    std::size_t searchFrom = 0;
    HeadScan head;
    for (;;) {
        std::size_t old = buf.size();
        buf.resize(old + 8192);
        auto n = co_await c->Read(asio::buffer(buf.data() + old, 8192));
        if (!n) {
            (void)c->Close();
            co_return;
        }
        buf.resize(old + *n);
        if (head.state == HeadScan::State::NeedMore) head = scanRequestHead(buf, searchFrom);
        if (head.state == HeadScan::State::Bad || head.state == HeadScan::State::TooLarge) break;
        if (head.state == HeadScan::State::Done &&
            (head.contentLength > maxBody || buf.size() >= head.headLen + head.contentLength))
            break;
    }
    c->SetReadDeadline(noDeadline);

    Reply reply;
    if (head.state != HeadScan::State::Done) {
        reply = error(400, head.state == HeadScan::State::Bad ? head.why : "request head too large");
    } else if (!loopbackHost(head.host)) {
        // A web page that renamed its own host to a loopback address
        // (DNS rebinding) still sends its own name.
        reply = error(403, "control requests must name a loopback host");
    } else if (head.origin) {
        reply = error(403, "control requests from web pages are refused");
    } else if (!self->controlTokenMatches(head.authorization)) {
        reply = error(401, "control requests need the control token: Authorization: Bearer TOKEN");
    } else if (head.contentLength > maxBody) {
        reply = error(400, "body too large");
    } else {
        std::string_view body = std::string_view(buf).substr(head.headLen, head.contentLength);
        bj::value doc;
        if (!body.empty()) {
            error_code ec;
            doc = bj::parse(body, ec);
            if (ec) reply = error(400, "malformed JSON body: " + ec.message());
        }
        if (reply.status == 200) {
            std::string_view path = head.target;
            if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
            bool get = head.method == "GET", post = head.method == "POST";
            const std::string_view clientsPrefix = "/api/clients/";
            if (path == "/metrics" && get) {
                std::string text = self->MetricsText();
                std::string response =
                    httpResponse(200, "OK", "", "text/plain; version=0.0.4; charset=utf-8", text);
                auto w = co_await c->Write(asio::buffer(response));
                (void)w;
                (void)c->Close();
                co_return;
            } else if (path == "/api/clients" && get) {
                reply.body = self->ClientsJson();
            } else if (path == "/api/tunnels" && get) {
                reply.body = self->TunnelsJson();
            } else if (path == "/api/goaway" && post) {
                bj::object o;
                o["agents"] = self->GoAway("");
                reply.body = std::move(o);
            } else if (path == "/api/refuse" && post) {
                const bj::object* o = doc.if_object();
                if (!o) {
                    reply = error(400, "want a JSON object with \"auth\" or \"bind\"");
                } else {
                    if (auto* v = o->if_contains("auth"); v && v->is_string())
                        self->RefuseNextAuth(std::string(v->get_string()));
                    if (auto* v = o->if_contains("bind"); v && v->is_string())
                        self->RefuseNextBind(std::string(v->get_string()));
                    reply = ok();
                }
            } else if (path.starts_with(clientsPrefix) && post) {
                std::string_view rest = path.substr(clientsPrefix.size());
                auto slash = rest.find('/');
                std::string id(rest.substr(0, slash));
                std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
                bool found = false;
                if (action == "drop") {
                    found = self->DropClient(id);
                } else if (action == "silence") {
                    bool silent = true;
                    if (const bj::object* o = doc.if_object())
                        if (auto* v = o->if_contains("silent"); v && v->is_bool()) silent = v->get_bool();
                    found = self->SilenceClient(id, silent);
                } else if (action == "goaway") {
                    found = self->GoAway(id) > 0;
                } else {
                    reply = error(404, "unknown action");
                }
                if (reply.status == 200)
                    reply = found ? ok() : error(404, "no connected agent for client " + id);
            } else if (path == "/metrics" || path == "/api/clients" || path == "/api/tunnels" ||
                       path == "/api/goaway" || path == "/api/refuse" || path.starts_with(clientsPrefix)) {
                reply = error(405, "method not allowed");
            } else {
                reply = error(404, "not found");
            }
        }
    }
    std::string text = bj::serialize(reply.body) + "\n";
    std::string response = httpResponse(reply.status, reason(reply.status), "", "application/json", text);
    auto w = co_await c->Write(asio::buffer(response));
    (void)w;
    (void)c->Close();
}

} // namespace tavro::tavrod
