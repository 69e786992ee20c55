/*
 * Runs API endpoints as router handlers. A request passes through logging, then crash recovery,
 * then runEndpoint, which picks an encoder from the Accept header, decodes the parameter, awaits
 * the endpoint's function and encodes its reply. API errors found on the way become answers in
 * errorResponse, while a Panic travels back inside the Response until recovery logs and answers
 * it. Each handler reads one shared, constant Settings made when it was built, so later changes to
 * an Endpoint or Framework do not reach it.
 */
#include "api/framework.h"

#include "log/util.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace tavro::api {

namespace json = boost::json;

namespace {

std::string valueText(const json::value& v) {
    if (v.is_string()) return std::string(v.get_string());
    // encodeJSON ends its text with a line feed, which is cut off here. Strings skip this path and
    // so stay without quotes.
    auto s = encodeJSON(v);
    s.pop_back();
    return s;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out.push_back('\n');
        out += l;
    }
    return out;
}

// The handler and request are taken by value, so they live in the coroutine's own frame while it
// is suspended.
Task<Response> logged(Handler next, Request req) {
    auto lg = log::New("pg", std::string(req.path()), "id", log::RandId(8));
    req.log = lg;
    // A default time point means that no arrival was recorded; the duration then counts from here.
    auto arrived = req.arrived == Clock::time_point{} ? Clock::now() : req.arrived;
    lg.Info("start");
    auto res = co_await next(std::move(req));
    // A takeover means the server does not write msg, so its status would say nothing; 101 is
    // logged instead.
    unsigned status = res.takeover ? 101 : res.msg.result_int();
    lg.Info("end", "status", status, "dur",
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrived));
    co_return res;
}

// The log gets the value and stack in every case; the client gets them only as plain text, and the
// JSON form carries a fixed message with empty details.
Response crashAnswer(const Panic& p, bool debug, CrashAnswer answer, const log::Logger& lg) {
    lg.Crit("handler crashed", "panic", p.value, "stack", joinLines(p.stack));
    for (const auto& frame : p.stack)
        lg.Debug(frame, "panic", p.value);
    if (answer == CrashAnswer::PlainText || debug) {
        return textResponse(http::status::internal_server_error,
                            "panic: " + p.value + "\n\n" + joinLines(p.stack));
    }
    APIError e;
    e.StatusCode = 500;
    e.Message = "Internal Server Error";
    auto r = textResponse(http::status::internal_server_error, encodeJSON(toJSON(e)), "application/json");
    return r;
}

Task<Response> recovered(Handler next, bool debug, CrashAnswer answer, Request req) {
    // Copied first, because the request is moved into the handler and the logger is still needed
    // for a crash.
    auto lg = req.log;
    std::optional<Panic> panic;
    Response res;
    try {
        res = co_await next(std::move(req));
        // A crash arrives either as a panic inside the response or as an exception; both end in
        // the same variable. The response that carried a panic is then dropped whole, with any
        // fields it had.
        if (res.panic) panic = std::move(res.panic);
    } catch (const std::exception& e) {
        panic = makePanic(e.what());
    } catch (...) {
        panic = makePanic("unknown exception");
    }
    if (!panic) co_return res;
    co_return crashAnswer(*panic, debug, answer, lg);
}

} // namespace

Handler logging(Handler next) {
    return [next](Request r) { return logged(next, std::move(r)); };
}
Middleware loggingMiddleware() {
    return [](Handler next) { return logging(std::move(next)); };
}
Handler recovery(Handler next, bool debug, CrashAnswer answer) {
    return [next, debug, answer](Request r) { return recovered(next, debug, answer, std::move(r)); };
}
Middleware recoveryMiddleware(bool debug, CrashAnswer answer) {
    return [debug, answer](Handler next) { return recovery(std::move(next), debug, answer); };
}

Response errorResponse(const APIError& in, const Encoder& enc, const log::Logger& lg, bool debug) {
    // A copy, since the message is filled in and the details may be cleared below.
    APIError e = in;
    if (e.Message.empty()) e.Message = reasonPhrase(e.StatusCode);
    log::Ctx ctx;
    for (const auto& kv : e.Details)
        ctx.Set(kv.key(), valueText(kv.value()));
    // Exactly 500 logs as an error; any other status, 503 included, logs as a warning.
    if (e.StatusCode == 500) {
        lg.Error(e.Message, ctx);
    } else {
        lg.Warn(e.Message, ctx);
    }
    // Must follow the logging above: the log keeps the details that the client is not shown.
    if (e.StatusCode == 500 && e.fromPlainError && !debug) e.Details.clear();
    auto encoded =
        enc.encode(Body{"APIError", enc.mediaType == "application/json" ? toJSON(e) : toXMLRecord(e)});
    // If the encoder fails, the JSON form is sent instead. Moving the text out leaves the expected
    // still holding a value, so the content type below can test it again.
    std::string text = encoded ? std::move(*encoded) : encodeJSON(toJSON(e));
    Response r;
    r.msg.result(static_cast<unsigned>(e.StatusCode));
    r.msg.set(http::field::content_type, encoded ? enc.mediaType : std::string("application/json"));
    for (const auto& [k, v] : e.Headers)
        r.msg.set(k, v);
    r.msg.body() = std::move(text);
    return r;
}

struct Endpoint::Settings {
    EndpointFn fn;
    std::optional<ParamSpec> param;
    std::map<std::string, Decoder> decoders;
    std::vector<Encoder> encoders;
    bool debug = false;
};

namespace {

using SettingsPtr = std::shared_ptr<const Endpoint::Settings>;

APIError paramError(const Error& e) {
    APIError a;
    a.StatusCode = 400;
    a.Message = "failed to deserialize request parameter";
    a.Details["err"] = e.message();
    return a;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// The request's parameter as the endpoint's spec wants it, or the error to
// answer with.
std::expected<json::value, APIError> decodeParam(const Endpoint::Settings& st, const Request& req) {
    // The spec must be set; runEndpoint calls this only after checking that.
    const ParamSpec& spec = *st.param;
    json::value raw;
    // Passed on to bindFields. It stays true for query strings and for every body type except
    // application/json.
    bool lenient = true;
    if (req.msg.method() == http::verb::get) {
        auto q = decodeForm(req.query());
        if (!q) return std::unexpected(paramError(q.error()));
        raw = std::move(*q);
    } else {
        std::string_view ctype = req.msg[http::field::content_type];
        auto m = req.msg.method();
        if (m == http::verb::post || m == http::verb::patch || m == http::verb::put) {
            std::string lc = lower(ctype);
            auto at = lc.find("charset=");
            if (at != std::string::npos) {
                // The view points into lc, and 8 is the length of "charset=". From
                // "application/json; charset=UTF-8" the result is "utf-8", already in lower case.
                std::string_view rest = std::string_view(lc).substr(at + 8);
                auto charset = std::string(trimmed(rest.substr(0, rest.find(';'))));
                if (charset != "utf8" && charset != "utf-8") {
                    APIError a;
                    a.StatusCode = 415;
                    a.Message = "unsupported request content encoding charset";
                    a.Details["charset"] = charset;
                    a.Details["available"] = json::array{"UTF-8"};
                    return std::unexpected(std::move(a));
                }
            }
        }
        // Parameters after the first semicolon are dropped, so "application/json; charset=utf-8"
        // looks up "application/json". A missing header looks up the empty string.
        std::string media(trimmed(ctype.substr(0, ctype.find(';'))));
        auto dec = st.decoders.find(media);
        if (dec == st.decoders.end()) {
            APIError a;
            a.StatusCode = 415;
            a.Message = "unsupported request Content-Type";
            a.Details["content-type"] = media;
            json::array avail;
            for (const auto& [k, v] : st.decoders)
                avail.push_back(json::value(k));
            a.Details["available"] = std::move(avail);
            return std::unexpected(std::move(a));
        }
        auto v = dec->second(req.msg.body());
        if (!v) return std::unexpected(paramError(v.error()));
        raw = std::move(*v);
        lenient = media != "application/json";
    }
    // With anyObject the object is passed through unbound and spec.fields is not consulted.
    if (spec.anyObject) {
        if (!raw.is_object()) return std::unexpected(paramError(Error("expected an object")));
        return raw;
    }
    auto bound = bindFields(raw, spec.fields, lenient);
    if (!bound) return std::unexpected(paramError(bound.error()));
    return std::move(*bound);
}

Task<Response> runEndpoint(SettingsPtr st, Request req) {
    auto lg = req.log;
    auto acceptIt = req.msg.find(http::field::accept);
    std::string accept = acceptIt == req.msg.end() ? "*/*" : std::string(acceptIt->value());
    int idx = negotiate(accept, st->encoders);
    if (idx < 0) {
        APIError e;
        e.StatusCode = 406;
        e.Message = "unsupported request Accept header";
        e.Details["accept-header"] = accept;
        json::array supported;
        for (const auto& enc : st->encoders)
            supported.push_back(json::value(enc.mediaType));
        e.Details["supported"] = std::move(supported);
        // No encoder was agreed on, so the 406 is written with a JSON encoder made here, whatever
        // encoders the endpoint has.
        Encoder js{"application/json",
                   [](const Body& b) -> Result<std::string> { return encodeJSON(b.value); }};
        co_return errorResponse(e, js, lg, st->debug);
    }
    const Encoder& enc = st->encoders[static_cast<std::size_t>(idx)];

    json::value param;
    if (st->param) {
        // Decoding reads the request by reference, so it has to finish before the request is moved
        // into the Call.
        auto p = decodeParam(*st, req);
        if (!p) co_return errorResponse(p.error(), enc, lg, st->debug);
        param = std::move(*p);
    }

    Call call{std::move(req), std::move(param)};
    auto pending = st->fn(std::move(call));
    auto out = co_await std::move(pending);
    if (!out) {
        // A panic is not answered here: it goes out in the response to the recovery layer around
        // this handler, which logs it and builds the 500.
        if (auto* p = std::get_if<Panic>(&out.error())) {
            Response r;
            r.panic = std::move(*p);
            co_return r;
        }
        co_return errorResponse(std::get<APIError>(out.error()), enc, lg, st->debug);
    }
    Response r;
    r.msg.result(out->status);
    r.msg.set(http::field::content_type, enc.mediaType);
    if (out->body) {
        auto text = enc.encode(*out->body);
        // On failure the partly filled response is dropped and a new error answer is built with
        // the same encoder; errorResponse falls back to JSON if that fails too.
        if (!text) {
            lg.Error("failed to encode response", "err", text.error());
            APIError e;
            e.StatusCode = 500;
            e.Message = "failed to encode response";
            e.Details["err"] = text.error().message();
            co_return errorResponse(e, enc, lg, st->debug);
        }
        r.msg.body() = std::move(*text);
    }
    co_return r;
}

Task<Outcome> notFoundFn(Call c) {
    // Tells a wrong method from an unknown path. If a path has GET and POST routes, DELETE on it
    // gets 405 with Allow "GET, POST"; a path that no route's pattern matches gets 404.
    auto methods = c.req.routes ? c.req.routes->methodsFor(c.req.path()) : std::vector<std::string>{};
    APIError e;
    if (methods.empty()) {
        e.StatusCode = 404;
        e.Details["path"] = std::string(c.req.path());
    } else {
        std::string allowed;
        for (const auto& m : methods) {
            if (!allowed.empty()) allowed += ", ";
            allowed += m;
        }
        e.StatusCode = 405;
        e.Details["method"] = std::string(c.req.msg.method_string());
        e.Details["allowed"] = allowed;
        e.Headers.emplace_back("Allow", allowed);
    }
    co_return Abort(std::move(e));
}

} // namespace

Handler Endpoint::handler() const {
    auto st = std::make_shared<const Settings>(Settings{fn_, param_, decoders_, encoders_, debug_});
    Handler core = [st](Request r) { return runEndpoint(st, std::move(r)); };
    // Logging is outermost, so recovery already finds the request's own logger, and the "end" line
    // shows the 500 of a recovered crash.
    return logging(recovery(std::move(core), debug_, CrashAnswer::JSONUnlessDebug));
}

Framework::Framework(Group g)
    : group_(std::move(g)), decoders_(defaultDecoders()), encoders_(defaultEncoders()) {
    // Runs after the members are set, since endpoint copies the decoders and encoders. The debug
    // flag is still false here, so setting it later does not affect this endpoint. A second
    // Framework on the same router replaces the handler.
    group_.router().notFound(endpoint(notFoundFn).handler());
}

Endpoint Framework::endpoint(EndpointFn fn) const {
    Endpoint e;
    e.fn_ = std::move(fn);
    e.decoders_ = decoders_;
    e.encoders_ = encoders_;
    e.debug_ = debug;
    return e;
}

void Framework::removeDecoder(std::string_view mediaType) {
    // Endpoints created earlier keep their own copy of the decoder; a type that is not present is
    // ignored.
    decoders_.erase(std::string(mediaType));
}

} // namespace tavro::api
