/*
 * Run accepts connections and spawns a Handle for each, while Play sends a canned request down the
 * same road. Handle puts metrics and session notices around serve, which replaces the connection
 * step by step with wrappers and then joins it to the local side. When capture is on, its two
 * callbacks share a queue of ids that pairs responses with requests by order alone. serve creates
 * that queue and closes it after the join.
 */
#include "tavro/tunnel/proxy_tunnel.h"

#include "lib/base/free_memory.h"
#include "lib/base/tcp_conn.h"
#include "lib/errpage/errpage.h"
#include "lib/id/id.h"
#include "lib/inspect/http.h"
#include "lib/tls/tls_conn.h"
#include "lib/tunnel/netutil/join.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/tunnel/canned_conn.h"
#include "tavro/tunnel/host_rewrite.h"
#include "tavro/tunnel/id_queue.h"
#include "tavro/tunnel/local_dial.h"
#include "tavro/tunnel/session.h"

#include <array>
#include <chrono>
#include <optional>

namespace tavro {

namespace {

// How many captured requests may wait for their responses.
constexpr std::size_t pendingIDs = 16;

// Each byte is widened before its shift, since a plain byte would become a signed int and a value
// of 0x80 or more shifted by 24 would reach the sign bit. The bytes 00 00 00 08 give 8.
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The client's IP address text when the address is a TCP one.
std::string remoteIP(const Addr& a) {
    if (a.network != "tcp") return "";
    auto hp = splitHostPort(a.address);
    if (!hp) return "";
    return hp->host;
}

// Taking self and conn by value keeps the tunnel and the connection alive in this task's frame,
// even after Run has returned.
Task<void> handleTask(std::shared_ptr<proxyTunnel> self, netutil::ConnPtr conn) {
    co_await self->Handle(conn);
}

// What the capture of one connection hands to every round trip it stores:
// shared by its callbacks rather than copied into each call.
struct captureContext {
    // This reference is strong, unlike the tunnel's own, so the store stays reachable for as long
    // as a callback of the connection exists.
    std::shared_ptr<tunnelSession> sess;
    std::shared_ptr<metrics::tunnelMetrics> metrics;
    std::shared_ptr<idQueue> nextID;
    std::string proto, tunnelName, remoteAddr;
    log::Logger log;
};

// The entry is stored before its id is queued, so that onResponse can find it by the id it pops.
// The id is queued even when the store refused the entry: pairing goes by order, and a missing id
// would attach later responses to the wrong requests.
Task<void> onRequest(std::shared_ptr<const captureContext> c, inspect::RequestPtr req) {
    std::string id = id::NewMonoHex();
    auto entry = std::make_shared<storage::InspectEntry>();
    entry->ID = id;
    entry->Proto = c->proto;
    entry->TunnelName = c->tunnelName;
    entry->RemoteAddr = c->remoteAddr;
    entry->Request = std::move(req);
    storage::EntryPtr stored = entry;
    auto put = co_await c->sess->store()->Put(id, std::move(stored));
    if (!put) c->log.Debug("failed to store request", "err", put.error());
    if (!c->nextID->tryPush(id)) {
        bool queued = co_await c->nextID->push(std::move(id));
        (void)queued; // the connection has ended; its response will never come
    }
}

// Takes the oldest waiting id, as HTTP/1 responses come in the order of their requests. A
// provisional response returns before that, because the final one for the same request still needs
// the id: a 100 followed by a 200 uses up one id, not two.
Task<void> onResponse(std::shared_ptr<const captureContext> c, inspect::ResponsePtr resp) {
    if (resp->Provisional()) co_return;
    std::optional<std::string> id;
    if (!c->nextID->tryPop(&id)) {
        auto popped = co_await c->nextID->pop();
        id = std::move(popped);
    }
    if (!id) co_return;
    auto got = c->sess->store()->Get(*id);
    if (!got) {
        c->log.Debug("failed to find request in store", "id", *id, "err", got.error());
        co_return;
    }
    auto prev = std::dynamic_pointer_cast<const storage::InspectEntry>(*got);
    if (!prev) co_return;
    // The stored entry is const and others may be holding it, so the response goes into a copy
    // that is put back under the same id.
    auto copy = std::make_shared<storage::InspectEntry>(*prev);
    copy->Response = std::move(resp);
    // Counted before the store is asked, so a failed Put loses the stored response but not the
    // metric.
    c->metrics->HTTPEnd(std::chrono::duration_cast<std::chrono::nanoseconds>(copy->Duration()));
    storage::EntryPtr stored = copy;
    auto put = co_await c->sess->store()->Put(*id, std::move(stored));
    if (!put) c->log.Debug("failed to store response", "err", put.error());
}

Task<void> noRequest(inspect::RequestPtr) {
    co_return;
}

// Ends a replay once its final response has been seen.
Task<void> closeOnFinal(std::shared_ptr<std::weak_ptr<Conn>> replayer, inspect::ResponsePtr resp) {
    if (resp->Provisional()) co_return;
    if (auto c = replayer->lock()) (void)c->Close();
}

} // namespace

// The weak pointer keeps the tunnel from prolonging the session's life. The raw one only
// identifies the session in State and says nothing about whether it still exists. A null session
// is accepted, and the metrics then have no parent.
proxyTunnel::proxyTunnel(client::TunnelPtr t, TunnelConfigPtr config, std::shared_ptr<tunnelSession> sess)
    : tunnel_(std::move(t)), config_(std::move(config)), sess_(sess), sessRaw_(sess.get()),
      metrics_(metrics::newTunnelMetrics(sess ? sess->metrics() : nullptr)) {}

tunnelState proxyTunnel::State() const {
    auto rb = tunnel_->RemoteBindConfig();
    return tunnelState{rb.URL, rb.Proto, metrics_->Snapshot(), sessRaw_, config_};
}

// Each connection gets its own task, so a slow one does not hold up the next Accept. The first
// failed Accept ends the loop, while connections already spawned run on.
Task<void> proxyTunnel::Run() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto c = co_await tunnel_->Accept();
        if (!c) co_return;
        auto conn = netutil::NewConn(std::move(*c), "typ", "proxy");
        spawn(ex, handleTask(self, std::move(conn)), "proxied connection");
    }
}

// The name is removed from the session even when closing the binding failed, and the caller gets
// the result of that close. Connections still being served are not waited for.
Task<Result<void>> proxyTunnel::Stop() {
    auto closed = co_await tunnel_->Close();
    if (auto sess = sess_.lock()) (void)sess->RemoveTunnel(config_->name());
    co_return closed;
}

Task<void> proxyTunnel::Handle(netutil::ConnPtr conn) {
    auto self = shared_from_this();
    // Held until the connection is over, so a session that is alive now stays alive through serve,
    // where capture uses it without a null check.
    auto sess = sess_.lock();
    metrics_->ConnStart();
    if (sess) sess->Notify();
    auto started = std::chrono::steady_clock::now();

    // Cleanup is explicit rather than in destructors: a task destroyed with
    // the loop at exit must not touch connections that are gone already.
    co_await serve(conn);
    (void)conn->Close();

    metrics_->ConnEnd(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started));
    if (sess) sess->Notify();
    // What the connection's buffers held is free once it ends; without this,
    // the agent would keep the size of its busiest moment.
    auto ex = co_await asio::this_coro::executor;
    giveMemoryBackSoon(ex);
}

Task<void> proxyTunnel::serve(netutil::ConnPtr conn) {
    auto ex = co_await asio::this_coro::executor;
    // c moves on to each step's wrapper, while conn remains the accepted connection, used for
    // logging here and closed by Handle. The order of steps is fixed by the bytes: the PostgreSQL
    // request precedes the TLS handshake, and rewriting and capture need plain text.
    netutil::ConnPtr c = conn;
    if (dynamic_cast<const pgConfig*>(config_.get())) {
        c = co_await pgPrelude(std::move(c));
        if (!c) co_return;
    }
    c = co_await terminateTLS(std::move(c));
    if (!c) co_return;
    // Rewriting wraps the connection before capture does, so the store gets requests as the local
    // service sees them.
    c = rewriteHost(std::move(c));
    std::shared_ptr<idQueue> nextID;
    if (config_->inspect() && !sess_.expired()) {
        nextID = std::make_shared<idQueue>(ex, pendingIDs);
        c = capture(ex, std::move(c), nextID);
    }

    std::string addr = config_->addr();
    auto dialed = co_await dialLocal(addr);
    std::optional<Error> dialErr;
    if (!dialed) dialErr = dialed.error();
    conn->Debug("dial private connection", "addr", addr, "err", dialErr);

    tavro::ConnPtr local;
    if (!dialed) {
        // A canned connection takes the service's place, so the join below runs as ever and a
        // captured request gets the 502 page as its response.
        local = handleProxyDown(conn, *dialErr);
    } else {
        local = std::move(*dialed);
    }

    auto counts = co_await netutil::Join(local, c);
    (void)counts;
    (void)local->Close();
    // Capture tasks still waiting to hand over an id give up; ids already
    // queued still reach their responses.
    if (nextID) nextID->close();
}

Task<netutil::ConnPtr> proxyTunnel::pgPrelude(netutil::ConnPtr conn) {
    // Without TLS termination here, the local server answers the client's
    // SSL request itself; everything passes through.
    auto* hasTLS = dynamic_cast<const hasTLSConfig*>(config_.get());
    if (!hasTLS || !hasTLS->tlsServerConfig()) co_return conn;

    for (;;) {
        std::array<std::uint8_t, 8> msg{};
        // Reads exactly 8 bytes, so nothing of the TLS handshake that follows an accepted request
        // is swallowed.
        auto r = co_await ReadFull(*conn, asio::buffer(msg));
        if (!r) {
            conn->Warn("failed to read postgres sslrequest message", "err", r.error());
            co_return nullptr;
        }
        conn->Debug("sslRequest", "bytes", id::hex(msg));
        std::uint32_t length = bigEndian32(msg.data());
        // The length counts itself and the code, 4 bytes each. A client that starts without asking
        // for TLS sends a longer startup message and is turned away here.
        if (length != 8) {
            conn->Warn("postgres sslrequest message has wrong length", "length", length);
            co_return nullptr;
        }
        std::uint32_t code = bigEndian32(msg.data() + 4);
        // A client that first asks for GSSAPI encryption is told no, as a
        // server without it would, and then asks for TLS.
        char answer = code == pgGSSENCRequestCode ? 'N' : 'S';
        // For an unknown code, answer already holds 'S', so this check has to come before the
        // write.
        if (code != pgSSLRequestCode && code != pgGSSENCRequestCode) {
            conn->Warn("illegal postgres request code", "code", code);
            co_return nullptr;
        }
        auto w = co_await conn->Write(asio::buffer(&answer, 1));
        if (!w) {
            conn->Warn("failed to write postgres handshake byte", "err", w.error());
            co_return nullptr;
        }
        if (answer == 'S') co_return conn;
    }
}

Task<netutil::ConnPtr> proxyTunnel::terminateTLS(netutil::ConnPtr conn) {
    auto* hasTLS = dynamic_cast<const hasTLSConfig*>(config_.get());
    if (!hasTLS) co_return conn;
    auto ctx = hasTLS->tlsServerConfig();
    // A replayed request has no local address and is never encrypted.
    if (!ctx || conn->LocalAddr().address.empty()) co_return conn;
    auto server = tls::TlsConn::Server(conn, ctx);
    if (!server) {
        conn->Warn("client failed TLS handshake", "err", server.error());
        co_return nullptr;
    }
    auto tlsConn = std::move(*server);
    auto hs = co_await tlsConn->Handshake();
    if (!hs) {
        conn->Warn("client failed TLS handshake", "err", hs.error());
        co_return nullptr;
    }
    conn->Debug("terminating TLS");
    co_return netutil::NewConn(std::move(tlsConn));
}

netutil::ConnPtr proxyTunnel::rewriteHost(netutil::ConnPtr conn) {
    auto* hh = dynamic_cast<const httpHostHeader*>(config_.get());
    if (!hh) return conn;
    std::string host = hh->hostHeader();
    if (host.empty()) return conn;
    auto publicHost = urlHost(tunnel_->RemoteBindConfig().URL);
    if (!publicHost) return conn;
    return netutil::NewConn(
        std::make_shared<hostRewritingConn>(std::move(conn), std::move(host), *publicHost));
}

// The session must be alive, which serve checks before calling.
netutil::ConnPtr proxyTunnel::capture(const Executor& ex, netutil::ConnPtr conn,
                                      std::shared_ptr<idQueue> nextID) {
    auto sess = sess_.lock();
    auto ctx = std::make_shared<captureContext>();
    ctx->sess = sess;
    ctx->metrics = metrics_;
    ctx->nextID = std::move(nextID);
    ctx->proto = tunnel_->RemoteBindConfig().Proto;
    ctx->tunnelName = config_->name();
    ctx->remoteAddr = remoteIP(conn->RemoteAddr());
    ctx->log = conn->Logger();
    std::shared_ptr<const captureContext> shared = std::move(ctx);

    inspect::HTTPArgs args;
    args.Conn = conn;
    // The lambda only passes its arguments on. onRequest takes the context by value, so its
    // coroutine frame owns a reference and does not depend on this callback object.
    args.ReqCallback = [shared](inspect::RequestPtr r) { return onRequest(shared, std::move(r)); };
    args.RespCallback = [shared](inspect::ResponsePtr r) { return onResponse(shared, std::move(r)); };
    // With a budget of 52428800 bytes, one copy may hold 5242880.
    args.MaxSize = sess->config().InspectDBSize / 10;
    args.Logger = shared->log;
    args.Invert = true;
    return netutil::NewConn(inspect::HTTP(ex, std::move(args)));
}

netutil::ConnPtr proxyTunnel::handleProxyDown(const netutil::ConnPtr& conn, const Error& err) {
    std::string addr = config_->addr();
    conn->Warn("failed to open private leg", "privaddr", addr, "err", err);
    std::string answer;
    if (config_->appProto() == "http") {
        conn->Debug("responding with 502", "err", err);
        answer = errpage::wireBytes(
            errpage::LocalTunnelFailure(tunnel_->RemoteBindConfig().URL, addr, err.message()));
    }
    return netutil::NewConn(std::make_shared<cannedConn>(std::move(answer), discard()));
}

// The canned client keeps its stream open after the request, so something has to end the join. The
// inspecting wrapper sees the final response and closes itself through the holder. That ends the
// client's stream, and Handle can return.
Task<void> proxyTunnel::Play(std::string raw) {
    auto ex = co_await asio::this_coro::executor;
    auto client = std::make_shared<cannedClientConn>(ex, std::move(raw));
    // The callback must exist before the connection it closes, so the holder is filled in
    // afterwards. It is weak because the connection owns the callback, and a strong pointer would
    // make the two keep each other alive.
    auto holder = std::make_shared<std::weak_ptr<Conn>>();

    inspect::HTTPArgs args;
    args.Conn = client;
    args.Invert = true;
    args.MaxSize = 0;
    args.ReqCallback = noRequest;
    args.RespCallback = [holder](inspect::ResponsePtr r) { return closeOnFinal(holder, std::move(r)); };
    tavro::ConnPtr replayer = inspect::HTTP(ex, std::move(args));
    *holder = replayer;
    auto conn = netutil::NewConn(std::move(replayer), "obj", "replay");
    co_await Handle(std::move(conn));
}

} // namespace tavro
