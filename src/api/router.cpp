/*
 * Matches requests against routes in the order they were added and runs the first that fits.
 * Adding a route compiles its pattern into segments and wraps its handler in the middleware;
 * serving splits the path the same way and walks both lists together. The same matching, without
 * the method check, lists a path's methods, and the segments also serve to build URLs from route
 * names.
 */
#include "api/router.h"

#include "api/codec.h"

#include <fmt/format.h>

namespace tavro::api {

namespace {

// The parts are views into the argument. "/" gives one empty part and "/a/" gives "a" and "", so a
// trailing slash makes a different path.
std::vector<std::string_view> splitPath(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    for (;;) {
        auto i = p.find('/');
        out.push_back(p.substr(0, i));
        if (i == std::string_view::npos) return out;
        p.remove_prefix(i + 1);
    }
}

bool isPattern(std::string_view seg) {
    // A dot counts, so a segment such as "index.html" is a regular expression too.
    return seg.find_first_of(".+*?()[]{}|^$\\") != std::string_view::npos;
}

using Params = std::map<std::string, std::string, std::less<>>;

// Tells whether the segments from si on use up exactly the parts from pi on. A failed try may
// leave entries in params, but a successful one sets every name again, and callers discard params
// on failure.
template <class Seg>
bool matchFrom(const std::vector<Seg>& segs, std::size_t si, const std::vector<std::string_view>& parts,
               std::size_t pi, Params& params) {
    if (si == segs.size()) return pi == parts.size();
    if (pi >= parts.size()) return false;
    const auto& seg = segs[si];
    switch (seg.kind) {
    case Seg::Literal:
        return parts[pi] == seg.text && matchFrom(segs, si + 1, parts, pi + 1, params);
    case Seg::Param: {
        if (parts[pi].empty()) return false;
        // A part that cannot be unescaped does not match, rather than being an error.
        auto v = queryUnescape(parts[pi]);
        if (!v) return false;
        params[seg.text] = std::move(*v);
        return matchFrom(segs, si + 1, parts, pi + 1, params);
    }
    case Seg::Pattern:
        // Longest first, so a pattern takes as many segments as it can and
        // still lets the rest of the route match.
        for (std::size_t k = parts.size() - pi; k >= 1; --k) {
            // For the route "/files/.+/raw" and the path "/files/a/b/raw", k = 3 takes "a/b/raw"
            // and leaves nothing for "raw"; k = 2 takes "a/b" and the route matches.
            std::string joined(parts[pi]);
            for (std::size_t j = pi + 1; j < pi + k; ++j) {
                joined.push_back('/');
                joined.append(parts[j]);
            }
            if (std::regex_match(joined, seg.re) && matchFrom(segs, si + 1, parts, pi + k, params))
                return true;
        }
        return false;
    }
    return false;
}

} // namespace

Route& Route::name(std::string n) {
    name_ = std::move(n);
    return *this;
}

Route& Router::add(std::string method, std::string pattern, Handler h, const std::vector<Middleware>& mw) {
    for (auto it = mw.rbegin(); it != mw.rend(); ++it)
        h = (*it)(std::move(h));
    Route r;
    r.method_ = std::move(method);
    r.pattern_ = pattern;
    for (auto seg : splitPath(pattern)) {
        Route::Segment s;
        // A lone ":" has no name and falls through to a literal.
        if (seg.size() > 1 && seg.front() == ':') {
            s.kind = Route::Segment::Param;
            s.text = std::string(seg.substr(1));
        } else if (isPattern(seg)) {
            s.kind = Route::Segment::Pattern;
            s.text = std::string(seg);
            // An invalid expression throws std::regex_error here, before the route is added.
            s.re = std::regex(s.text, std::regex::ECMAScript | std::regex::optimize);
        } else {
            s.kind = Route::Segment::Literal;
            s.text = std::string(seg);
        }
        r.segments_.push_back(std::move(s));
    }
    r.handler_ = std::move(h);
    routes_.push_back(std::move(r));
    // The deque keeps references to its elements valid when more are appended, so callers may hold
    // on to this one.
    return routes_.back();
}

Group Router::group(std::string prefix, std::vector<Middleware> mw) {
    return Group(this, std::move(prefix), std::move(mw));
}

const Route* Router::match(std::string_view method, std::string_view path, Request* req) const {
    auto parts = splitPath(path);
    for (const auto& r : routes_) {
        // A GET route added before a HEAD route for the same path also takes its HEAD requests.
        bool methodOK = r.method_.empty() || r.method_ == method || (r.method_ == "GET" && method == "HEAD");
        if (!methodOK) continue;
        Params params;
        if (!matchFrom(r.segments_, 0, parts, 0, params)) continue;
        if (req) req->params = std::move(params);
        return &r;
    }
    return nullptr;
}

std::vector<std::string> Router::methodsFor(std::string_view path) const {
    auto parts = splitPath(path);
    std::vector<std::string> out;
    for (const auto& r : routes_) {
        Params params;
        if (!matchFrom(r.segments_, 0, parts, 0, params)) continue;
        // A route for any method is listed as "*".
        std::string m = r.method_.empty() ? "*" : r.method_;
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
    return out;
}

Result<std::string> Router::url(std::string_view name, std::initializer_list<std::string_view> values) const {
    for (const auto& r : routes_) {
        if (r.name_ != name) continue;
        std::string out;
        auto v = values.begin();
        for (const auto& s : r.segments_) {
            out.push_back('/');
            switch (s.kind) {
            case Route::Segment::Literal:
                out += s.text;
                break;
            case Route::Segment::Param:
                if (v == values.end()) return fail(fmt::format("route {}: no value for :{}", name, s.text));
                // Values are used up from left to right; surplus ones are ignored.
                out += queryEscape(*v++);
                break;
            case Route::Segment::Pattern:
                return fail(fmt::format("route {}: a pattern segment has no URL", name));
            }
        }
        return out;
    }
    return fail(fmt::format("no route named {}", name));
}

// Holding self by value keeps the router, and with it the matched route, alive while the handler
// is suspended.
Task<Response> Router::serve(std::shared_ptr<const Router> self, Request req) {
    req.routes = self;
    // Matching fills req.params, so it has to come before the request is moved into the handler.
    const Route* r = self->match(std::string_view(req.msg.method_string()), req.path(), &req);
    if (!r) {
        if (!self->notFound_) co_return textResponse(http::status::not_found, "404 page not found\n");
        auto res = co_await self->notFound_(std::move(req));
        co_return res;
    }
    auto res = co_await r->handler_(std::move(req));
    co_return res;
}

Handler Router::handler() {
    // Works only on a router owned by a shared_ptr, as make returns it.
    std::shared_ptr<const Router> self = shared_from_this();
    return [self](Request req) { return serve(self, std::move(req)); };
}

} // namespace tavro::api
