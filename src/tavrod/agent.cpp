/*
 * Serves one connected agent over its multiplexed session. Start launches the heartbeat, the
 * accept loop in run and a deadline for authenticating. run hands each incoming stream to a task
 * of its own, which either echoes heartbeats or reads one request, passes it to the Server and
 * writes the answer. In the other direction, OpenProxy opens a stream towards the agent for a
 * visitor's connection. When the session dies, run reports it to the Server, which detaches the
 * agent's tunnels.
 */
#include "lib/base/async.h"
#include "lib/tunnel/proto/io.h"
#include "mux/stream.h"
#include "tavrod/server.h"

#include <array>

namespace tavro::tavrod {

namespace {

using namespace std::chrono_literals;

// An agent that sends no request document within this time has its request
// stream closed.
constexpr auto requestTimeout = 30s;
// A connection that has not authenticated within this time is closed.
constexpr auto authTimeout = 30s;

} // namespace

AgentSession::AgentSession(Server& srv, ConnPtr transport, mux::SessionPtr session, std::string logId)
    : connectedAt(Clock::now()), srv_(srv), transport_(std::move(transport)), session_(std::move(session)),
      typed_(std::make_shared<mux::TypedStreamSession>(session_)), logId_(std::move(logId)),
      log_(srv.logger().New("obj", "agent", "id", logId_)) {}

// Needs an object already owned by a shared_ptr, since it uses weak_from_this and
// shared_from_this; that is why this work is not in the constructor.
void AgentSession::Start() {
    const auto& o = srv_.options();
    mux::HeartbeatConfig cfg{o.heartbeatInterval, o.heartbeatTolerance, 0xFFFFFFFF};
    // The session owns the heartbeat, and the heartbeat owns this callback. A strong pointer here
    // would be a cycle that keeps the session alive for good.
    std::weak_ptr<AgentSession> weak = weak_from_this();
    heartbeat_ = std::make_unique<mux::Heartbeat>(
        typed_,
        [weak](std::chrono::nanoseconds latency) {
            if (auto self = weak.lock()) self->onHeartbeat(latency);
        },
        cfg);
    heartbeat_->Start();
    // This task holds a strong reference, so the session object lives at least until run has
    // called AgentEnded.
    spawn(session_->executor(), run(shared_from_this()), "agent session");
    spawn(session_->executor(), authDeadline(weak, authTimeout), "agent auth deadline");
}

void AgentSession::onHeartbeat(std::chrono::nanoseconds latency) {
    // A positive latency reports an answered beat; anything else means that the answer did not
    // come in time.
    if (latency.count() > 0) {
        log_.Debug("heartbeat received", "latency_ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
        return;
    }
    log_.Warn("heartbeat timeout, terminating session", "clientid", clientId);
    (void)session_->Close();
}

// Closes the transport underneath the session, with no GoAway to the agent first.
void AgentSession::Drop() {
    (void)transport_->Close();
}

void AgentSession::Close() {
    if (heartbeat_)
        (void)heartbeat_->Close();
    else
        (void)session_->Close();
}

Task<void> AgentSession::GoAway(std::string debug) {
    auto r = co_await session_->GoAway(frame::ErrorCode::NoError, std::move(debug), Clock::now() + 1s);
    if (!r) log_.Debug("goaway failed", "err", r.error());
}

// Called by Server::Authenticate on success: gives back the slot counted for unauthenticated
// connections and applies the stream limit meant for known agents.
void AgentSession::Authenticated() {
    unauthenticatedSlot.reset();
    session_->SetMaxPeerStreams(static_cast<std::uint32_t>(srv_.options().maxAgentStreams));
}

Task<void> AgentSession::authDeadline(std::weak_ptr<AgentSession> weak, std::chrono::nanoseconds limit) {
    // Only the mux session is held during the wait, not the AgentSession, so this timer does not
    // prolong the life of an agent that has gone.
    mux::SessionPtr session;
    if (auto self = weak.lock()) session = self->session_;
    if (!session) co_return;
    // Ends early when the session dies, so nothing waits on a gone agent.
    auto sleep = sleepFor(limit);
    auto dead = session->Wait();
    auto r = co_await (std::move(sleep) || std::move(dead));
    // Index 0 means the sleep finished first; otherwise the session ended and there is nothing
    // left to close.
    if (r.index() != 0) co_return;
    auto self = weak.lock();
    // Looked at afresh after the sleep: Authenticate sets clientId, so a non-empty one means the
    // agent made it in time.
    if (!self || !self->clientId.empty() || !self->alive()) co_return;
    self->log_.Warn("agent did not authenticate in time, closing", "addr", self->remote().str());
    self->Close();
}

Task<void> AgentSession::run(std::shared_ptr<AgentSession> self) {
    for (;;) {
        auto s = co_await self->typed_->AcceptTypedStream();
        if (!s) {
            // A stream whose type could not be read costs only that stream.
            if (!self->session_->dying()) {
                self->log_.Debug("stream without type", "err", s.error());
                continue;
            }
            break;
        }
        mux::TypedStreamPtr stream = std::move(*s);
        auto type = stream->StreamType();
        auto ex = self->session_->executor();
        if (type == 0xFFFFFFFF) {
            spawn(ex, respondHeartbeat(self, std::move(stream)), "heartbeat answer");
        } else if (type == proto::AuthReq || type == proto::BindReq || type == proto::UnbindReq) {
            // A task for each request keeps a slow or silent one from holding up the streams
            // behind it.
            spawn(ex, handle(self, std::move(stream)), "agent request");
        } else {
            self->log_.Warn("unexpected stream type from agent, closing the stream", "type", type);
            (void)stream->Close();
        }
    }
    // The session is dying by now; Wait yields the reason for the log.
    auto w = co_await self->session_->Wait();
    self->log_.Info("agent disconnected", "clientid", self->clientId, "err", w.dieErr);
    if (self->heartbeat_) (void)self->heartbeat_->Close();
    self->srv_.AgentEnded(*self);
}

// Echoes each group of four bytes unchanged until a read or write fails.
Task<void> AgentSession::respondHeartbeat(std::shared_ptr<AgentSession> self, mux::TypedStreamPtr s) {
    std::array<std::uint8_t, 4> beat{};
    for (;;) {
        auto r = co_await ReadFull(*s, asio::buffer(beat));
        if (!r) break;
        // A silenced agent's beats are read and dropped, so that it sees a
        // server that stopped answering.
        if (self->silenced) continue;
        auto w = co_await s->Write(asio::buffer(beat));
        if (!w) break;
    }
    (void)s->Close();
}

// Handles one request per stream: read, decode, let the Server decide, answer, close. A document
// that cannot be read or decoded closes the stream without an answer, while a refusal by the
// Server travels back in the response's Error field.
Task<void> AgentSession::handle(std::shared_ptr<AgentSession> self, mux::TypedStreamPtr s) {
    auto type = s->StreamType();
    auto read = proto::ReadJSON(*s, static_cast<std::size_t>(self->srv_.options().maxRequestSize));
    auto got = co_await withTimeout(std::move(read), requestTimeout);
    Result<boost::json::value> doc;
    // There are two layers of result: the outer one fails on the timeout, the inner one when
    // reading or parsing fails. Both end up in doc.
    if (got)
        doc = std::move(*got);
    else
        doc = fail(got.error());
    if (!doc) {
        self->log_.Warn("unreadable request from agent", "reqtype", type, "err", doc.error());
        (void)s->Close();
        co_return;
    }
    Result<void> written;
    if (type == proto::AuthReq) {
        proto::Auth req;
        auto dec = proto::FromJSON(*doc, req);
        if (!dec) {
            self->log_.Warn("malformed Auth from agent", "err", dec.error());
            (void)s->Close();
            co_return;
        }
        proto::AuthResp resp = self->srv_.Authenticate(*self, req);
        written = co_await proto::WriteMsg(*s, std::move(resp));
    } else if (type == proto::BindReq) {
        proto::Bind req;
        auto dec = proto::FromJSON(*doc, req);
        if (!dec) {
            self->log_.Warn("malformed Bind from agent", "err", dec.error());
            (void)s->Close();
            co_return;
        }
        proto::BindResp resp = self->srv_.Bind(*self, std::move(req));
        written = co_await proto::WriteMsg(*s, std::move(resp));
    } else {
        proto::Unbind req;
        auto dec = proto::FromJSON(*doc, req);
        if (!dec) {
            self->log_.Warn("malformed Unbind from agent", "err", dec.error());
            (void)s->Close();
            co_return;
        }
        proto::UnbindResp resp = self->srv_.Unbind(*self, req);
        written = co_await proto::WriteMsg(*s, std::move(resp));
    }
    if (!written) self->log_.Debug("response not sent", "reqtype", type, "err", written.error());
    (void)s->Close();
}

Task<Result<ConnPtr>> AgentSession::OpenProxy(std::string tunnelId, std::string clientAddr,
                                              std::string initial) {
    // Opened on the plain session and not on typed_, so the stream type has to be written by hand
    // below.
    auto opened = session_->OpenStream();
    if (!opened) co_return fail(opened.error());
    mux::StreamPtr s = std::move(*opened);
    proto::ProxyHeader header{std::move(tunnelId), std::move(clientAddr)};
    std::string header_bytes = proto::EncodeProxyHeader(header);
    // Type, header and the bytes already read from the visitor go out in one write, in the order
    // in which the agent has to read them.
    std::string first;
    first.reserve(4 + header_bytes.size() + initial.size());
    // Four bytes, highest first: a type of 0x01020304 would be sent as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        first += static_cast<char>((proxyStreamType >> shift) & 0xFF);
    first += header_bytes;
    first += initial;
    auto w = co_await s->Write(asio::buffer(first));
    if (!w) {
        (void)s->Close();
        co_return fail(w.error());
    }
    // From here on the stream belongs to the caller, who has to close it.
    co_return ConnPtr(std::move(s));
}

} // namespace tavro::tavrod
