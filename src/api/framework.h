// The API framework: endpoints whose handlers receive a decoded parameter and
// answer with a record or an API error, behind a fixed chain of middleware:
// request logging, crash recovery, response format negotiation, error
// sending and parameter decoding.
#pragma once

#include "api/codec.h"
#include "api/error.h"
#include "api/router.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro::api {

// Logs Info "start" and "end" (with `status` and `dur`) on a child of the
// root logger with `pg` = path and `id` = a random id, which becomes the
// request's logger.
Handler logging(Handler next);
Middleware loggingMiddleware();
// Answers a crash (a handler's Panic, or an exception that escaped it) with
// 500 and logs it: with debug on (or for plain pages) the plain text
// "panic: VALUE" and the stack, with debug off the JSON API error.
enum class CrashAnswer { PlainText, JSONUnlessDebug };
Handler recovery(Handler next, bool debug, CrashAnswer answer = CrashAnswer::PlainText);
Middleware recoveryMiddleware(bool debug, CrashAnswer answer = CrashAnswer::PlainText);

// What an endpoint's handler answers.
struct Reply {
    http::status status = http::status::ok;
    std::optional<Body> body; // written with the negotiated encoder
};

// A failed endpoint: an API error, or a crash.
using Failure = std::variant<APIError, Panic>;
using Outcome = std::expected<Reply, Failure>;
inline std::unexpected<Failure> Abort(APIError e) {
    return std::unexpected<Failure>(std::move(e));
}
inline std::unexpected<Failure> Crash(std::string value) {
    return std::unexpected<Failure>(makePanic(std::move(value)));
}

struct Call {
    Request req;
    boost::json::value param; // null when the endpoint has no parameter
};
using EndpointFn = std::function<Task<Outcome>(Call)>;

// How an endpoint's parameter is decoded: into a record of typed fields, or
// into any JSON object (a tunnel definition).
struct ParamSpec {
    std::vector<Field> fields;
    bool anyObject = false;
};

class Endpoint {
public:
    Endpoint& Param(ParamSpec p) {
        param_ = std::move(p);
        return *this;
    }
    Endpoint& Decoders(std::map<std::string, Decoder> d) {
        decoders_ = std::move(d);
        return *this;
    }
    Endpoint& Encoders(std::vector<Encoder> e) {
        encoders_ = std::move(e);
        return *this;
    }
    Endpoint& Debug(bool d) {
        debug_ = d;
        return *this;
    }
    // The endpoint with its middleware as one router handler.
    Handler handler() const;

    // What a request to the endpoint runs with, fixed when the handler is made.
    struct Settings;

private:
    friend class Framework;
    EndpointFn fn_;
    std::optional<ParamSpec> param_;
    std::map<std::string, Decoder> decoders_;
    std::vector<Encoder> encoders_;
    bool debug_ = false;
};

class Framework {
public:
    // Registers the not-found endpoint as the router-wide not-found handler.
    explicit Framework(Group g);

    // Endpoints copy the encoders, decoders and debug flag at creation.
    Endpoint endpoint(EndpointFn fn) const;
    void removeDecoder(std::string_view mediaType);
    bool debug = false;

    Route& Get(std::string_view p, const Endpoint& e) { return group_.Get(p, e.handler()); }
    Route& Post(std::string_view p, const Endpoint& e) { return group_.Post(p, e.handler()); }
    Route& Put(std::string_view p, const Endpoint& e) { return group_.Put(p, e.handler()); }
    Route& Patch(std::string_view p, const Endpoint& e) { return group_.Patch(p, e.handler()); }
    Route& Delete(std::string_view p, const Endpoint& e) { return group_.Delete(p, e.handler()); }
    Route& Options(std::string_view p, const Endpoint& e) { return group_.Options(p, e.handler()); }
    Route& Head(std::string_view p, const Endpoint& e) { return group_.Head(p, e.handler()); }
    Route& Any(std::string_view p, const Endpoint& e) { return group_.Any(p, e.handler()); }

private:
    Group group_;
    std::map<std::string, Decoder> decoders_;
    std::vector<Encoder> encoders_;
};

// The answer of an API error on an endpoint whose encoder is known (the
// framework's error sending step, for handlers outside an endpoint).
Response errorResponse(const APIError& e, const Encoder& enc, const log::Logger& lg, bool debug);

} // namespace tavro::api
