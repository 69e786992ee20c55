/*
 * Implements the request's accessors, which return views into the request and so must not outlive
 * it, and the helpers that build panics and complete text responses.
 */
#include "api/http.h"

#include <cstdlib>
#include <execinfo.h>

namespace tavro::api {

std::string_view Request::path() const {
    std::string_view t = msg.target();
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t = msg.target();
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::string_view Request::param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

Panic makePanic(std::string value) {
    Panic p{std::move(value), {}};
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** names = ::backtrace_symbols(frames, n);
    // The first frame is this function.
    for (int i = 1; names && i < n; ++i)
        p.stack.emplace_back(names[i]);
    // The names are one allocation, so only the array is freed. It may be null on failure, which
    // leaves the stack empty.
    std::free(names);
    return p;
}

Response textResponse(http::status status, std::string body, std::string_view contentType) {
    Response r;
    r.msg.result(status);
    r.msg.set(http::field::content_type, contentType);
    r.msg.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    r.msg.prepare_payload();
    return r;
}

} // namespace tavro::api
