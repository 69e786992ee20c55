/*
 * Serves a JSON API under "/api" for starting, listing and stopping tunnels and for listing,
 * replaying and clearing captured requests. setupAPI copies the dependencies once and binds them
 * to the handlers, which are coroutines that end in either a Reply or an Abort carrying an
 * APIError. Handlers reach live tunnels through the session and captured traffic through the
 * store. Links in the replies are built from route names, so the names given at registration must
 * match those the handlers look up.
 */
#include "tavro/web/api.h"

#include "api/framework.h"
#include "lib/base/async.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/web/resources.h"

#include <fmt/format.h>

namespace tavro::web {

namespace json = boost::json;
using api::Abort;
using api::APIError;
using api::Body;
using api::Call;
using api::Outcome;
using api::Reply;
using http = boost::beast::http::status;

namespace {

// These numbers go into the error body beside the HTTP status and are separate from it: an unknown
// tunnel gives code 100 with status 404.
enum : int {
    errTunnelNotFound = 100,
    errInvalidTunnel = 102,
    errStartTunnel = 103,
    errRequestsDB = 105,
    errEntryNotFound = 106,
    errPartialCapture = 107,
};

APIError apiError(int code, int status, std::string msg, json::object details) {
    APIError e;
    e.ErrorCode = code;
    e.StatusCode = status;
    e.Message = std::move(msg);
    e.Details = std::move(details);
    return e;
}

APIError tunnelNotFound(std::string_view name) {
    return apiError(errTunnelNotFound, 404, "tunnel not found", {{"name", name}});
}

// A string comes back without quotes and null as empty text, which startTunnel treats like a
// missing name. Other values are encoded as JSON and lose the encoder's last character, so this
// depends on that character not being part of the value.
std::string textOf(const json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_null()) return "";
    auto s = api::encodeJSON(v);
    s.pop_back();
    return s;
}

// The view points into p, so callers copy it into a std::string if they need it longer. A missing
// key, a value that is not a string and a p that is not an object all give empty text.
std::string_view paramText(const json::value& p, std::string_view key) {
    if (!p.is_object()) return {};
    auto* v = p.get_object().if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
}

// Absent and wrongly typed values both give 0, which listRequests turns into its default.
std::int64_t paramInt(const json::value& p, std::string_view key) {
    if (!p.is_object()) return 0;
    auto* v = p.get_object().if_contains(key);
    return v && v->is_int64() ? v->get_int64() : 0;
}

Reply ok(http status, std::string xmlName, json::value v) {
    return Reply{status, Body{std::move(xmlName), std::move(v)}};
}

Task<Outcome> root(Call c) {
    json::object o;
    o["tunnels_uri"] = c.req.routes->url("tunnels", {}).value_or("");
    o["http_requests_uri"] = c.req.routes->url("httpRequests", {}).value_or("");
    co_return ok(http::ok, "RootResource", std::move(o));
}

// Each check must pass before the next step, and the session is asked to start the tunnel only
// after all of them. Faults in the definition give 400, while a failed start gives 502.
Task<Outcome> startTunnel(std::shared_ptr<const webDeps> d, Call c) {
    auto def = parseTunnelConfig(c.param);
    if (!def)
        co_return Abort(apiError(errInvalidTunnel, 400, "invalid tunnel configuration",
                                 {{"err", def.error().message()}}));
    // The name is read from the raw parameters, not from the parsed definition, and is then handed
    // to scrub.
    const auto* nameVal = c.param.get_object().if_contains("name");
    std::string name = nameVal ? textOf(*nameVal) : "";
    if (name.empty())
        co_return Abort(apiError(errInvalidTunnel, 400, "invalid tunnel configuration",
                                 {{"err", "Tunnel declaration must contain a 'name'"}}));
    auto scrubbed = (*def)->scrub(name, d->config->InspectDBSize);
    if (!scrubbed)
        co_return Abort(apiError(errInvalidTunnel, 400, "invalid tunnel configuration",
                                 {{"err", scrubbed.error().message()}}));
    auto started = co_await d->session->StartTunnel(*def);
    if (!started)
        co_return Abort(
            apiError(errStartTunnel, 502, "failed to start tunnel", {{"err", started.error().message()}}));
    co_return ok(http::created, "TunnelResource", tunnelResource(*c.req.routes, **started));
}

Task<Outcome> listTunnels(std::shared_ptr<const webDeps> d, Call c) {
    auto st = d->session->State();
    json::array list;
    // Without a state the reply is still a success, with an empty array for "tunnels".
    if (st)
        for (const auto& [name, t] : st->Tunnels)
            list.push_back(tunnelResource(*c.req.routes, *t));
    json::object o;
    o["tunnels"] = std::move(list);
    o["uri"] = c.req.routes->url("tunnels", {}).value_or("");
    co_return ok(http::ok, "TunnelListResource", std::move(o));
}

Task<Outcome> showTunnel(std::shared_ptr<const webDeps> d, Call c) {
    auto name = std::string(c.req.param("name"));
    auto t = d->session->Get(name);
    if (!t) co_return Abort(tunnelNotFound(name));
    co_return ok(http::ok, "TunnelResource", tunnelResource(*c.req.routes, **t));
}

Task<Outcome> stopTunnel(std::shared_ptr<const webDeps> d, Call c) {
    auto name = std::string(c.req.param("name"));
    auto t = d->session->Get(name);
    if (!t) co_return Abort(tunnelNotFound(name));
    auto stopped = co_await (*t)->Stop();
    // A failed stop goes only to the log; the client gets 204 either way, and 404 is kept for a
    // name the session does not have.
    if (!stopped) c.req.log.Warn("failed to stop tunnel", "name", name, "err", stopped.error());
    co_return Reply{http::no_content, std::nullopt};
}

Task<Outcome> listRequests(std::shared_ptr<const webDeps> d, Call c) {
    c.req.log.Info("get all requests");
    storage::InspectFilter f;
    f.TunnelName = std::string(paramText(c.param, "tunnel_name"));
    f.RemoteAddr = std::string(paramText(c.param, "remote_addr"));
    auto limit = paramInt(c.param, "limit");
    // A limit that is absent, zero or negative becomes 100. The cap of 1 << 30 below keeps the
    // narrowing to int in range: 5000000000 becomes 1073741824.
    if (limit <= 0) limit = 100;
    auto entries =
        storage::fetchInspectEntries(*d->store, f, static_cast<int>(std::min<std::int64_t>(limit, 1 << 30)));
    if (!entries)
        co_return Abort(
            apiError(errRequestsDB, 500, "requests database error", {{"err", entries.error().message()}}));
    json::array list;
    list.reserve(entries->size());
    for (const auto& e : *entries)
        list.push_back(requestResource(*c.req.routes, *e));
    json::object o;
    o["uri"] = c.req.routes->url("httpRequests", {}).value_or("");
    o["requests"] = std::move(list);
    co_return ok(http::ok, "RequestListResource", std::move(o));
}

Task<Outcome> showRequest(std::shared_ptr<const webDeps> d, Call c) {
    auto id = std::string(c.req.param("id"));
    c.req.log.Info("get request", "id", id);
    auto e = storage::getInspectEntry(*d->store, id);
    if (!e) {
        // Only a missing entry is the client's 404; other store errors are reported as 500.
        if (e.error().is(storage::EntryNotFound))
            co_return Abort(apiError(errEntryNotFound, 404, "request entry not found", {{"id", id}}));
        co_return Abort(
            apiError(errRequestsDB, 500, "requests database error", {{"err", e.error().message()}}));
    }
    co_return ok(http::ok, "RequestResource", requestResource(*c.req.routes, **e));
}

// Sends a captured request through a tunnel again: the one named in the parameters, or else the
// one that first recorded it. The reply is an empty 204, so the replayed response itself is not
// returned here.
Task<Outcome> replayRequest(std::shared_ptr<const webDeps> d, Call c) {
    auto id = std::string(paramText(c.param, "id"));
    auto e = storage::getInspectEntry(*d->store, id);
    if (!e) co_return Abort(apiError(errEntryNotFound, 404, "request entry not found", {{"id", id}}));
    // This refers into e, which lives in the coroutine frame and so stays valid while the replay
    // is awaited.
    const auto& entry = **e;
    std::string name(paramText(c.param, "tunnel_name"));
    if (name.empty()) name = entry.TunnelName;
    auto t = d->session->Get(name);
    if (!t) co_return Abort(tunnelNotFound(name));
    // Captured may hold less than the full request. With 1000 bytes kept of a Size of 4000 the
    // entry is refused, since replaying it would send a truncated request.
    if (!entry.Request || static_cast<std::int64_t>(entry.Request->Captured.size()) != entry.Request->Size)
        co_return Abort(apiError(errPartialCapture, 400, "cannot replay entry with partial request capture",
                                 {{"id", id}}));
    c.req.log.Info("replaying request", "id", id, "tunnelName", name);
    // A local service that never answers must not hold the request for ever.
    auto played = co_await withTimeout((*t)->Play(entry.Request->Captured), d->replayLimit);
    // A timeout or a failed replay is logged and still answered with 204.
    if (!played) c.req.log.Warn("replay ended without a response", "id", id, "err", played.error());
    co_return Reply{http::no_content, std::nullopt};
}

Task<Outcome> clearRequests(std::shared_ptr<const webDeps> d, Call c) {
    auto r = d->store->Clear();
    if (!r)
        co_return Abort(
            apiError(errRequestsDB, 500, "requests database error", {{"err", r.error().message()}}));
    c.req.log.Info("deleted all requests");
    co_return Reply{http::no_content, std::nullopt};
}

using Fn = Task<Outcome> (*)(std::shared_ptr<const webDeps>, Call);

// The lambda keeps one reference to the dependencies and passes another by value into the
// coroutine, whose frame then holds it across each co_await. Taking it by reference in the
// handlers would tie them to the lambda's lifetime.
api::EndpointFn withDeps(Fn fn, std::shared_ptr<const webDeps> d) {
    return [fn, d](Call c) { return fn(d, std::move(c)); };
}

} // namespace

void setupAPI(api::Router& router, const webDeps& deps) {
    // The handlers run after this function returns, so they share this copy and do not refer to
    // the caller's deps.
    auto d = std::make_shared<const webDeps>(deps);
    api::Framework fw(router.group("/api"));
    fw.removeDecoder(api::formMediaType);
    fw.debug = true;

    // No fields are listed because parseTunnelConfig examines the definition itself.
    api::ParamSpec definition{{}, true};
    api::ParamSpec getRequests{{{"limit", api::FieldKind::Integer},
                                {"tunnel_name", api::FieldKind::Text},
                                {"remote_addr", api::FieldKind::Text}},
                               false};
    api::ParamSpec playRequest{{{"id", api::FieldKind::Text}, {"tunnel_name", api::FieldKind::Text}}, false};

    fw.Get("", fw.endpoint(root));
    fw.Post("/tunnels", fw.endpoint(withDeps(startTunnel, d)).Param(definition));
    // The route names here and below are the keys handlers pass to url(). Those lookups fall back
    // to an empty string, so a renamed route would give blank links instead of an error.
    fw.Get("/tunnels", fw.endpoint(withDeps(listTunnels, d))).name("tunnels");
    fw.Get("/tunnels/:name", fw.endpoint(withDeps(showTunnel, d))).name("tunnel");
    fw.Delete("/tunnels/:name", fw.endpoint(withDeps(stopTunnel, d)));
    fw.Get("/requests/http", fw.endpoint(withDeps(listRequests, d)).Param(getRequests)).name("httpRequests");
    fw.Get("/requests/http/:id", fw.endpoint(withDeps(showRequest, d))).name("httpRequest");
    fw.Post("/requests/http", fw.endpoint(withDeps(replayRequest, d)).Param(playRequest));
    fw.Delete("/requests/http", fw.endpoint(withDeps(clearRequests, d)));
}

} // namespace tavro::web
