// The inspector's live feed: one task turns update and session change
// signals and newly stored round trips into WebSocket messages and
// publishes them to every open page; each page's socket takes them from a
// queue of its own.
#pragma once

#include "api/http.h"
#include "lib/base/async.h"
#include "lib/pxy/conn_stream.h"
#include "tavro/bus/bus.h"
#include "tavro/storage/storage.h"
#include "tavro/web/deps.h"

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>

namespace tavro::web {

// What the live-update broadcast carries: one or more messages
// ({"Type": ..., "Payload": ...}), each already framed as one WebSocket text
// frame, encoded once for all pages. The round trips stored in one
// coalescing window travel as one such batch, so that a page receives them
// in one write instead of one write (and one wake-up of the browser) each.
struct liveFrames {
    std::string wire;
    std::size_t messages = 0;
};
using liveMessage = std::shared_ptr<const liveFrames>;

// Appends msg to f as a frame of its own.
void appendFrame(liveFrames& f, std::string_view msg);
liveMessage singleFrame(std::string_view msg);

class publisher : public std::enable_shared_from_this<publisher> {
    struct Private {};

public:
    publisher(Private, const Executor& ex, webDeps deps);
    static std::shared_ptr<publisher> make(const Executor& ex, webDeps deps);

    // Publishes until Stop; undoes its subscriptions before returning.
    Task<void> Run();
    void Stop() { trySend(stop_); }

    // The "/_ws" endpoint's answer: 101 and a takeover that sends every
    // message from then on, or 400 "Failed websocket upgrade".
    api::Response upgrade(const api::Request& req);

    // How many messages a socket may have waiting behind what it is writing.
    // A page that falls this far behind is dropped, so that it never holds up
    // the other pages or the capture that feeds them.
    static constexpr std::size_t socketQueue = 64;
    // How long stored round trips are collected before they are sent, so
    // that one stored twice in that time (request, then response) is sent
    // once.
    static constexpr std::chrono::milliseconds coalesceWindow{25};
    // Stored round trips that may wait for the publisher (each one is held
    // by the store anyway, unless evicted meanwhile).
    static constexpr std::size_t storeQueue = 256;

    std::shared_ptr<bus::Broadcast<liveMessage>> live() const { return live_; }
    int openSockets() const { return sockets_; }

private:
    Task<void> publish(std::string type, std::string payloadJSON);
    static Task<void> publishRoundTrips(std::shared_ptr<publisher> self,
                                        std::shared_ptr<Chan<storage::EntryPtr>> q);
    static Task<void> serveSocket(std::shared_ptr<publisher> self, ConnPtr conn, std::string handshake);

    Executor ex_;
    webDeps deps_;
    std::shared_ptr<bus::Broadcast<liveMessage>> live_;
    Signal stop_;
    Signal watchChange_; // the number of open pages changed
    std::set<std::shared_ptr<Chan<liveMessage>>> queues_;
    int sockets_ = 0; // round trips are only serialized while a page listens
};

// The Sec-WebSocket-Accept value for a client's key.
std::string websocketAccept(std::string_view key);
// One unmasked text frame, and its head alone.
std::string websocketTextFrame(std::string_view payload);
std::string websocketFrameHeader(std::size_t payloadSize);
// Why an upgrade request is refused, or "" when it is acceptable: it must be
// a WebSocket version 13 upgrade, and an Origin, when sent, must name the
// host the request was sent to.
std::string upgradeProblem(const api::HttpRequest& req);

} // namespace tavro::web
