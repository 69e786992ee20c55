/*
 * Keeps one logical session alive over a series of raw connections. A single task connects,
 * accepts proxied streams until accepting fails, and connects again; after Close it leaves that
 * loop and closes the tunnels. Auth and Listen use whichever raw session the shared core holds at
 * that moment, and Listen also records the new tunnel in the core, where re-binding and proxy
 * routing look it up by id. The core's reader-writer lock guards that map, because re-binding
 * suspends while it walks it. The per-protocol helpers at the end all lead to the virtual Listen.
 */
#include "lib/tunnel/client/session.h"

#include "lib/base/free_memory.h"
#include "lib/tunnel/client/core.h"
#include "lib/tunnel/proto/io.h"

#include <vector>

namespace tavro::client {

namespace {

// Returned only while no dial has succeeded yet: after a loss the core keeps the old raw session
// until a new one replaces it, so calls made in between go to the old one.
constexpr std::string_view notConnected = "session is not connected to the tunnel server yet";

// The session is passed as a plain pointer, so the caller must keep it alive until the task is
// done.
Task<Result<TunnelPtr>> listenAs(Session* s, const char* protocol, proto::BindOpts opts,
                                 std::shared_ptr<proto::BindExtra> extra) {
    std::string p = protocol;
    auto r = co_await s->Listen(std::move(p), std::move(opts), std::move(extra));
    co_return r;
}

class reconnectingSession final : public Session, public std::enable_shared_from_this<reconnectingSession> {
public:
    reconnectingSession(Executor ex, Dialer dialer, std::shared_ptr<StateChanges> stateChanges,
                        ReconnectCallback cb, SessionSettings settings)
        : ex_(ex), dialer_(std::move(dialer)), stateChanges_(std::move(stateChanges)), cb_(std::move(cb)),
          settings_(std::move(settings)), closing_(ex, 1), core_(std::make_shared<sessionCore>()) {
        core_->log = log::New("obj", "csess", "id", log::RandId(6));
    }

    // The task owns a reference to the session, so the loop goes on until Close is called, even
    // when the caller drops its pointer. It cannot be called from the constructor, where
    // shared_from_this does not work yet.
    void start() { spawn(ex_, run(shared_from_this()), "reconnecting session"); }

    Task<AuthResult> Auth(proto::AuthExtra extra) override;
    Result<void> Close() override;
    Task<Result<TunnelPtr>> Listen(std::string protocol, proto::BindOpts opts,
                                   std::shared_ptr<proto::BindExtra> extra) override;

private:
    static Task<void> run(std::shared_ptr<reconnectingSession> self);
    Task<Result<void>> connect(StateChange lost);
    Task<Result<void>> attempt(RawSessionPtr* out);
    Task<Result<void>> rebind(RawSessionPtr raw);
    Task<void> report(StateChange change);
    // Completes when Close is called (at once if it was).
    Task<void> closed();
    bool isClosed() const { return closed_; }

    // Takes the core instead of the session, so a connection still waiting for its header does not
    // keep the session object alive.
    static Task<void> handleProxy(std::shared_ptr<sessionCore> core, netutil::ConnPtr conn,
                                  std::chrono::nanoseconds headerTimeout);
    static Task<void> closeTunnel(std::shared_ptr<tunnel> t);

    Executor ex_;
    bool closed_ = false; // set once by Close; the loop orders every read after it
    Dialer dialer_;
    std::shared_ptr<StateChanges> stateChanges_;
    std::string clientId_;
    ReconnectCallback cb_;
    SessionSettings settings_;
    // Never sent on: closed by Close, which wakes every wait on it.
    Signal closing_;
    std::shared_ptr<sessionCore> core_;
};

Task<void> reconnectingSession::closed() {
    auto [ec] = co_await closing_.async_receive(nothrow);
    (void)ec;
}

Task<void> reconnectingSession::report(StateChange change) {
    bool sent = co_await send(*stateChanges_, std::move(change));
    (void)sent;
}

Task<AuthResult> reconnectingSession::Auth(proto::AuthExtra extra) {
    // The copied pointer keeps this raw session alive across the await, even if a reconnect puts
    // another one into the core meanwhile.
    RawSessionPtr raw = core_->raw;
    if (!raw) co_return AuthResult{{}, Error(std::string(notConnected))};
    std::string id = clientId_;
    auto r = co_await raw->Auth(std::move(id), std::move(extra));
    if (!r) co_return AuthResult{{}, r.error()};
    if (!r->Error.empty()) {
        // Built before the response is moved away, because it reads the response's Error.
        Error refused(r->Error);
        co_return AuthResult{std::move(*r), std::move(refused)};
    }
    clientId_ = r->ClientId;
    co_return AuthResult{std::move(*r), std::nullopt};
}

// Only signals and returns; the run task reports the final change and closes the tunnels
// afterwards. A second call does nothing. closed_ is set before the channel closes, so a task
// woken by it already sees isClosed() true. Closing the raw session makes a pending Accept fail,
// which gets run out of its accept loop.
Result<void> reconnectingSession::Close() {
    if (closed_) return {};
    closed_ = true;
    closing_.close();
    if (RawSessionPtr raw = core_->raw) (void)raw->Close();
    return {};
}

Task<Result<TunnelPtr>> reconnectingSession::Listen(std::string protocol, proto::BindOpts opts,
                                                    std::shared_ptr<proto::BindExtra> extra) {
    RawSessionPtr raw = core_->raw;
    if (!raw) co_return fail(std::string(notConnected));
    // The server gets a copy, while the tunnel keeps the caller's object, so what the caller
    // writes into it later goes out with the next rebind. extra is dereferenced here and must not
    // be null.
    proto::BindExtra sent = *extra;
    std::string newId;
    auto r = co_await raw->Listen(std::move(protocol), std::move(opts), std::move(sent), std::move(newId));
    if (!r) co_return fail(r.error());
    if (!r->Error.empty()) co_return fail(r->Error);
    std::string id = r->ClientId;
    auto t = std::make_shared<tunnel>(ex_, core_, std::move(*r), std::move(extra));
    // A constructor cannot await, so the lock is taken first and the guard is made afterwards to
    // cover the scope.
    co_await core_->mu.lock();
    {
        AsyncLock guard(core_->mu);
        core_->tunnels[id] = t;
    }
    co_return TunnelPtr(t);
}

Task<void> reconnectingSession::run(std::shared_ptr<reconnectingSession> self) {
    StateChange none;
    auto r = co_await self->connect(std::move(none));
    Error end = r ? Error() : r.error();
    while (r) {
        RawSessionPtr raw = self->core_->raw;
        auto c = co_await raw->Accept();
        if (c) {
            spawn(self->ex_, handleProxy(self->core_, std::move(*c), self->settings_.proxyHeaderTimeout),
                  "proxied connection");
            continue;
        }
        // A raw session whose accepting failed is finished even if its
        // connection still stands.
        (void)raw->Close();
        raw.reset();
        giveMemoryBack();
        StateChange lost = c.error();
        r = co_await self->connect(std::move(lost));
        if (!r) end = r.error();
    }
    self->core_->log.Info("accept failed", "err", end);

    // The tunnels are copied under the lock and closed after its release, so no Close starts while
    // the map is being walked.
    std::vector<std::shared_ptr<tunnel>> all;
    co_await self->core_->mu.lockShared();
    {
        SharedAsyncLock guard(self->core_->mu);
        for (auto& [id, t] : self->core_->tunnels)
            all.push_back(t);
    }
    for (auto& t : all)
        spawn(self->ex_, closeTunnel(t), "closing tunnel");
}

Task<void> reconnectingSession::closeTunnel(std::shared_ptr<tunnel> t) {
    auto r = co_await t->Close();
    (void)r;
}

// Succeeds with the first attempt that does, and fails only after Close. lost is empty on the
// first connect and holds the accept error later. The first attempt is made without delay; a sleep
// follows only a failed one.
Task<Result<void>> reconnectingSession::connect(StateChange lost) {
    reliable::Backoff backoff(settings_.backoffMin, settings_.backoffMax);
    if (lost) {
        // Close makes Accept fail too, so a loss is logged only when nobody asked for it. It is
        // reported in both cases.
        if (!isClosed()) core_->log.Error("session closed, starting reconnect loop", "err", *lost);
        co_await report(std::move(lost));
    }
    while (!isClosed()) {
        RawSessionPtr raw;
        auto a = co_await attempt(&raw);
        if (a) {
            backoff.Reset();
            core_->log.Info("client session established");
            StateChange ok;
            co_await report(std::move(ok));
            co_return Result<void>{};
        }
        core_->log.Error("failed to reconnect session", "err", a.error());
        StateChange failed = a.error();
        co_await report(std::move(failed));
        // attempt sets raw once the dial has succeeded, so a failed callback or re-bind is cleaned
        // up here; a failed dial leaves it null.
        if (raw) (void)raw->Close();
        auto d = backoff.Next();
        core_->log.Debug("sleep before reconnect", "secs",
                         std::chrono::duration_cast<std::chrono::seconds>(d).count());
        // Close cuts the sleep short; the loop then ends at its check.
        auto sleep = sleepFor(d);
        auto woken = closed();
        auto slept = co_await (std::move(sleep) || std::move(woken));
        (void)slept;
    }
    StateChange last = Error("not reconnecting, session closed by the client side");
    co_await report(std::move(last));
    stateChanges_->close();
    co_return fail("reconnecting session closed");
}

Task<Result<void>> reconnectingSession::attempt(RawSessionPtr* out) {
    auto dial = dialer_();
    auto woken = closed();
    auto dialed = co_await (std::move(dial) || std::move(woken));
    if (dialed.index() == 1) co_return fail("reconnecting session closed");
    auto conn = std::get<0>(std::move(dialed));
    if (!conn) co_return fail(conn.error());
    // Close may also run after the dial has finished but before this task resumes. The race above
    // would then still yield the connection.
    if (isClosed()) {
        (void)(*conn)->Close();
        co_return fail("reconnecting session closed");
    }
    mux::Config mcfg = settings_.mux;
    if (mcfg.maxPeerStreams == 0) mcfg.maxPeerStreams = defaultMaxServerStreams;
    if (mcfg.maxReceiveWindow == 0) mcfg.maxReceiveWindow = defaultMaxReceiveWindow;
    mux::SessionPtr m = mux::Client(ex_, std::move(*conn), mcfg);
    RawSessionPtr raw = NewRawSession(std::move(m), settings_.heartbeat);
    *out = raw;
    // Set before the callback runs, because the callback gets this session and may call Auth on
    // it. Otherwise Auth would find no raw session or the previous one.
    core_->raw = raw;

    SessionPtr self = shared_from_this();
    auto cb = co_await cb_(std::move(self));
    if (!cb) co_return fail(cb.error());
    auto rebound = co_await rebind(std::move(raw));
    co_return rebound;
}

// Holds the shared lock through every exchange, so a concurrent Listen can add its tunnel only
// after the walk. The first failure ends the walk; connect then closes the raw session, and the
// next attempt starts again with the first tunnel.
Task<Result<void>> reconnectingSession::rebind(RawSessionPtr raw) {
    co_await core_->mu.lockShared();
    SharedAsyncLock guard(core_->mu);
    Result<void> res;
    for (auto& [id, t] : core_->tunnels) {
        std::string proto = t->bindResp().Proto;
        // The options come from the server's answer, not from the first request, so an address the
        // server assigned is asked for again.
        proto::BindOpts opts = t->bindResp().Opts;
        proto::BindExtra extra = *t->bindExtra();
        std::string tid = t->bindResp().ClientId;
        auto r = co_await raw->Listen(std::move(proto), std::move(opts), std::move(extra), std::move(tid));
        if (!r) {
            res = fail(r.error());
            break;
        }
        if (!r->Error.empty()) {
            res = fail(r->Error);
            break;
        }
    }
    co_return res;
}

Task<void> reconnectingSession::handleProxy(std::shared_ptr<sessionCore> core, netutil::ConnPtr conn,
                                            std::chrono::nanoseconds headerTimeout) {
    // The header comes with the stream's first frame; a stream that does not
    // bring it in time is closed, so it holds neither memory nor a place.
    auto read = proto::ReadProxyHeader(*conn);
    auto timed = co_await withTimeout(std::move(read), headerTimeout);
    Result<proto::ProxyHeader> h =
        timed ? std::move(*timed) : Result<proto::ProxyHeader>(fail(timed.error()));
    if (!h) {
        conn->Error("error reading proxy header", "err", h.error());
        (void)conn->Close();
        conn.reset();
        co_await giveMemoryBackLater();
        co_return;
    }
    std::shared_ptr<tunnel> t;
    co_await core->mu.lockShared();
    {
        SharedAsyncLock guard(core->mu);
        // The copied pointer lets the lock go before deliver, which can suspend and would
        // otherwise hold back writers such as Listen.
        if (auto it = core->tunnels.find(h->Id); it != core->tunnels.end()) t = it->second;
    }
    if (!t) {
        conn->Error("no tunnel found for proxy", "id", h->Id);
        (void)conn->Close();
        co_return;
    }
    netutil::ConnPtr pc = std::make_shared<proxyConn>(std::move(conn), proxyClientAddr(h->ClientAddr));
    co_await t->deliver(std::move(pc));
}

} // namespace

// HTTP and HTTPS share one options type, so only the protocol string tells them apart.
Task<Result<TunnelPtr>> Session::ListenHTTP(proto::HTTPOptions opts,
                                            std::shared_ptr<proto::BindExtra> extra) {
    proto::BindOpts o = std::move(opts);
    auto r = co_await listenAs(this, "http", std::move(o), std::move(extra));
    co_return r;
}
Task<Result<TunnelPtr>> Session::ListenHTTPS(proto::HTTPOptions opts,
                                             std::shared_ptr<proto::BindExtra> extra) {
    proto::BindOpts o = std::move(opts);
    auto r = co_await listenAs(this, "https", std::move(o), std::move(extra));
    co_return r;
}
Task<Result<TunnelPtr>> Session::ListenTCP(proto::TCPOptions opts, std::shared_ptr<proto::BindExtra> extra) {
    proto::BindOpts o = std::move(opts);
    auto r = co_await listenAs(this, "tcp", std::move(o), std::move(extra));
    co_return r;
}
Task<Result<TunnelPtr>> Session::ListenTLS(proto::TLSOptions opts, std::shared_ptr<proto::BindExtra> extra) {
    proto::BindOpts o = std::move(opts);
    auto r = co_await listenAs(this, "tls", std::move(o), std::move(extra));
    co_return r;
}
Task<Result<TunnelPtr>> Session::ListenSSH(proto::SSHOptions opts, std::shared_ptr<proto::BindExtra> extra) {
    proto::BindOpts o = std::move(opts);
    auto r = co_await listenAs(this, "ssh", std::move(o), std::move(extra));
    co_return r;
}

SessionPtr NewReconnectingSession(Executor ex, Dialer dialer, std::shared_ptr<StateChanges> stateChanges,
                                  ReconnectCallback callback, SessionSettings settings) {
    auto s = std::make_shared<reconnectingSession>(ex, std::move(dialer), std::move(stateChanges),
                                                   std::move(callback), std::move(settings));
    s->start();
    return s;
}

} // namespace tavro::client
