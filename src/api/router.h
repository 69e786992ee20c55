// The request router: routes by method and path pattern, route groups with a
// shared prefix and middleware, named routes for URL generation, and one
// handler for every request that matches no route.
//
// A pattern is a path of segments. A segment ":name" matches one non-empty
// path segment and names it; a segment with regular-expression characters
// (".+", "[0-9]+") matches one or more whole segments; any other segment
// matches itself. A route for GET also serves HEAD, whose method stays HEAD.
#pragma once

#include "api/http.h"

#include <deque>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::api {

class Route {
public:
    // Gives the route a name for Router::url.
    Route& name(std::string n);

private:
    friend class Router;
    struct Segment {
        enum Kind { Literal, Param, Pattern } kind;
        std::string text; // the literal, or the parameter's name
        std::regex re;
    };
    std::string method_; // "" for any method
    std::string pattern_;
    std::vector<Segment> segments_;
    Handler handler_;
    std::string name_;
};

class Group;

class Router : public std::enable_shared_from_this<Router> {
    struct Private {};

public:
    explicit Router(Private) {}
    static std::shared_ptr<Router> make() { return std::make_shared<Router>(Private{}); }

    // method "" serves every method. Middleware wraps the handler, the first
    // one outermost.
    Route& add(std::string method, std::string pattern, Handler h, const std::vector<Middleware>& mw = {});
    Group group(std::string prefix, std::vector<Middleware> mw = {});
    void notFound(Handler h) { notFound_ = std::move(h); }

    // The router as one handler. Keeps the router alive.
    Handler handler();

    // The methods of the routes whose pattern matches the path, in the order
    // they were added, each once.
    std::vector<std::string> methodsFor(std::string_view path) const;
    // The path of the named route with its parameters replaced in order by
    // the values, query-escaped.
    Result<std::string> url(std::string_view name, std::initializer_list<std::string_view> values) const;

private:
    static Task<Response> serve(std::shared_ptr<const Router> self, Request req);
    const Route* match(std::string_view method, std::string_view path, Request* req) const;

    std::deque<Route> routes_;
    Handler notFound_;
};

class Group {
public:
    Group(Router* r, std::string prefix, std::vector<Middleware> mw)
        : router_(r), prefix_(std::move(prefix)), mw_(std::move(mw)) {}

    Route& add(std::string method, std::string_view path, Handler h) {
        return router_->add(std::move(method), prefix_ + std::string(path), std::move(h), mw_);
    }
    Route& Get(std::string_view p, Handler h) { return add("GET", p, std::move(h)); }
    Route& Post(std::string_view p, Handler h) { return add("POST", p, std::move(h)); }
    Route& Put(std::string_view p, Handler h) { return add("PUT", p, std::move(h)); }
    Route& Patch(std::string_view p, Handler h) { return add("PATCH", p, std::move(h)); }
    Route& Delete(std::string_view p, Handler h) { return add("DELETE", p, std::move(h)); }
    Route& Options(std::string_view p, Handler h) { return add("OPTIONS", p, std::move(h)); }
    Route& Head(std::string_view p, Handler h) { return add("HEAD", p, std::move(h)); }
    Route& Any(std::string_view p, Handler h) { return add("", p, std::move(h)); }

    Router& router() const { return *router_; }

private:
    Router* router_;
    std::string prefix_;
    std::vector<Middleware> mw_;
};

} // namespace tavro::api
