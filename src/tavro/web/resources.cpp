/*
 * Turns tunnels and captured round trips into the JSON objects the local API answers with. Each
 * resource looks up its own link by route name in the router and leaves it empty when that fails.
 * Parts that are absent, such as a response that has not arrived, keep their keys with empty or
 * null values, so that clients see one fixed shape. Keys are inserted in the order in which they
 * are to appear.
 */
#include "tavro/web/resources.h"

#include "lib/base/base64.h"

#include <boost/json/value_from.hpp>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <vector>

namespace tavro::web {

namespace json = boost::json;

std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Seconds east of UTC, daylight saving included. For -9000 the sign becomes '-', then 9000 /
    // 3600 gives 02 and 150 % 60 gives 30: "-02:30".
    long off = tm.tm_gmtoff;
    if (off == 0) return std::string(buf) + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, because division and remainder of a negative number would put a
    // minus into both fields.
    if (off < 0) off = -off;
    return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off / 60) % 60);
}

namespace {

// Gathers repeated headers under one canonical name: two Set-Cookie lines become one key with an
// array of two values, in the order received. The map sorts the names.
template <class Head> json::value headersOf(const Head& h) {
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto& f : h)
        byName[canonicalHeaderKey(f.name_string())].emplace_back(f.value());
    json::object o;
    for (auto& [k, vs] : byName) {
        json::array a;
        for (auto& v : vs)
            a.emplace_back(v);
        o[k] = std::move(a);
    }
    return o;
}

std::string protoText(unsigned version) {
    // The version is held as major times ten plus minor, so 11 becomes "HTTP/1.1".
    return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

} // namespace

json::value tunnelResource(const api::Router& routes, const tunnel& t) {
    auto st = t.State();
    std::string name = st.Config ? st.Config->name() : "";
    auto uri = routes.url("tunnel", {name});
    json::object o;
    o["name"] = name;
    o["uri"] = uri ? *uri : "";
    o["public_url"] = st.URL;
    o["proto"] = st.Proto;
    json::object cfg;
    cfg["addr"] = st.Config ? st.Config->addr() : "";
    cfg["inspect"] = st.Config ? st.Config->inspect() : false;
    o["config"] = std::move(cfg);
    o["metrics"] = json::value_from(st.Metrics);
    return o;
}

json::value requestResource(const api::Router& routes, const storage::InspectEntry& e) {
    auto uri = routes.url("httpRequest", {e.ID});
    json::object o;
    o["uri"] = uri ? *uri : "";
    o["id"] = e.ID;
    o["tunnel_name"] = e.TunnelName;
    o["remote_addr"] = e.RemoteAddr;
    o["start"] = e.Request ? rfc3339(e.Request->BodyDone) : "";
    o["duration"] = std::chrono::duration_cast<std::chrono::nanoseconds>(e.Duration()).count();

    json::object req;
    if (e.Request && e.Request->Request) {
        const auto& h = *e.Request->Request;
        req["method"] = std::string(h.method_string());
        req["proto"] = protoText(h.version());
        req["headers"] = headersOf(h);
        req["uri"] = std::string(h.target());
        // The captured bytes need not be valid UTF-8, which a JSON string must be, hence base64.
        req["raw"] = encodeBase64(e.Request->Captured);
    } else {
        req["method"] = "";
        req["proto"] = "";
        req["headers"] = nullptr;
        req["uri"] = "";
        req["raw"] = nullptr;
    }
    o["request"] = std::move(req);

    json::object resp;
    if (e.Response && e.Response->Response) {
        const auto& h = *e.Response->Response;
        // A status line may come without a reason; then the text is "404" alone and not "404 "
        // with a trailing space.
        resp["status"] = h.reason().empty() ? std::to_string(h.result_int())
                                            : fmt::format("{} {}", h.result_int(), h.reason());
        resp["status_code"] = h.result_int();
        resp["proto"] = protoText(h.version());
        resp["headers"] = headersOf(h);
        resp["raw"] = encodeBase64(e.Response->Captured);
    } else {
        resp["status"] = "";
        resp["status_code"] = 0;
        resp["proto"] = "";
        resp["headers"] = nullptr;
        resp["raw"] = nullptr;
    }
    o["response"] = std::move(resp);
    return o;
}

} // namespace tavro::web
