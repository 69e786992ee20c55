/*
 * Builds one immutable state object at setup and hands it to the handlers that need it, which
 * render HTML pages around embedded JSON, send captured bytes as downloads and pass socket
 * upgrades to the publisher; bundled assets are served without it. Setup loads and parses the page
 * template before it registers a route, so a failure leaves the router unchanged. A page request
 * reads session and update state afresh, while template and settings stay as they were at setup.
 * Handlers are coroutines that take their arguments by value, so request and state live until they
 * finish.
 */
#include "tavro/web/inspector.h"

#include "api/framework.h"
#include "lib/base/base64.h"
#include "lib/base/version.h"
#include "log/logger.h"
#include "tavro/assets/assets.h"
#include "tavro/serialize/page_template.h"
#include "tavro/serialize/serialize.h"
#include "tavro/serialize/text.h"
#include "tavro/storage/inspect_entry.h"

#include <cstdlib>
#include <openssl/rand.h>
#include <vector>

namespace tavro::web {

namespace http = api::http;

namespace {

// Read-only once built. It holds its own copy of webDeps, whose shared pointers keep those parts
// alive for as long as a route holds this state.
struct inspectorState {
    webDeps deps;
    std::shared_ptr<publisher> pub;
    serialize::PageTemplate page;
    inspectorSettings settings;
};
using StatePtr = std::shared_ptr<const inspectorState>;

std::string_view contentTypeOf(std::string_view name) {
    // The last dot decides, so "app.min.js" counts as "js". The match is case-sensitive, and an
    // extension not listed falls through to a plain byte stream. Because serveStatic also sends
    // nosniff, browsers refuse a script or stylesheet whose type is not listed here.
    auto dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (ext == "js") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "woff") return "font/woff";
    if (ext == "ttf") return "font/ttf";
    if (ext == "eot") return "application/vnd.ms-fontobject";
    return "application/octet-stream";
}

bool acceptsGzip(std::string_view acceptEncoding) {
    // "gzip" listed, and not refused with q=0.
    for (std::size_t at = acceptEncoding.find("gzip"); at != std::string_view::npos;
         at = acceptEncoding.find("gzip", at + 4)) {
        std::string_view rest = acceptEncoding.substr(at + 4);
        // Only the parameters up to the next comma belong to gzip: "gzip, br;q=0" leaves an empty
        // rest and is accepted, while "gzip;q=0, br" leaves ";q=0" and is refused.
        rest = rest.substr(0, rest.find(','));
        if (rest.find("q=0") != std::string_view::npos && rest.find("q=0.") == std::string_view::npos)
            return false;
        return true;
    }
    return false;
}

} // namespace

// "assets" joined with the path minus its first character, "." and ".."
// resolved, backslashes read as "/".
std::string staticAssetName(std::string_view urlPath) {
    // substr(1) on an empty view would throw, hence the check.
    std::string p(urlPath.substr(urlPath.empty() ? 0 : 1));
    std::replace(p.begin(), p.end(), '\\', '/');
    std::vector<std::string> parts{"assets"};
    std::size_t start = 0;
    while (start <= p.size()) {
        auto slash = p.find('/', start);
        std::string seg = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg == "..") {
            // "/static/x/../a.css" pushes "static" and "x", drops "x" here and ends as
            // "assets/static/a.css". The check is needed because pop_back on an empty vector is
            // undefined.
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); i++) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

namespace {

api::Response plain404() {
    return api::textResponse(http::status::not_found, "404 page not found\n");
}

Task<api::Response> serveStatic(api::Request req) {
    std::string name = staticAssetName(req.path());
    auto stored = AssetCompressed(name);
    if (!stored) {
        log::Root().Warn("error serving static file", "err", stored.error().message());
        co_return plain404();
    }
    api::Response res;
    auto& m = res.msg;
    m.set(http::field::content_type, contentTypeOf(name));
    m.set("X-Content-Type-Options", "nosniff");
    m.set(http::field::etag, stored->etag);
    // One URL has a gzip and a plain body, so caches must keep them apart by Accept-Encoding.
    m.set(http::field::vary, "Accept-Encoding");
    // Bundles named by their content never change: cache them for good.
    bool hashed = name.rfind("assets/static/js/vendor/", 0) == 0;
    m.set(http::field::cache_control, hashed ? "public, max-age=31536000, immutable" : "no-cache");
    // The caching headers are set before this point so that the 304 carries them too. A match
    // returns before a body is chosen, so nothing is copied or unpacked for it.
    if (req.msg[http::field::if_none_match] == stored->etag) {
        m.result(http::status::not_modified);
        co_return res;
    }
    m.result(http::status::ok);
    if (acceptsGzip(req.msg[http::field::accept_encoding])) {
        m.set(http::field::content_encoding, "gzip");
        m.body().assign(stored->gzip);
    } else {
        // The plain bytes are fetched only for a client that does not take gzip; otherwise the
        // stored compressed copy goes out as it is.
        auto plain = Asset(name);
        if (!plain) {
            res.panic = api::makePanic(plain.error().message());
            co_return res;
        }
        m.body() = std::move(*plain);
    }
    // Derives the length header from the body, so it must follow the last change to the body.
    m.prepare_payload();
    co_return res;
}

// Returns 16 random bytes as base64. renderPage asks for a new value for each page, so one page's
// nonce is of no use on the next.
std::string nonce() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) std::abort(); // no secure random source: nothing may run
    return encodeBase64({reinterpret_cast<const char*>(b), sizeof b});
}

std::string commonData(const inspectorState& s) {
    // The session and the updater may be absent or have no state yet; default-constructed values
    // then stand in, so the page gets the same JSON shape either way.
    tunnelSessionState none;
    update::updateState noUpdate;
    auto session = s.deps.session ? s.deps.session->State() : nullptr;
    auto up = s.deps.updater ? s.deps.updater->State() : nullptr;
    return serialize::commonJSON(session ? *session : none, up ? *up : noUpdate);
}

api::Response renderPage(const inspectorState& s, std::string title, std::string script,
                         std::string pageJSON) {
    serialize::pageContext c;
    c.Title = std::move(title);
    c.Script = std::move(script);
    c.PageJSON = std::move(pageJSON);
    c.CommonJSON = commonData(s);
    c.Nonce = nonce();
    c.DocsURL = s.settings.docsURL;
    if (!s.settings.chatSiteID.empty()) {
        std::string id;
        // The identifier ends up in a script URL, so characters that could add parameters or end
        // the value are dropped: "ab&c=1" becomes "abc1".
        for (unsigned char ch : s.settings.chatSiteID)
            if (std::isalnum(ch) || ch == '-' || ch == '_') id += static_cast<char>(ch);
        c.ChatScript = std::string(chatLoaderURL) + id;
        std::string_view base = chatLoaderURL;
        auto hostEnd = base.find('/', base.find("://") + 3);
        c.ChatOrigin = " " + std::string(base.substr(0, hostEnd));
    }
    api::Response res = api::textResponse(http::status::ok, s.page.Execute(c), "text/html; charset=utf-8");
    res.msg.set("X-Content-Type-Options", "nosniff");
    res.msg.set("X-Frame-Options", "DENY");
    res.msg.set("Referrer-Policy", "no-referrer");
    // The page embeds captured traffic and a one-time nonce, so no cache may keep it.
    res.msg.set(http::field::cache_control, "no-store");
    return res;
}

Task<api::Response> inspectPage(StatePtr s, api::Request) {
    // Without a store the page still renders, with an empty list in the form its script reads.
    if (!s->deps.store)
        co_return renderPage(*s, "Inspect", "/static/js/compiled/inspect.js", "{\"RoundTrips\":[]}");
    auto data = serialize::inspectPageJSON(*s->deps.store);
    if (!data) {
        api::Response res;
        res.panic = api::makePanic(data.error().message());
        co_return res;
    }
    co_return renderPage(*s, "Inspect", "/static/js/compiled/inspect.js", std::move(*data));
}

// Needs deps.config to be set, unlike the session, updater and store, which may be null.
Task<api::Response> statusPage(StatePtr s, api::Request) {
    co_return renderPage(*s, "Status", "/static/js/compiled/status.js",
                         serialize::statusPageJSON(*s->deps.config, std::string(versionText)));
}

Task<api::Response> rawDownload(StatePtr s, bool response, api::Request req) {
    if (req.msg.method() != http::verb::get)
        co_return api::textResponse(http::status::method_not_allowed,
                                    "Invalid method: " + std::string(req.msg.method_string()));
    std::string_view path = req.path();
    std::vector<std::string_view> parts;
    // Splits off at most four pieces and keeps the remainder as the fifth:
    // "/inspect/http/abc/request" gives "", "inspect", "http", "abc" and "request", so the entry's
    // id is parts[3]. The views point into req, which this coroutine owns.
    while (parts.size() < 4) {
        auto slash = path.find('/');
        if (slash == std::string_view::npos) break;
        parts.push_back(path.substr(0, slash));
        path.remove_prefix(slash + 1);
    }
    parts.push_back(path);
    if (parts.size() < 5) {
        api::Response res;
        res.panic = api::makePanic("invalid URL: " + std::string(req.path()));
        co_return res;
    }
    if (!s->deps.store) co_return plain404();
    auto e = storage::getInspectEntry(*s->deps.store, std::string(parts[3]));
    if (!e) {
        // An unknown id is an ordinary 404; other storage errors are answered as 500 with their
        // text.
        if (e.error().is(storage::EntryNotFound)) co_return plain404();
        co_return api::textResponse(http::status::internal_server_error, e.error().message());
    }
    std::string bytes;
    // An entry that lacks the wanted half, such as a request still without a response, yields an
    // empty download with status 200.
    if (!response && (*e)->Request) bytes = (*e)->Request->Captured;
    if (response && (*e)->Response) bytes = (*e)->Response->Captured;
    api::Response res = api::textResponse(http::status::ok, std::move(bytes), "application/octet-stream");
    // Captured bytes are downloaded, never shown as a page of the agent.
    res.msg.set("X-Content-Type-Options", "nosniff");
    res.msg.set(http::field::content_disposition, "attachment");
    co_return res;
}

Task<api::Response> redirect(api::Request) {
    api::Response res;
    res.msg.result(http::status::found);
    res.msg.set(http::field::location, "/inspect/http");
    res.msg.prepare_payload();
    co_return res;
}

// The publisher either answers 400 or returns a response whose takeover callback runs the socket,
// so the connection's later life is not handled here.
Task<api::Response> websocket(StatePtr s, api::Request req) {
    co_return s->pub->upgrade(req);
}

} // namespace

inspectorSettings defaultInspectorSettings() {
    inspectorSettings s;
    s.docsURL = std::string(defaultDocsURL);
    // An empty TAVRO_DOCS_URL keeps the built-in link, while an empty TAVRO_CHAT_SITE_ID is taken
    // as it is and leaves the chat widget off.
    if (const char* v = std::getenv("TAVRO_DOCS_URL"); v && *v) s.docsURL = v;
    if (const char* v = std::getenv("TAVRO_CHAT_SITE_ID"); v) s.chatSiteID = v;
    return s;
}

Result<void> setupInspector(api::Router& router, const webDeps& deps, std::shared_ptr<publisher> pub,
                            inspectorSettings settings) {
    auto text = Asset("assets/page.html");
    if (!text) return fail(text.error());
    auto page = serialize::PageTemplate::Parse("page.html", *text);
    if (!page) return fail(page.error());
    // The parsed template is moved out of its result, so this must come after the error check
    // above.
    auto s = std::make_shared<const inspectorState>(
        inspectorState{deps, std::move(pub), std::move(*page), std::move(settings)});

    auto g = router.group("", {api::loggingMiddleware(), api::recoveryMiddleware(false)});
    g.Get("/", [](api::Request r) { return redirect(std::move(r)); });
    g.Get("/static/.+", [](api::Request r) { return serveStatic(std::move(r)); });
    // The captured pointer is copied into the handler's coroutine, so a request in progress does
    // not depend on this lambda staying alive.
    g.Get("/_ws", [s](api::Request r) { return websocket(s, std::move(r)); });
    g.Get("/inspect/http/.+/request", [s](api::Request r) { return rawDownload(s, false, std::move(r)); });
    g.Get("/inspect/http/.+/response", [s](api::Request r) { return rawDownload(s, true, std::move(r)); });
    g.Get("/inspect/http", [s](api::Request r) { return inspectPage(s, std::move(r)); });
    g.Get("/status", [s](api::Request r) { return statusPage(s, std::move(r)); });
    return {};
}

} // namespace tavro::web
