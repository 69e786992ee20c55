// HTTP capture: an observing connection whose two parser tasks read the HTTP/1.x
// requests and responses flowing through it and hand each one, with a bounded
// copy of its bytes as they were on the wire and its timing, to a callback.
// Nothing on the wire is changed, and a parser that cannot follow the traffic
// (not HTTP, a WebSocket after the upgrade) just lets it pass.
#pragma once

#include "lib/base/conn.h"
#include "lib/inspect/head.h"
#include "log/logger.h"

#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::inspect {

using RequestHead = CompactHead<true>;
using ResponseHead = CompactHead<false>;
using Time = std::chrono::system_clock::time_point;

// The part of a captured copy after a head of headSize bytes; empty when the
// copy ended within the head.
std::string_view capturedBody(std::string_view captured, std::int64_t headSize);

// One captured request.
struct Request {
    // The parsed head (method, target, version, fields); the body is not kept.
    std::shared_ptr<const RequestHead> Request;
    Time HeaderDone{};         // the head had been parsed
    Time BodyDone{};           // the body had been read to its end
    std::int64_t Size = 0;     // the whole message as on the wire, framing included
    std::int64_t BodySize = 0; // Size less the head
    std::string Captured;      // the first bytes of the message, at most MaxSize
    std::int64_t headSize = 0; // bytes of the head

    // The part of Captured after the head.
    std::string_view CapturedBody() const { return capturedBody(Captured, headSize); }
};

// One captured response.
struct Response {
    // The head of the request it answers, or null when there was none.
    std::shared_ptr<const RequestHead> Request;
    std::shared_ptr<const ResponseHead> Response;
    Time HeaderDone{};
    Time BodyDone{};
    std::int64_t Size = 0;
    std::int64_t BodySize = 0;
    std::string Captured;
    std::int64_t headSize = 0;

    std::string_view CapturedBody() const { return capturedBody(Captured, headSize); }
    // An interim "100 Continue".
    bool Provisional() const { return Response && Response->result_int() == 100; }
};

using RequestPtr = std::shared_ptr<const Request>;
using ResponsePtr = std::shared_ptr<const Response>;

struct HTTPArgs {
    ConnPtr Conn;
    // Run in the parser tasks; while one runs, that direction of the
    // connection waits, so keep them short.
    std::function<Task<void>(RequestPtr)> ReqCallback;
    std::function<Task<void>(ResponsePtr)> RespCallback;
    // The most bytes kept of any one message, head and body together.
    std::int64_t MaxSize = 0;
    // Where the parsers log; by default nowhere (context pkg=lib/inspect).
    std::optional<log::Logger> Logger;
    // True: requests are the bytes read from Conn, responses the bytes
    // written to it (a server's view). False: the other way round.
    bool Invert = false;
};

// The observing connection over args.Conn, with its parser tasks started on
// ex. Use it in place of args.Conn.
ConnPtr HTTP(const Executor& ex, HTTPArgs args);

// The longest head the parsers accept.
inline constexpr std::uint32_t maxHeadBytes = 1 << 20;
// How many response bytes the response parser holds while no request is
// known yet (a server that speaks first); beyond that it stops capturing.
inline constexpr std::size_t maxEarlyResponseBytes = 64 * 1024;
// How many parsed requests may wait for their responses.
inline constexpr std::size_t requestQueueCapacity = 64;

} // namespace tavro::inspect
