/*
 * Runs the tunnel protocol's requests over one multiplexed session and closes it when the
 * heartbeat reports silence. NewRawSession sets hb_ before handing the object out, and requests,
 * Accept and Close all go through it. Auth, Listen and Unlisten each fill a message and pass it to
 * rpc, while Accept takes streams coming the other way. Auth also sets id_ and log_, which later
 * requests and accepted connections pick up.
 */
#include "lib/tunnel/client/raw_session.h"

#include "lib/tunnel/client/text.h"
#include "lib/tunnel/proto/io.h"
#include "lib/tunnel/proto/unpack.h"

#include <optional>

// g++ 12 at -O2 inlines the coroutine frame's allocation and then takes the
// frame's own operator delete for a mismatch with aligned_alloc; both come
// from Asio's frame allocator, which pairs them correctly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavro::client {

namespace {

constexpr mux::StreamType heartbeatType = 0xFFFFFFFF;

// A success becomes nullopt, which the log shows as err=nil.
template <class T> std::optional<Error> errOf(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

} // namespace

RawSession::RawSession(Private) : base_(log::New("obj", "csess", "id", log::RandId(6))), log_(base_) {}

RawSession::~RawSession() {
    // hb_ is still null if building the heartbeat in NewRawSession throws, since raw exists by
    // then.
    if (hb_) (void)hb_->Close();
}

RawSessionPtr NewRawSession(mux::SessionPtr session, mux::HeartbeatConfig heartbeat) {
    heartbeat.Type = heartbeatType;
    auto raw = std::make_shared<RawSession>(RawSession::Private{});
    auto typed = std::make_shared<mux::TypedStreamSession>(std::move(session));
    // raw owns hb_, which is given the callback. A shared pointer captured there could form a
    // cycle that keeps the destructor from running; with the weak one, a late report simply does
    // nothing.
    std::weak_ptr<RawSession> weak = raw;
    raw->hb_ = std::make_shared<mux::Heartbeat>(
        std::move(typed),
        [weak](std::chrono::nanoseconds latency) {
            if (auto r = weak.lock()) r->onHeartbeat(latency);
        },
        heartbeat);
    // Started only once hb_ is assigned, because a timeout report calls Close, which uses it.
    raw->hb_->Start();
    return raw;
}

void RawSession::onHeartbeat(std::chrono::nanoseconds latency) {
    // Compared before rounding to milliseconds: 900 µs is a completed beat although it logs as
    // latency_ms=0.
    if (latency > std::chrono::nanoseconds(0)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
        log_.Debug("heartbeat received", "latency_ms", ms);
        return;
    }
    log_.Error("heartbeat timeout, terminating session");
    (void)Close();
}

Result<void> RawSession::Close() {
    return hb_->Close();
}

// One request, one response, one stream. There is no time limit of its own:
// the exchange ends with the server's answer or with the session.
template <class Resp, class Req> Task<Result<Resp>> RawSession::rpc(proto::ReqType type, Req req) {
    log::Logger log = log_.New("reqtype", type);
    auto opened = co_await hb_->OpenTypedStream(type);
    log.Debug("open stream", "err", errOf(opened));
    if (!opened) co_return fail(opened.error());
    mux::StreamPtr s = std::move(*opened);

    // Rendered now because the write below moves req away.
    std::string reqText = recordText(req);
    auto written = co_await proto::WriteMsg(*s, std::move(req));
    log.Debug("encode request", "sid", s->Id(), "req", reqText, "err", errOf(written));
    if (!written) {
        (void)s->Close();
        co_return fail(written.error());
    }

    auto resp = co_await proto::ReadMsg<Resp>(*s);
    // A failed read logs an empty Resp, so the record has a resp field either way.
    std::string respText = resp ? recordText(*resp) : recordText(Resp{});
    log.Debug("decoded response", "sid", s->Id(), "resp", respText, "err", errOf(resp));
    (void)s->Close();
    if (!resp) co_return fail(resp.error());
    co_return std::move(*resp);
}

Task<Result<proto::AuthResp>> RawSession::Auth(std::string clientId, proto::AuthExtra extra) {
    proto::Auth req;
    req.ClientId = std::move(clientId);
    req.Extra = std::move(extra);
    auto resp = co_await rpc<proto::AuthResp>(proto::AuthReq, std::move(req));
    if (!resp) co_return fail(resp.error());
    // A new id derives its logger from base_, not log_, so a second Auth replaces clientid instead
    // of adding another.
    if (resp->ClientId != id_) {
        id_ = resp->ClientId;
        log_ = base_.New("clientid", id_);
    }
    co_return std::move(*resp);
}

Task<Result<proto::BindResp>> RawSession::Listen(std::string protocol, proto::BindOpts opts,
                                                 proto::BindExtra extra, std::string id) {
    proto::Bind req;
    req.ClientId = std::move(id);
    req.Proto = std::move(protocol);
    req.Opts = std::move(opts);
    req.Extra = std::move(extra);
    auto resp = co_await rpc<proto::BindResp>(proto::BindReq, std::move(req));
    if (!resp) co_return fail(resp.error());
    // A refusal skips the typing and keeps its Opts as decoded. On a granted bind, options that
    // can't be typed turn the whole result into an error.
    if (resp->Error.empty()) {
        auto typed = proto::UnpackProtoOpts(resp->Proto, resp->Opts, *resp);
        if (!typed) co_return fail(typed.error());
    }
    co_return std::move(*resp);
}

Task<Result<proto::UnbindResp>> RawSession::Unlisten(std::string id) {
    proto::Unbind req;
    req.ClientId = std::move(id);
    auto resp = co_await rpc<proto::UnbindResp>(proto::UnbindReq, std::move(req));
    co_return resp;
}

Task<Result<netutil::ConnPtr>> RawSession::Accept() {
    auto s = co_await hb_->AcceptTypedStream();
    if (!s) co_return fail(s.error());
    tavro::ConnPtr c = std::move(*s);
    // id_ is read at this moment, so a connection accepted before Auth carries an empty sess.
    co_return netutil::NewConn(std::move(c), "type", "proxy", "sess", id_);
}

} // namespace tavro::client
