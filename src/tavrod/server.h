// The tunnel server: agents connect over TLS and bind tunnels; public
// connections arrive on the HTTP, HTTPS, TLS and per-tunnel TCP listeners and
// are each carried to the agent on a stream of its multiplexed session.
//
// Everything runs on one executor; the tables below are touched only from
// its tasks and never left half-changed across a co_await.
#pragma once

#include "lib/tunnel/netutil/join.h"
#include "lib/tunnel/proto/msg.h"
#include "log/log.h"
#include "mux/heartbeat.h"
#include "tavrod/certs.h"
#include "tavrod/options.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace tavro::api {
class Router;
}

namespace tavro::tavrod {

// How the server joins a public connection and its stream: each end passed on
// as a half close (TLS included), a failure closing both, reads that start
// small and grow to a stream's window (256 KiB), and no join records (the
// server logs requests itself).
inline netutil::JoinOptions joinOptions(std::chrono::nanoseconds idle = {},
                                        std::shared_ptr<netutil::JoinCounts> meter = nullptr) {
    return {.halfClose = netutil::HalfClose::Always,
            .idle = idle,
            .meter = std::move(meter),
            .firstBuffer = 16 * 1024,
            .maxBuffer = 256 * 1024,
            .log = false,
            .closeAtEnd = true};
}

class Server;
class AgentSession;

// Connections of one kind: how many are open, in all and by address.
struct ConnCounts {
    int total = 0;
    std::unordered_map<std::string, int> byIp;
    std::function<void()> onEmpty; // called when total drops to 0
};

using ConnCountsPtr = std::shared_ptr<ConnCounts>;

// One place in a ConnCounts, given back when dropped. It shares the counts,
// since a connection's task may end after the server is gone.
class ConnSlot {
public:
    ConnSlot(ConnCountsPtr counts, std::string ip) : counts_(std::move(counts)), ip_(std::move(ip)) {
        counts_->total++;
        counts_->byIp[ip_]++;
    }
    ~ConnSlot() {
        if (--counts_->byIp[ip_] == 0) counts_->byIp.erase(ip_);
        if (--counts_->total == 0 && counts_->onEmpty) counts_->onEmpty();
    }
    ConnSlot(const ConnSlot&) = delete;
    ConnSlot& operator=(const ConnSlot&) = delete;

private:
    ConnCountsPtr counts_;
    std::string ip_;
};
using ConnSlotPtr = std::unique_ptr<ConnSlot>;

// Public connections still waiting for their request head or ClientHello, in
// the order they came: when all places are taken, the oldest of them gives
// way to a newcomer, so that idle connections cannot keep clients out.
struct Waiting {
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::weak_ptr<Conn>> conns;
};
using WaitingPtr = std::shared_ptr<Waiting>;

// A connection's entry in Waiting while it lasts.
class WaitingMark {
public:
    WaitingMark(WaitingPtr w, const ConnPtr& c) : w_(std::move(w)), id_(w_->next++) { w_->conns[id_] = c; }
    ~WaitingMark() { done(); }
    void done() {
        if (w_) w_->conns.erase(id_);
        w_.reset();
    }
    WaitingMark(const WaitingMark&) = delete;
    WaitingMark& operator=(const WaitingMark&) = delete;

private:
    WaitingPtr w_;
    std::uint64_t id_;
};
using AgentPtr = std::shared_ptr<AgentSession>;
using Acceptor = asio::ip::tcp::acceptor;

// Stream type of the streams the server opens for public connections (any
// type but the heartbeat's; the agent does not look at it).
inline constexpr mux::StreamType proxyStreamType = 3;
// Server version in AuthResp.
inline constexpr std::string_view protocolVersion = "2";

struct Tunnel {
    std::string id, token;
    std::string clientId, authtoken; // the owner
    std::string quotaKey;            // whose allowance of tunnels it uses
    std::string proto;               // "http", "https", "tcp", "tls"
    std::string host;                // http, https, tls
    int port = 0;                    // tcp
    std::string url;
    proto::BindOpts opts;              // as granted
    std::string basicAuth;             // "user:password", or empty
    std::weak_ptr<AgentSession> agent; // expired while the agent is away
    Clock::time_point detachedAt{};
    std::shared_ptr<Acceptor> acceptor;                         // tcp
    int streams = 0;                                            // open public connections
    ConnCountsPtr streamsByIp = std::make_shared<ConnCounts>(); // the same by client address
    std::uint64_t connections = 0;                              // all public connections so far
    bool removed = false;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

struct Client {
    std::string id, cookie, authtoken, account;
    std::weak_ptr<AgentSession> agent;
    Clock::time_point lastSeen{};
};

// One connected agent: its multiplexed session, the requests it sends, the
// heartbeat both ways, and the streams opened to it.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    AgentSession(Server& srv, ConnPtr transport, mux::SessionPtr session, std::string logId);

    void Start();
    // Closes the connection at once, as a broken network would.
    void Drop();
    // Ends the session in order (GOAWAY, then close).
    void Close();
    // Tells the agent that no more streams are accepted from it.
    Task<void> GoAway(std::string debug);
    // The agent passed Auth: it may now keep more streams open.
    void Authenticated();

    // A stream for one public connection: stream type, proxy header and the
    // bytes already read from the public side go out in its first frame.
    Task<Result<ConnPtr>> OpenProxy(std::string tunnelId, std::string clientAddr, std::string initial);

    bool alive() const { return !session_->dying(); }
    const std::string& logId() const { return logId_; }
    Addr remote() const { return transport_->RemoteAddr(); }

    std::string clientId; // empty until authenticated
    std::string authtoken;
    std::string quotaKey;  // the authtoken, or the address without authtokens
    bool silenced = false; // heartbeats are read but not answered
    Clock::time_point connectedAt;
    std::string alpn;
    // Held while the connection lasts, and until it authenticates.
    ConnSlotPtr slot, unauthenticatedSlot;

private:
    friend class Server;
    static Task<void> run(std::shared_ptr<AgentSession> self);
    static Task<void> handle(std::shared_ptr<AgentSession> self, mux::TypedStreamPtr s);
    static Task<void> respondHeartbeat(std::shared_ptr<AgentSession> self, mux::TypedStreamPtr s);
    static Task<void> authDeadline(std::weak_ptr<AgentSession> weak, std::chrono::nanoseconds limit);
    void onHeartbeat(std::chrono::nanoseconds latency);

    Server& srv_;
    ConnPtr transport_;
    mux::SessionPtr session_;
    std::shared_ptr<mux::TypedStreamSession> typed_;
    std::unique_ptr<mux::Heartbeat> heartbeat_;
    std::string logId_;
    log::Logger log_;
};

class Server {
public:
    Server(Executor ex, Options opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificates, binds every listener and starts serving.
    Result<void> Start();
    // "tavrod ready tunnel=... http=... https=... tls=... ca=..." with the
    // addresses actually bound.
    std::string ReadyLine() const;
    // GOAWAY to every agent, stop listening, close everything. Idempotent.
    void Shutdown();
    bool stopping() const { return stopping_; }
    bool draining() const { return draining_; }

    // Bound addresses ("" when off).
    std::string tunnelAddr() const { return bound(tunnelAcc_); }
    std::string httpAddr() const { return bound(httpAcc_); }
    std::string httpsAddr() const { return bound(httpsAcc_); }
    std::string tlsAddr() const { return bound(tlsAcc_); }
    std::string controlAddr() const { return bound(controlAcc_); }
    const Certs& certs() const { return *certs_; }
    const Options& options() const { return opts_; }
    const Executor& executor() const { return ex_; }

    // Operator and test controls (the JSON control endpoint calls these).
    boost::json::value ClientsJson() const;
    boost::json::value TunnelsJson() const;
    bool DropClient(const std::string& clientId);
    bool SilenceClient(const std::string& clientId, bool silent);
    void RefuseNextAuth(std::string text) { refuseAuth_ = std::move(text); }
    void RefuseNextBind(std::string text) { refuseBind_ = std::move(text); }
    // GOAWAY to one client's agent, or to all when clientId is empty; the
    // number of agents told.
    int GoAway(const std::string& clientId);

    // Whether an Authorization header carries the control token.
    bool controlTokenMatches(const std::optional<std::string>& authorization) const;
    // Path of the control token file ("" when the endpoint is off).
    const std::string& controlTokenPath() const { return controlTokenPath_; }
    // The counters in the Prometheus text format.
    std::string MetricsText() const;
    // Reads the authtokens files again (SIGHUP); agents already connected
    // stay, new Auths see the new set.
    Result<void> ReloadAuthtokens();
    // Stops accepting, sends GOAWAY to every agent and lets open public
    // connections finish; then Shutdown. done is called once all is closed.
    void Drain(std::function<void()> done);

    // Request handling for agents.
    proto::AuthResp Authenticate(AgentSession& a, const proto::Auth& req);
    proto::BindResp Bind(AgentSession& a, proto::Bind req);
    proto::UnbindResp Unbind(AgentSession& a, const proto::Unbind& req);
    void AgentEnded(AgentSession& a);

    const log::Logger& logger() const { return log_; }
    // Counts a refusal for the metrics ("tunnels", "public_conns", ...).
    void refused(const std::string& reason) { refusals_[reason]++; }

private:
    std::optional<std::string> findToken(const std::string& token) const;
    // Fails when a may bind no more tunnels; else the reservation of the same
    // account that must give way for one more (null when none must).
    Result<TunnelPtr> roomFor(AgentSession& a);
    static std::string bound(const std::shared_ptr<Acceptor>& a);
    // Admits a connection a listener of that kind accepted and starts serving it.
    void accepted(ConnPtr c, int kind);
    void acceptedTcp(const TunnelPtr& t, ConnPtr c);

    // Connection handlers.
    static Task<void> serveAgent(Server* self, ConnPtr c, ConnSlotPtr slot);
    static Task<void> servePublicHttp(Server* self, ConnPtr c, bool https, ConnSlotPtr slot);
    static Task<void> servePublicTls(Server* self, ConnPtr c, ConnSlotPtr slot);
    static Task<void> servePublicTcp(Server* self, TunnelPtr t, ConnPtr c, ConnSlotPtr slot);
    static Task<void> serveControl(Server* self, ConnPtr c);
    // Opens the tunnel's stream and copies until both sides are done.
    // With httpAnswers, a refused HTTP client gets a 502 or 503 page.
    static Task<void> proxy(Server* self, TunnelPtr t, ConnPtr pub, std::string initial, bool httpAnswers);
    static Task<void> answerAndClose(ConnPtr c, std::string response);
    // A place for a new connection from ip, or null (counted as refused).
    ConnSlotPtr admitPublic(const std::string& ip);
    ConnSlotPtr admit(const ConnCountsPtr& counts, int max, int maxPerIp, const std::string& ip,
                      const char* what);
    static Task<void> sweep(Server* self);
    static Task<void> drain(Server* self, std::function<void()> done);
    void closeListeners();

    // Binding.
    Result<std::string> pickHost(const std::string& clientId, const std::string& authtoken,
                                 const std::string& hostname, const std::string& subdomain,
                                 std::map<std::string, TunnelPtr>& table);
    Result<std::pair<int, std::shared_ptr<Acceptor>>>
    pickPort(const std::string& clientId, const std::string& authtoken, const std::string& addr);
    // Fails when host is held by another client (or already by this one on
    // the same listener); a tunnel of the same account whose agent went away
    // gives way.
    Result<void> claimHost(const std::string& host, const std::string& clientId, const std::string& authtoken,
                           std::map<std::string, TunnelPtr>& table);
    // The one label of name directly under the domain, if it is that.
    std::optional<std::string> labelUnderDomain(std::string_view name) const;
    bool reservedName(const std::string& label) const;
    // A name a tunnel could have: one label under the domain, not reserved.
    bool mayServeName(const std::string& name) const;
    std::string urlFor(const std::string& scheme, const std::string& host,
                       const std::string& listenAddr) const;
    void removeTunnel(const TunnelPtr& t);
    std::map<std::string, TunnelPtr>* hostTable(const std::string& proto);
    int tunnelsOf(const std::string& clientId) const;

    Executor ex_;
    Options opts_;
    log::Logger log_;
    std::unique_ptr<Certs> certs_;
    tls::SslContextPtr tunnelCtx_, publicCtx_;
    std::shared_ptr<Acceptor> tunnelAcc_, httpAcc_, httpsAcc_, tlsAcc_, controlAcc_;

    std::set<AgentPtr> agents_;
    std::unordered_map<std::string, Client> clients_;
    std::unordered_map<std::string, TunnelPtr> tunnels_;
    std::map<std::string, TunnelPtr> httpHosts_, httpsHosts_, tlsHosts_;
    std::map<int, TunnelPtr> tcpPorts_;

    std::optional<std::string> refuseAuth_, refuseBind_;
    std::string controlToken_, controlTokenPath_;
    std::shared_ptr<api::Router> controlRoutes_;
    std::map<std::string, std::uint64_t> refusals_;
    ConnCountsPtr agentConns_ = std::make_shared<ConnCounts>(),
                  unauthenticated_ = std::make_shared<ConnCounts>(),
                  publicConns_ = std::make_shared<ConnCounts>();
    int maxAgents_ = 0, maxPublic_ = 0; // in effect, after the descriptor limit
    std::uint64_t publicTotal_ = 0;
    WaitingPtr waiting_ = std::make_shared<Waiting>();
    // Bytes from public clients (intoB) and to them (intoA).
    std::shared_ptr<netutil::JoinCounts> bytes_ = std::make_shared<netutil::JoinCounts>();
    bool started_ = false;
    bool stopping_ = false;
    bool draining_ = false;
    std::unique_ptr<Signal> stopSweep_;
};

// n random bytes from the secure source as 2n lowercase hex digits.
std::string randomHex(int n);
// The host part of an address ("1.2.3.4:5" and "[::1]:5" give "1.2.3.4", "::1").
std::string hostOf(const Addr& a);

} // namespace tavro::tavrod
