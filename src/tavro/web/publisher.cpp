#include "tavro/web/publisher.h"

#include "lib/base/base64.h"
#include "lib/base/json_string.h"
#include "lib/tunnel/proto/json.h"
#include "log/logger.h"
#include "tavro/serialize/serialize.h"
#include "tavro/serialize/text.h"
#include "tavro/storage/inspect_entry.h"

#include <openssl/sha.h>
#include <unordered_map>

namespace tavro::web {

namespace {

std::string message(std::string_view type, std::string_view payload) {
    std::string out = "{\"Type\":";
    appendJsonString(out, type);
    out += ",\"Payload\":";
    out += payload;
    out += '}';
    return out;
}

bool containsToken(std::string_view list, std::string_view token) {
    // A comma-separated header list, compared without regard to case.
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
                return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
            }))
            return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && containsToken(a, b);
}

// The host[:port] of an Origin header ("scheme://host[:port]").
std::string_view originHost(std::string_view origin) {
    auto at = origin.find("://");
    if (at == std::string_view::npos) return {};
    origin.remove_prefix(at + 3);
    return origin.substr(0, origin.find_first_of("/?#"));
}

// The page's own queue: filled from the broadcast without ever waiting, and
// emptied by the socket's writer.
struct socketState {
    explicit socketState(const Executor& ex) : wake(ex, 1) {}
    std::deque<liveMessage> pending;
    std::size_t pendingMessages = 0;
    Signal wake;
    bool dropped = false;
};

} // namespace

std::string websocketAccept(std::string_view key) {
    std::string in(key);
    in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    return encodeBase64({reinterpret_cast<const char*>(digest), sizeof digest});
}

std::string websocketTextFrame(std::string_view payload) {
    return websocketFrameHeader(payload.size()) + std::string(payload);
}

std::string websocketFrameHeader(std::size_t n) {
    std::string f;
    f += static_cast<char>(0x81); // FIN, text
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n < 65536) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(127);
        for (int i = 7; i >= 0; i--)
            f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    }
    return f;
}

void appendFrame(liveFrames& f, std::string_view msg) {
    f.wire += websocketFrameHeader(msg.size());
    f.wire += msg;
    f.messages++;
}

liveMessage singleFrame(std::string_view msg) {
    auto f = std::make_shared<liveFrames>();
    f->wire.reserve(msg.size() + 10);
    appendFrame(*f, msg);
    return f;
}

std::string upgradeProblem(const api::HttpRequest& req) {
    namespace http = api::http;
    if (req.method() != http::verb::get)
        return "websocket: the client is not using the websocket protocol: request method is not GET";
    if (!containsToken(req[http::field::connection], "upgrade"))
        return "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
               "'Connection' header";
    if (!containsToken(req[http::field::upgrade], "websocket"))
        return "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
               "'Upgrade' header";
    if (req[http::field::sec_websocket_version] != "13")
        return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    if (req[http::field::sec_websocket_key].empty())
        return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
    auto origin = req[http::field::origin];
    if (!origin.empty() && !equalFold(originHost(origin), req[http::field::host]))
        return "websocket: request origin not allowed by Upgrader.CheckOrigin";
    return {};
}

publisher::publisher(Private, const Executor& ex, webDeps deps)
    : ex_(ex), deps_(std::move(deps)), live_(bus::Broadcast<liveMessage>::NewBroadcast(ex)), stop_(ex, 1),
      watchChange_(ex, 1) {}

std::shared_ptr<publisher> publisher::make(const Executor& ex, webDeps deps) {
    return std::make_shared<publisher>(Private{}, ex, std::move(deps));
}

Task<void> publisher::publish(std::string type, std::string payloadJSON) {
    liveMessage msg = singleFrame(message(type, payloadJSON));
    if (!live_->tryPub(msg)) co_await live_->Pub(std::move(msg));
}

namespace {

// Round trips stored within one short window, each once in its newest
// version: a request and its response stored moments apart reach the pages
// as one message instead of two. Keyed by the id held by the entry in list.
struct pendingTrips {
    std::vector<storage::EntryPtr> list;
    std::unordered_map<std::string_view, std::size_t> at;
    bool flushing = false;
};

// Appends one message to f as a frame of its own, written in place: the
// frame's head is sized once the message is written, with room left for the
// usual one (126 to 65535 bytes) so that the message rarely moves.
template <class Write> void appendFrameInPlace(liveFrames& f, Write write) {
    constexpr std::size_t room = 4;
    auto& w = f.wire;
    const std::size_t at = w.size();
    w.append(room, '\0');
    write(w);
    const std::string head = websocketFrameHeader(w.size() - at - room);
    w.replace(at, room, head);
    f.messages++;
}

// One "RoundTrip" message per entry, all in one batch.
liveMessage roundTripFrames(const std::vector<storage::EntryPtr>& list) {
    auto batch = std::make_shared<liveFrames>();
    for (const auto& e : list)
        appendFrameInPlace(*batch, [&](std::string& w) {
            w += "{\"Type\":\"RoundTrip\",\"Payload\":";
            serialize::writeRoundTripJSON(w, static_cast<const storage::InspectEntry&>(*e));
            w += '}';
        });
    return batch;
}

} // namespace

Task<void> publisher::publishRoundTrips(std::shared_ptr<publisher> self,
                                        std::shared_ptr<Chan<storage::EntryPtr>> q) {
    auto pending = std::make_shared<pendingTrips>();
    while (true) {
        auto e = co_await recv(*q);
        if (!e) break;
        auto* rt = dynamic_cast<const storage::InspectEntry*>(e->get());
        if (!rt) continue;
        auto it = pending->at.find(rt->ID);
        if (it == pending->at.end()) {
            pending->at.emplace(rt->ID, pending->list.size());
            pending->list.push_back(std::move(*e));
        } else {
            // The key points into the version being replaced.
            std::size_t i = it->second;
            pending->at.erase(it);
            pending->list[i] = std::move(*e);
            pending->at.emplace(rt->ID, i);
        }
        if (pending->flushing) continue;
        pending->flushing = true;
        spawn(
            self->ex_,
            [](std::shared_ptr<publisher> p, std::shared_ptr<pendingTrips> trips) -> Task<void> {
                // One batch at a time: a newer version of a round trip never
                // overtakes an older one still being sent.
                while (true) {
                    co_await sleepFor(coalesceWindow);
                    auto list = std::move(trips->list);
                    trips->list.clear();
                    trips->at.clear();
                    // Still one message per round trip, as the pages read
                    // them; each is written once, however many pages listen,
                    // and the batch is delivered in one piece.
                    if (!list.empty()) {
                        liveMessage m = roundTripFrames(list);
                        if (!p->live_->tryPub(m)) co_await p->live_->Pub(std::move(m));
                    }
                    if (trips->list.empty()) break;
                }
                trips->flushing = false;
            }(self, pending),
            "publisher round trip batch");
    }
}

Task<void> publisher::Run() {
    auto self = shared_from_this();
    WaitGroup wg(ex_);
    auto lg = log::New("obj", "web");

    std::shared_ptr<Signal> upSig;
    if (deps_.updater) upSig = co_await deps_.updater->Sub();
    bus::BitSub sessSig;
    if (deps_.session) sessSig = co_await deps_.session->Sub();

    if (upSig) {
        wg.add();
        spawn(
            ex_,
            [](std::shared_ptr<publisher> p, std::shared_ptr<Signal> s, WaitGroup* w) -> Task<void> {
                while (true) {
                    bool ok = co_await recv(*s);
                    if (!ok) break;
                    auto st = p->deps_.updater->State();
                    if (st && p->sockets_ > 0)
                        co_await p->publish("Update", serialize::toJSON(serialize::newSerializedUpdate(*st)));
                }
                w->done();
            }(self, upSig, &wg),
            "publisher updates");
    }
    if (sessSig) {
        wg.add();
        spawn(
            ex_,
            [](std::shared_ptr<publisher> p, bus::BitSub s, WaitGroup* w) -> Task<void> {
                while (true) {
                    bool ok = co_await recv(*s);
                    if (!ok) break;
                    auto st = p->deps_.session->State();
                    if (st && p->sockets_ > 0)
                        co_await p->publish("Session",
                                            serialize::toJSON(serialize::newSerializedSession(*st)));
                }
                w->done();
            }(self, sessSig, &wg),
            "publisher session");
    }
    // The store is watched only while a page listens: without one, storing
    // a round trip costs nothing here.
    wg.add();
    spawn(
        ex_,
        [](std::shared_ptr<publisher> p, WaitGroup* w) -> Task<void> {
            std::shared_ptr<Chan<storage::EntryPtr>> q;
            while (true) {
                bool ok = co_await recv(p->watchChange_);
                bool want = ok && p->sockets_ > 0 && p->deps_.store;
                if (want && !q) {
                    // Room for a burst, so that the store's dispatcher hands
                    // entries over without waiting for this task each time.
                    q = std::make_shared<Chan<storage::EntryPtr>>(p->ex_, storeQueue);
                    co_await p->deps_.store->Watch(q);
                    spawn(p->ex_, publishRoundTrips(p, q), "publisher round trips");
                } else if (!want && q) {
                    co_await p->deps_.store->Unwatch(q);
                    q.reset();
                }
                if (!ok) break;
            }
            w->done();
        }(self, &wg),
        "publisher store watch");

    co_await recv(stop_);
    if (upSig) co_await deps_.updater->Unsub(upSig);
    if (sessSig) co_await deps_.session->Unsub(sessSig);
    watchChange_.close();
    co_await wg.wait();
    // Open pages end with the component.
    for (auto& q : std::set(queues_))
        q->close();
}

api::Response publisher::upgrade(const api::Request& req) {
    std::string problem = upgradeProblem(req.msg);
    if (!problem.empty()) {
        log::Root().Warn("Failed websocket upgrade: " + problem);
        return api::textResponse(api::http::status::bad_request, "Failed websocket upgrade");
    }
    std::string handshake =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocketAccept(req.msg[api::http::field::sec_websocket_key]) + "\r\n\r\n";
    api::Response res;
    res.msg.result(api::http::status::switching_protocols);
    res.takeover = [self = shared_from_this(), handshake](pxy::ConnStream s) -> Task<void> {
        return serveSocket(self, s.conn(), handshake);
    };
    return res;
}

Task<void> publisher::serveSocket(std::shared_ptr<publisher> self, ConnPtr conn, std::string handshake) {
    auto ex = co_await asio::this_coro::executor;
    auto wrote = co_await conn->Write(asio::buffer(handshake));
    if (!wrote) co_return;
    auto q = std::make_shared<Chan<liveMessage>>(ex, socketQueue);
    auto st = std::make_shared<socketState>(ex);
    co_await self->live_->Sub(q);
    self->queues_.insert(q);
    self->sockets_++;
    trySend(self->watchChange_);
    auto lg = log::New("obj", "web");

    // The writer: sends everything pending in one write (every message is
    // a frame of its own); the first failed send ends the page's socket.
    spawn(
        ex,
        [](std::shared_ptr<socketState> st, ConnPtr conn, log::Logger lg) -> Task<void> {
            while (!st->dropped) {
                if (st->pending.empty()) {
                    bool ok = co_await recv(st->wake);
                    if (!ok) break;
                    continue;
                }
                std::vector<liveMessage> batch(std::make_move_iterator(st->pending.begin()),
                                               std::make_move_iterator(st->pending.end()));
                st->pending.clear();
                st->pendingMessages = 0;
                std::vector<asio::const_buffer> bufs;
                bufs.reserve(batch.size());
                for (const auto& m : batch)
                    bufs.push_back(asio::buffer(m->wire));
                auto r = co_await conn->Writev(bufs);
                if (!r) {
                    // A page already dropped for falling behind was logged then.
                    if (!st->dropped)
                        lg.Debug("failed write to websocket connection", "err", r.error().message());
                    st->dropped = true;
                    (void)conn->Close();
                }
            }
        }(st, conn, lg),
        "websocket writer");

    // Takes every message at once, so the broadcast never waits for this
    // page; a page that has socketQueue messages waiting is dropped.
    bool unsubscribed = false;
    while (true) {
        auto m = co_await recv(*q);
        if (!m) break;
        if (!st->dropped) {
            if (st->pendingMessages < socketQueue) {
                st->pendingMessages += (*m)->messages;
                st->pending.push_back(std::move(*m));
                trySend(st->wake);
                continue;
            }
            lg.Debug("failed write to websocket connection", "err", "the page stopped reading");
            st->dropped = true;
            (void)conn->Close();
        }
        if (!unsubscribed) {
            unsubscribed = true;
            spawn(
                ex,
                [](std::shared_ptr<publisher> p, std::shared_ptr<Chan<liveMessage>> q) -> Task<void> {
                    co_await p->live_->Unsub(q);
                }(self, q),
                "websocket unsubscribe");
        }
    }
    (void)conn->Close();
    self->queues_.erase(q);
    st->dropped = true;
    st->wake.close();
    self->sockets_--;
    trySend(self->watchChange_);
}

} // namespace tavro::web
