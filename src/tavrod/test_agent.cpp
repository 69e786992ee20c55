/*
 * Plays the agent's end of a tunnel session. Connect stacks TCP, TLS, the transport picked by the
 * negotiated protocol, a mux session and a heartbeat, then starts acceptLoop. That loop moves
 * streams the server opens into accepted_, where Accept takes them and reads their proxy header.
 * Auth, Bind and Unbind go the other way: each sends its request through exchange on a new stream
 * of the shared typed_ session.
 */
#include "tavrod/test_agent.h"

#include "lib/base/tcp_conn.h"
#include "lib/gzip/gzip_conn.h"
#include "lib/tunnel/proto/io.h"
#include "lib/tunnel/proto/unpack.h"
#include "log/log.h"
#include "mux/stream.h"
#include "tavrod/certs.h"

namespace tavro::tavrod {

namespace {

// One request and one reply per stream, which is closed whether or not the write or the read
// succeeds. Holding typed by value keeps the session object alive while the coroutine is
// suspended.
template <class Resp, class Req>
Task<Result<Resp>> exchange(std::shared_ptr<mux::TypedStreamSession> typed, proto::ReqType type, Req req) {
    auto opened = co_await typed->OpenTypedStream(type);
    if (!opened) co_return fail(opened.error());
    mux::StreamPtr s = std::move(*opened);
    auto w = co_await proto::WriteMsg(*s, std::move(req));
    if (!w) {
        (void)s->Close();
        co_return fail(w.error());
    }
    auto resp = co_await proto::ReadMsg<Resp>(*s);
    (void)s->Close();
    co_return resp;
}

} // namespace

Task<Result<std::shared_ptr<TestAgent>>> TestAgent::Connect(TestAgentConfig cfg) {
    auto dial = dialTcp(cfg.addr);
    auto tcp = co_await std::move(dial);
    if (!tcp) co_return fail(tcp.error());
    tls::ClientOptions co{.ServerName = cfg.serverName,
                          .AllowTruncation = true,
                          .ReadBuffer = 256 * 1024,
                          .GrowReadBuffer = true,
                          .CloseWriteBelow = true};
    if (cfg.offerGzip) co.ALPN.emplace_back(alpnGzip);
    co.ALPN.emplace_back(alpnPlain);
    auto made = tls::TlsConn::Client(*tcp, cfg.tls, std::move(co));
    if (!made) {
        (void)(*tcp)->Close();
        co_return fail(made.error());
    }
    auto tls = std::move(*made);
    auto hs = co_await tls->Handshake();
    if (!hs) {
        (void)tls->Close();
        co_return fail(hs.error());
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<TestAgent> a(new TestAgent());
    a->alpn_ = tls->NegotiatedProtocol();
    auto transport = gzip::MaybeGzipConn(tls, a->alpn_, log::New("obj", "testagent"));
    if (!transport) co_return fail(transport.error());
    auto ex = co_await asio::this_coro::executor;
    a->session_ = mux::Client(ex, *transport);
    a->typed_ = std::make_shared<mux::TypedStreamSession>(a->session_);
    // Copied, as the heartbeat callback can outlive cfg.
    auto onBeat = cfg.onBeat;
    a->heartbeat_ = std::make_unique<mux::Heartbeat>(
        a->typed_,
        [onBeat](std::chrono::nanoseconds d) {
            if (onBeat) onBeat(d);
        },
        cfg.heartbeat);
    a->heartbeat_->Start();
    // Must exist before acceptLoop is spawned, which uses it unchecked.
    a->accepted_ = std::make_unique<Chan<mux::TypedStreamPtr>>(ex, 1024);
    // The loop holds its own shared_ptr, so dropping the returned one does not run the destructor
    // while the loop runs.
    spawn(ex, acceptLoop(a), "test agent accept");
    co_return a;
}

TestAgent::~TestAgent() {
    Close();
}

void TestAgent::Close() {
    // heartbeat_ is still null when Connect gives up on the transport and the half-built agent is
    // destroyed.
    if (heartbeat_) (void)heartbeat_->Close();
}

Task<Result<proto::AuthResp>> TestAgent::Auth(std::string clientId, proto::AuthExtra extra) {
    proto::Auth req;
    req.ClientId = std::move(clientId);
    req.Extra = std::move(extra);
    auto typed = typed_;
    auto r = co_await exchange<proto::AuthResp>(std::move(typed), proto::AuthReq, std::move(req));
    co_return r;
}

Task<Result<proto::BindResp>> TestAgent::Bind(std::string protocol, proto::BindOpts opts,
                                              proto::BindExtra extra, std::string tunnelId) {
    proto::Bind req;
    req.ClientId = std::move(tunnelId);
    req.Proto = std::move(protocol);
    req.Opts = std::move(opts);
    req.Extra = std::move(extra);
    auto typed = typed_;
    auto r = co_await exchange<proto::BindResp>(std::move(typed), proto::BindReq, std::move(req));
    // A refusal by the server arrives as a successful Result with Error set and is passed on as it
    // is; options that fail to unpack turn the reply into a failure.
    if (r && r->Error.empty()) {
        std::string p = r->Proto;
        proto::BindOpts o = r->Opts;
        auto typedOpts = proto::UnpackProtoOpts(p, o, *r);
        if (!typedOpts) co_return fail(typedOpts.error());
    }
    co_return r;
}

Task<Result<proto::UnbindResp>> TestAgent::Unbind(std::string tunnelId) {
    proto::Unbind req;
    req.ClientId = std::move(tunnelId);
    auto typed = typed_;
    auto r = co_await exchange<proto::UnbindResp>(std::move(typed), proto::UnbindReq, std::move(req));
    co_return r;
}

Task<void> TestAgent::acceptLoop(std::shared_ptr<TestAgent> self) {
    // Keeps the agent alive until its session ends.
    for (;;) {
        auto s = co_await self->heartbeat_->AcceptTypedStream();
        if (!s) {
            // One failed accept is not the end; the loop stops only once the session is dying.
            if (self->session_->dying()) break;
            continue;
        }
        // trySend does not wait, so streams nobody accepts cannot stall the loop.
        if (!trySend(*self->accepted_, std::move(*s))) (void)(*s)->Close();
    }
    // Lets a waiting Accept return ErrSessionClosed.
    self->accepted_->close();
}

Task<Result<ProxiedConn>> TestAgent::Accept() {
    auto s = co_await recv(*accepted_);
    if (!s) co_return fail(mux::ErrSessionClosed);
    ProxiedConn pc;
    pc.type = (*s)->StreamType();
    pc.conn = *s;
    // A bad header costs this stream alone; accepted_ stays open and Accept can be called again.
    auto h = co_await proto::ReadProxyHeader(*pc.conn);
    if (!h) {
        (void)pc.conn->Close();
        co_return fail(h.error());
    }
    pc.header = std::move(*h);
    co_return pc;
}

} // namespace tavro::tavrod
