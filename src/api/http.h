// The vocabulary of the local HTTP server: the request a handler receives, the
// response it returns, and handlers and middleware as plain functions.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/conn.h"
#include "lib/pxy/conn_stream.h"
#include "log/logger.h"

#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::api {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class Router;

struct Request {
    HttpRequest msg;
    Addr local, remote;
    Clock::time_point arrived{};
    // Named path parameters of the matched route, decoded.
    std::map<std::string, std::string, std::less<>> params;
    // The router that matched, for URL generation; null before routing.
    std::shared_ptr<const Router> routes;
    // The request's logger; the logging middleware gives it its context.
    log::Logger log;

    // The path of the target without the query, as sent.
    std::string_view path() const;
    std::string_view query() const;
    // A path parameter, or "" when the route has none of that name.
    std::string_view param(std::string_view name) const;
};

// A crash inside a handler, answered by the crash-recovery middleware: the
// value and the call stack where it was raised.
struct Panic {
    std::string value;
    std::vector<std::string> stack;
};
// A panic with the current call stack.
Panic makePanic(std::string value);

// Takes the connection over once the handler has decided (a WebSocket): the
// server writes nothing and serves nothing more on it, and closes it when the
// takeover returns.
using Takeover = std::function<Task<void>(pxy::ConnStream)>;

struct Response {
    HttpResponse msg;
    Takeover takeover;
    // Set by a handler that crashed; crash recovery turns it into the answer.
    std::optional<Panic> panic;
};

using Handler = std::function<Task<Response>(Request)>;
using Middleware = std::function<Handler(Handler)>;

// A response with a body and its content type, Content-Length set.
Response textResponse(http::status status, std::string body,
                      std::string_view contentType = "text/plain; charset=utf-8");

} // namespace tavro::api
