/*
 * Runs the life of the tunnel server: opens the listeners, limits who gets in, starts a task per
 * connection and winds everything down again. Start() has to come first, as it prepares the token,
 * the certificates and the limits that the rest reads. From accepted() on, a connection travels
 * together with its slot, which gives back its place in the counts when destroyed. The tables of
 * agents, clients and tunnels are shared by the tasks, and sweep() clears out what has been away
 * too long. Drain() stops accepting, waits for public connections and ends in Shutdown().
 */
#include "tavrod/server.h"

#include "lib/base/async.h"
#include "lib/base/hex.h"
#include "lib/base/tcp_conn.h"
#include "lib/gzip/gzip_conn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavro::tavrod {

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Says which listener a connection came from; accepted() chooses the limits and the task by it.
enum Kind { kindTunnel, kindHttp, kindHttps, kindTls, kindControl };

// Time allowed for an agent's TLS handshake.
constexpr auto handshakeTimeout = 10s;
// How far an agent stream's receive window may grow (see mux::Config).
constexpr std::uint32_t maxReceiveWindow = 1024 * 1024;

// Keeps each field of the ready line non-empty, so that a reader can split it at spaces.
std::string orDash(const std::string& s) {
    return s.empty() ? "-" : s;
}

// The token in path, or a new random one written there (mode 0600) when the
// file does not exist yet.
Result<std::string> loadOrMakeToken(const std::string& path) {
    // A file that exists but cannot be opened goes on to the creation below and fails there,
    // because O_EXCL refuses an existing path.
    std::ifstream in(path);
    if (in) {
        std::string token;
        in >> token;
        // Reading stops at white space, so just the first word of the file counts; an empty file
        // ends up here too.
        if (token.size() < 16)
            return fail(fmt::format("control token file {}: want a token of 16 or more characters", path));
        return token;
    }
    std::error_code ec;
    // The error is not looked at: if the directory is missing after this, open() fails and reports
    // it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // 16 bytes make 32 hex characters, well above the minimum demanded when the file is read back
    // at the next start.
    std::string token = randomHex(16);
    // O_EXCL keeps a file that appeared since the check above from being overwritten. The mode is
    // given at creation, so there is no moment at which others could read the token.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("create control token file {}: {}", path, std::strerror(errno)));
    std::string line = token + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // close() stands first in the condition so that it runs even after a failed write.
    if (::close(fd) != 0 || !ok)
        return fail(fmt::format("write control token file {}: {}", path, std::strerror(errno)));
    return token;
}

} // namespace

// Returns two characters per byte. Without randomness it aborts, as callers use the result as a
// secret and have no way to see a failure.
std::string randomHex(int n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    if (RAND_bytes(b.data(), n) != 1) {
        std::fprintf(stderr, "tavrod: no secure random source\n");
        std::abort();
    }
    return hexText(b);
}

std::string hostOf(const Addr& a) {
    std::string host = a.address;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    // Cuts when there is exactly one colon. A bare IPv6 address such as ::1 has more and is
    // returned whole.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon)
        host.resize(colon);
    return host;
}

Server::Server(Executor ex, Options opts)
    : ex_(std::move(ex)), opts_(std::move(opts)), log_(log::New("obj", "tavrod")) {}

Server::~Server() = default;

// Asks the socket, not the options, so a port given as 0 comes out as the one the system chose.
// Empty when the listener is off or closed.
std::string Server::bound(const std::shared_ptr<Acceptor>& a) {
    if (!a) return "";
    error_code ec;
    auto ep = a->local_endpoint(ec);
    if (ec) return "";
    return endpointText(ep);
}

// Returns the first error met. The accept and sweep tasks start after all the steps that can fail,
// so a failed start leaves no task running.
Result<void> Server::Start() {
    // The state directory is the configured one, else .tavrod under HOME, else .tavrod in the
    // current directory when HOME is unset or empty.
    std::string dir = opts_.stateDir;
    if (dir.empty()) {
        const char* home = std::getenv("HOME");
        dir = std::string(home && *home ? home : ".") + "/.tavrod";
    }
    // With the control endpoint off no token is made, and controlTokenMatches() then refuses
    // everybody.
    if (!isOff(opts_.controlAddr)) {
        controlTokenPath_ = opts_.controlTokenFile.empty() ? dir + "/control.token" : opts_.controlTokenFile;
        auto t = loadOrMakeToken(controlTokenPath_);
        if (!t) return fail(t.error());
        controlToken_ = *t;
    }
    // Without a configured certificate, one from a development authority kept in the state
    // directory is used.
    if (opts_.tlsCrt.empty()) {
        auto c = Certs::Development(dir, opts_.domain);
        if (!c) return fail(c.error());
        certs_ = std::move(*c);
        if (certs_->CaReplaced())
            log_.Warn("development authority replaced by one confined to the domain: agents and browsers "
                      "must trust the new ca.crt",
                      "ca", certs_->CaPath(), "domain", opts_.domain);
    } else {
        auto c = Certs::FromFiles(opts_.tlsCrt, opts_.tlsKey);
        if (!c) return fail(c.error());
        certs_ = std::move(*c);
    }
    auto tctx = certs_->TunnelContext(opts_.compress);
    if (!tctx) return fail(tctx.error());
    tunnelCtx_ = *tctx;
    // Only names a tunnel could have, so that even the 404 page of an unknown
    // name arrives over a certificate that verifies, and nothing else.
    auto pctx = certs_->PublicContext([this](const std::string& name) { return mayServeName(name); });
    if (!pctx) return fail(pctx.error());
    publicCtx_ = *pctx;

    // Holds references, so storing into acc below fills the server's own member.
    struct Want {
        const std::string& addr;
        std::shared_ptr<Acceptor>& acc;
        int kind;
    };
    Want wants[] = {{opts_.tunnelAddr, tunnelAcc_, kindTunnel},
                    {opts_.httpAddr, httpAcc_, kindHttp},
                    {opts_.httpsAddr, httpsAcc_, kindHttps},
                    {opts_.tlsAddr, tlsAcc_, kindTls},
                    {opts_.controlAddr, controlAcc_, kindControl}};
    // All addresses are bound before accepting starts on the first one: if the last is in use, no
    // client has been served yet.
    for (auto& w : wants) {
        // The tunnel listener is not optional, so its address goes to listenTcp whatever it says.
        if (w.kind != kindTunnel && isOff(w.addr)) continue;
        auto acc = listenTcp(ex_, w.addr);
        if (!acc) return fail(acc.error());
        w.acc = std::make_shared<Acceptor>(std::move(*acc));
    }
    for (auto& w : wants) {
        if (!w.acc) continue;
        // kind is copied into the callback, since wants is gone when Start() returns and the
        // callback runs long after.
        auto onConn = [this, kind = w.kind](ConnPtr c) { accepted(std::move(c), kind); };
        auto onFailure = [this](const Error& e) { log_.Warn("accept failed", "err", e); };
        spawn(ex_, acceptTcp(w.acc, onConn, onFailure), "tavrod accept");
    }
    // Every connection costs a descriptor: the limits in effect keep both
    // kinds within the process's allowance, with room for listeners, TCP
    // tunnels' ports and files.
    rlimit nofile{};
    // Assumed when the limit cannot be read.
    int fds = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        // Raises the soft limit towards the hard one, which needs no privilege. If that fails, the
        // old limit is what the sums below use.
        if (nofile.rlim_cur < nofile.rlim_max) {
            rlimit raised = nofile;
            raised.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 1 << 20);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) nofile = raised;
        }
        // Capped before the cast, as an unlimited value would not fit an int; the multiplication
        // by 3 below stays in range for the same reason.
        fds = static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20));
    }
    // With 1024 descriptors, agents get at most 128 and the public side 768 - 128 = 640. Neither
    // computed share falls below 16, and a configured public limit above 0 is taken as it is.
    maxAgents_ = std::min(opts_.maxAgents, std::max(16, fds / 8));
    maxPublic_ = opts_.maxPublicConns > 0 ? opts_.maxPublicConns : std::max(16, fds * 3 / 4 - maxAgents_);
    // Has to exist before sweep() runs, which waits on it; Shutdown() sends to it.
    stopSweep_ = std::make_unique<Signal>(ex_, 1);
    spawn(ex_, sweep(this), "tavrod sweep");
    started_ = true;
    log_.Info("tavrod started", "tunnel", tunnelAddr(), "http", httpAddr(), "https", httpsAddr(), "tls",
              tlsAddr(), "domain", opts_.domain, "control", controlAddr());
    return {};
}

std::string Server::ReadyLine() const {
    std::string line =
        fmt::format("tavrod ready tunnel={} http={} https={} tls={} ca={}", tunnelAddr(), orDash(httpAddr()),
                    orDash(httpsAddr()), orDash(tlsAddr()), orDash(certs_ ? certs_->CaPath() : ""));
    // Appended just when the endpoint is on, unlike the other fields, which show a dash.
    if (controlAcc_) line += " control=" + controlAddr();
    return line;
}

// Gives a slot, or null after counting the refusal under the name in what. The total is tested
// before the address, so a full server reports the total. The limits are inclusive: with max 2,
// the third is refused.
ConnSlotPtr Server::admit(const ConnCountsPtr& counts, int max, int maxPerIp, const std::string& ip,
                          const char* what) {
    if (counts->total >= max) {
        refused(std::string(what));
        return nullptr;
    }
    auto it = counts->byIp.find(ip);
    if (it != counts->byIp.end() && it->second >= maxPerIp) {
        refused(std::string(what) + "_per_ip");
        return nullptr;
    }
    return std::make_unique<ConnSlot>(counts, ip);
}

// Like admit(), but a full public side first tries to close a connection that is still waiting to
// send its request.
ConnSlotPtr Server::admitPublic(const std::string& ip) {
    if (publicConns_->total >= maxPublic_) {
        // The oldest connection that has not even sent its request makes room;
        // it frees its place as soon as its task ends.
        auto oldest = waiting_->conns.begin();
        if (oldest != waiting_->conns.end()) {
            // Closing makes the pending read of that connection fail, which ends its task and
            // releases its slot.
            if (auto c = oldest->second.lock()) (void)c->Close();
            // Erased at once, without waiting for the task, so that the next arrival picks a
            // different victim.
            waiting_->conns.erase(oldest);
            refused("public_waiting_evicted");
            // This path goes around admit(), so the limit per address has to be tested here as
            // well.
            auto it = publicConns_->byIp.find(ip);
            if (it != publicConns_->byIp.end() && it->second >= opts_.maxPublicConnsPerIp) {
                refused("public_conns_per_ip");
                return nullptr;
            }
            // Until the evicted task has ended, the total stands one above the maximum.
            return std::make_unique<ConnSlot>(publicConns_, ip);
        }
    }
    return admit(publicConns_, maxPublic_, opts_.maxPublicConnsPerIp, ip, "public_conns");
}

// Runs for each connection of the fixed listeners. Control connections take no slot, so an
// operator still gets in when the server is full.
void Server::accepted(ConnPtr c, int kind) {
    std::string ip = hostOf(c->RemoteAddr());
    const auto& o = opts_;
    ConnSlotPtr slot;
    if (kind == kindTunnel)
        slot = admit(agentConns_, maxAgents_, o.maxAgentsPerIp, ip, "agent_conns");
    else if (kind != kindControl)
        slot = admitPublic(ip);
    if (kind != kindControl && !slot) {
        // Refused before anything is read: the cheapest answer there is.
        (void)c->Close();
        return;
    }
    // Counted after admission: refused connections are not part of this total.
    if (kind != kindTunnel && kind != kindControl) publicTotal_++;
    switch (kind) {
    case kindTunnel:
        spawn(ex_, serveAgent(this, std::move(c), std::move(slot)), "tavrod agent");
        break;
    case kindHttp:
        spawn(ex_, servePublicHttp(this, std::move(c), false, std::move(slot)), "tavrod http");
        break;
    case kindHttps:
        spawn(ex_, servePublicHttp(this, std::move(c), true, std::move(slot)), "tavrod https");
        break;
    case kindTls:
        spawn(ex_, servePublicTls(this, std::move(c), std::move(slot)), "tavrod tls");
        break;
    default:
        spawn(ex_, serveControl(this, std::move(c)), "tavrod control");
        break;
    }
}

// Takes an agent's connection from the handshake to a running session. On an early return both
// slots go with the coroutine; on success they move into the session, which outlives this task.
Task<void> Server::serveAgent(Server* self, ConnPtr c, ConnSlotPtr slot) {
    // Until Auth the connection also takes a place among the unauthenticated,
    // which are few: they cost the handshake and hold memory for nothing.
    ConnSlotPtr unauth = self->admit(self->unauthenticated_, self->opts_.maxUnauthenticated,
                                     self->opts_.maxUnauthenticated, "", "unauthenticated");
    if (!unauth) {
        (void)c->Close();
        co_return;
    }
    auto made = serverTls(c, self->tunnelCtx_, 256 * 1024);
    if (!made) {
        self->log_.Warn("agent tls setup failed", "err", made.error());
        (void)c->Close();
        co_return;
    }
    auto tls = std::move(*made);
    // A peer that connects and stays silent would otherwise keep one of the few unauthenticated
    // places.
    tls->SetDeadline(Clock::now() + handshakeTimeout);
    auto hs = co_await tls->Handshake();
    tls->SetDeadline(noDeadline);
    if (!hs) {
        self->log_.Debug("agent tls handshake failed", "addr", c->RemoteAddr().str(), "err", hs.error());
        (void)tls->Close();
        co_return;
    }
    // The server may have begun to stop during the handshake. Shutdown() walks agents_ once, so a
    // session added afterwards would miss its goodbye.
    if (self->stopping_) {
        (void)tls->Close();
        co_return;
    }
    // The protocol agreed in the handshake decides whether the transport is wrapped in gzip.
    std::string alpn = tls->NegotiatedProtocol();
    auto transport = gzip::MaybeGzipConn(tls, alpn, self->log_);
    if (!transport) {
        (void)tls->Close();
        co_return;
    }
    mux::Config mcfg;
    // The session starts with the small allowance for peers that have not authenticated.
    mcfg.maxPeerStreams = static_cast<std::uint32_t>(self->opts_.maxAgentStreamsBeforeAuth);
    // A download through the tunnel is the agent writing to us: its window
    // grows while we pass on everything it sends.
    mcfg.maxReceiveWindow = maxReceiveWindow;
    auto session = mux::Server(self->ex_, *transport, mcfg);
    auto agent = std::make_shared<AgentSession>(*self, *transport, session, log::RandId(6));
    agent->alpn = alpn;
    agent->slot = std::move(slot);
    agent->unauthenticatedSlot = std::move(unauth);
    // The set keeps the session alive once this task has returned.
    self->agents_.insert(agent);
    self->log_.Info("agent connected", "id", agent->logId(), "addr", c->RemoteAddr().str(), "alpn", alpn);
    agent->Start();
}

// Stops new connections and leaves open ones alone. Drain and Shutdown both call it; closing a
// closed acceptor does nothing.
void Server::closeListeners() {
    error_code ec;
    for (auto* a : {&tunnelAcc_, &httpAcc_, &httpsAcc_, &tlsAcc_, &controlAcc_})
        if (*a) (*a)->close(ec);
    for (auto& [port, t] : tcpPorts_)
        if (t->acceptor) t->acceptor->close(ec);
}

// Takes effect once. A second call, or one after Shutdown(), returns without keeping or calling
// its done.
void Server::Drain(std::function<void()> done) {
    if (draining_ || stopping_) return;
    draining_ = true;
    spawn(ex_, drain(this, std::move(done)), "tavrod drain");
}

Task<void> Server::drain(Server* self, std::function<void()> done) {
    self->log_.Info("draining", "agents", self->agents_.size(), "public", self->publicConns_->total);
    self->closeListeners();
    // One task per agent, so that a slow one does not delay the others. The agent is a parameter
    // of the lambda and not a capture: parameters are copied into the coroutine, while captures
    // would die with the temporary lambda.
    for (const auto& agent : self->agents_)
        spawn(
            self->ex_,
            [](AgentPtr a) -> Task<void> {
                std::string why = "server shutting down";
                co_await a->GoAway(std::move(why));
            }(agent),
            "tavrod goaway");
    // Open public connections finish what they carry, up to the deadline.
    if (self->publicConns_->total > 0) {
        auto empty = std::make_shared<Signal>(self->ex_, 1);
        self->publicConns_->onEmpty = [empty] { trySend(*empty); };
        // Ends at the last connection's end or at the timeout; the outcome is not needed, since
        // the log below shows how many are left.
        auto drained = co_await withTimeout(recv(*empty), self->opts_.drainTimeout);
        (void)drained;
        self->publicConns_->onEmpty = nullptr;
    }
    self->log_.Info("drained", "public_left", self->publicConns_->total);
    self->Shutdown();
    if (done) done();
}

// Returns before the agents have been told: the goodbyes run as tasks, so the executor has to keep
// running for them to go out. Later calls do nothing.
void Server::Shutdown() {
    if (stopping_) return;
    stopping_ = true;
    log_.Info("shutting down", "agents", agents_.size());
    closeListeners();
    if (stopSweep_) trySend(*stopSweep_);
    for (const auto& agent : agents_)
        spawn(
            ex_,
            [](AgentPtr a) -> Task<void> {
                std::string why = "server shutting down";
                co_await a->GoAway(std::move(why));
                // Closing the session would send a second GOAWAY ("no error")
                // that hides the reason; the connection is simply closed.
                a->Drop();
            }(agent),
            "tavrod goaway");
}

// Releases tunnels and clients whose agent has been away for the reserve time. Until then a
// returning agent can find them.
Task<void> Server::sweep(Server* self) {
    // A quarter of the reserve time within bounds: 250ms gives 62.5ms, 100ms is lifted to 50ms and
    // ten minutes are cut to 30s. A release can thus come about one period late.
    auto period = std::clamp<std::chrono::nanoseconds>(self->opts_.reserve / 4, 50ms, 30s);
    for (;;) {
        auto sleep = sleepFor(period);
        auto stop = recv(*self->stopSweep_);
        // Waits for whichever comes first; index 1 is the stop signal, so shutdown need not sit
        // out a sleep.
        auto r = co_await (std::move(sleep) || std::move(stop));
        if (r.index() == 1 || self->stopping_) break;
        auto now = Clock::now();
        // Collected first, because removeTunnel() changes the table being walked.
        std::vector<TunnelPtr> expired;
        for (const auto& [id, t] : self->tunnels_)
            if (t->agent.expired() && now - t->detachedAt >= self->opts_.reserve) expired.push_back(t);
        for (const auto& t : expired) {
            self->log_.Info("tunnel released after its agent stayed away", "tunnel", t->id, "url", t->url);
            self->removeTunnel(t);
        }
        // Comes after the tunnels: a client whose last tunnel was released just above can go in
        // the same round.
        for (auto it = self->clients_.begin(); it != self->clients_.end();) {
            const Client& c = it->second;
            bool idle =
                c.agent.expired() && now - c.lastSeen >= self->opts_.reserve && self->tunnelsOf(c.id) == 0;
            it = idle ? self->clients_.erase(it) : std::next(it);
        }
    }
}

// Expects the exact prefix "Bearer ", in this case and with one space. An unset token matches
// nothing, not even an empty one.
bool Server::controlTokenMatches(const std::optional<std::string>& authorization) const {
    if (controlToken_.empty() || !authorization) return false;
    std::string_view v = *authorization;
    constexpr std::string_view scheme = "Bearer ";
    if (v.size() <= scheme.size() || v.substr(0, scheme.size()) != scheme) return false;
    v.remove_prefix(scheme.size());
    // Lengths are compared first, as the comparison reads the same number of bytes from both
    // sides. It takes equally long wherever the first difference lies, so timing does not reveal a
    // partly right token.
    return v.size() == controlToken_.size() && CRYPTO_memcmp(v.data(), controlToken_.data(), v.size()) == 0;
}

// Builds the new map aside, beginning with the tokens from flags, and swaps it in once all files
// were read. One unreadable file leaves the old tokens in force. Connected agents are not touched
// here.
Result<void> Server::ReloadAuthtokens() {
    std::map<std::string, std::string> fresh = opts_.flagAuthtokens;
    for (const auto& f : opts_.authtokensFiles) {
        auto r = ReadAuthtokens(f, fresh);
        if (!r) return r;
    }
    log_.Info("authtokens read again", "tokens", fresh.size());
    opts_.authtokens = std::move(fresh);
    return {};
}

// Lists clients that are away too, with online false and an empty address, until sweep() drops
// them.
bj::value Server::ClientsJson() const {
    bj::array list;
    for (const auto& [id, c] : clients_) {
        auto agent = c.agent.lock();
        bj::array tunnels;
        for (const auto& [tid, t] : tunnels_)
            if (t->clientId == id) tunnels.emplace_back(bj::string(tid));
        bj::object o;
        o["id"] = id;
        o["account"] = c.account;
        o["online"] = agent != nullptr && agent->alive();
        o["addr"] = agent ? agent->remote().str() : "";
        o["silenced"] = agent ? agent->silenced : false;
        o["compressed"] = agent ? gzip::isGzipProto(agent->alpn) : false;
        o["tunnels"] = std::move(tunnels);
        list.emplace_back(std::move(o));
    }
    bj::object out;
    out["clients"] = std::move(list);
    // Counts connections, including those not authenticated yet, so it can differ from the number
    // of clients online.
    out["agents"] = agents_.size();
    return out;
}

bj::value Server::TunnelsJson() const {
    bj::array list;
    for (const auto& [id, t] : tunnels_) {
        auto agent = t->agent.lock();
        bj::object o;
        o["id"] = id;
        o["client_id"] = t->clientId;
        o["proto"] = t->proto;
        o["url"] = t->url;
        o["host"] = t->host;
        o["port"] = t->port;
        o["online"] = agent != nullptr && agent->alive();
        // Open right now, whereas connections counts those since the tunnel was made.
        o["streams"] = t->streams;
        o["connections"] = t->connections;
        list.emplace_back(std::move(o));
    }
    bj::object out;
    out["tunnels"] = std::move(list);
    return out;
}

// Cuts the connection without a goodbye. The client's entry is left in place here, so it may
// return within the reserve time. False means the id is unknown or has no connection.
bool Server::DropClient(const std::string& clientId) {
    auto it = clients_.find(clientId);
    if (it == clients_.end()) return false;
    auto agent = it->second.agent.lock();
    if (!agent) return false;
    log_.Info("dropping agent connection", "clientid", clientId);
    agent->Drop();
    return true;
}

// Sets a flag on the current session, so a client that reconnects comes back on a new session
// without it.
bool Server::SilenceClient(const std::string& clientId, bool silent) {
    auto it = clients_.find(clientId);
    if (it == clients_.end()) return false;
    auto agent = it->second.agent.lock();
    if (!agent) return false;
    log_.Info(silent ? "heartbeats of agent silenced" : "heartbeats of agent answered again", "clientid",
              clientId);
    agent->silenced = silent;
    return true;
}

// An empty id addresses all agents. The number returned is how many were chosen; the messages
// themselves go out later, in their own tasks.
int Server::GoAway(const std::string& clientId) {
    int n = 0;
    for (const auto& agent : agents_) {
        if (!clientId.empty() && agent->clientId != clientId) continue;
        n++;
        spawn(
            ex_,
            [](AgentPtr a) -> Task<void> {
                std::string why = "goaway requested by operator";
                co_await a->GoAway(std::move(why));
            }(agent),
            "tavrod goaway");
    }
    return n;
}

} // namespace tavro::tavrod
