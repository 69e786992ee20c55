// Authentication, binding and releasing of tunnels, and the tables of names
// and ports they hold.
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/version.h"
#include "lib/tunnel/proto/unpack.h"
#include "tavrod/server.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tavro::tavrod {

namespace {

namespace bj = boost::json;

// Bounds the search in pickHost, which reports an error when every try hits a name in use.
constexpr int randomNameTries = 16;

// A DNS label: 1 to 63 characters with no hyphen at either end. Capitals are refused, so callers
// put user input through lowerCase first.
bool validLabel(std::string_view l) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    return std::all_of(l.begin(), l.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Dot-separated labels.
bool validName(std::string_view n, std::size_t max) {
    if (n.empty() || n.size() > max) return false;
    for (;;) {
        auto dot = n.find('.');
        // An empty label fails here, which rules out "a..b" as well as a leading or trailing dot.
        if (!validLabel(n.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        n.remove_prefix(dot + 1);
    }
}

// Checks an id chosen by the agent before it becomes a table key: 1 to 64 letters, digits, hyphens
// or underscores.
bool validTunnelId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::string lowerCase(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Ten letters and digits, starting with a letter.
std::string randomName() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char b[10];
    RAND_bytes(b, sizeof b);
    std::string s;
    // Only the first 26 characters are letters. A first byte of 27 gives 'b'; a later byte of 62
    // gives index 26, which is '0'.
    s += alphabet[b[0] % 26];
    for (std::size_t i = 1; i < sizeof b; i++)
        s += alphabet[b[i] % 36];
    return s;
}

// CRYPTO_memcmp needs equal lengths, so the sizes are compared first. For equal sizes the time
// taken does not depend on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Goes through the encoded text, so the value has the same form as on the wire. It is null if that
// text does not parse.
template <class T> bj::value toJson(const T& rec) {
    error_code ec;
    auto v = bj::parse(proto::Encode(rec), ec);
    return ec ? bj::value() : v;
}

} // namespace

// Checks the request and ties the connection to a client record, old or new. The protocol version
// is in the answer even when the request is refused. Setting a.clientId is what marks the
// connection as authenticated for Bind, Unbind and the deadline in AgentSession.
proto::AuthResp Server::Authenticate(AgentSession& a, const proto::Auth& req) {
    proto::AuthResp resp;
    resp.Version = std::string(protocolVersion);
    auto refuse = [&](std::string text) {
        log_.Info("auth refused", "id", a.logId(), "addr", a.remote().str(), "err", text);
        resp.Error = std::move(text);
        return resp;
    };
    // One connection is one client: a second Auth would give it a fresh
    // client id and with it a fresh allowance of tunnels.
    if (!a.clientId.empty()) return refuse("already authenticated on this connection");
    // A prepared refusal is used up by one request; the next Auth is judged normally.
    if (refuseAuth_) {
        std::string text = std::move(*refuseAuth_);
        refuseAuth_.reset();
        return refuse(std::move(text));
    }
    if (std::find(req.Version.begin(), req.Version.end(), protocolVersion) == req.Version.end())
        return refuse("unsupported protocol version: the server speaks version 2");
    const std::string& token = req.Extra.Authtoken;
    std::string account = "anonymous";
    // With no tokens configured, any token is accepted and the account stays "anonymous".
    // Otherwise the token must be known, and its account name is used unless that is empty.
    if (!opts_.authtokens.empty()) {
        auto known = findToken(token);
        if (!known)
            return refuse(token.empty() ? "authentication failed: an authtoken is required"
                                        : "authentication failed: unknown authtoken");
        if (!known->empty()) account = *known;
    }

    // A client id comes back to the agent that holds its cookie and token.
    Client* client = nullptr;
    // A wrong cookie or token is not an error: the agent simply gets a new id below, as if it had
    // sent none.
    if (!req.ClientId.empty()) {
        auto it = clients_.find(req.ClientId);
        if (it != clients_.end() && sameSecret(it->second.cookie, req.Extra.Cookie) &&
            sameSecret(it->second.authtoken, token))
            client = &it->second;
    }
    if (!client) {
        std::string id = randomHex(16);
        Client& c = clients_[id];
        c.id = id;
        c.cookie = randomHex(16);
        c.authtoken = token;
        client = &c;
    }
    client->account = account;
    // Replaces an older connection of the same client. When that one ends later, AgentEnded sees
    // that the record no longer points to it and leaves the record alone.
    client->agent = a.weak_from_this();
    client->lastSeen = Clock::now();
    a.clientId = client->id;
    a.authtoken = token;
    // Without authtokens everyone shares one token, so what one holder may
    // bind is counted by the address it comes from instead.
    a.quotaKey = opts_.authtokens.empty() ? "ip " + hostOf(a.remote()) : "token " + token;
    // Comes after clientId is set, and releases the slot for unauthenticated connections.
    a.Authenticated();
    a.log_ = log_.New("obj", "agent", "id", a.logId(), "clientid", client->id);
    a.log_.Info("agent authenticated", "addr", a.remote().str(), "account", account, "os", req.Extra.OS,
                "version", req.Extra.Version);

    proto::AuthRespExtra extra{std::string(versionText), client->cookie, account, "self-hosted"};
    resp.ClientId = client->id;
    resp.Extra = toJson(extra);
    return resp;
}

// Null for "tcp" and unknown protocols, whose tunnels have no host name; callers must rule those
// out or test for null.
std::map<std::string, TunnelPtr>* Server::hostTable(const std::string& proto) {
    if (proto == "http") return &httpHosts_;
    if (proto == "https") return &httpsHosts_;
    if (proto == "tls") return &tlsHosts_;
    return nullptr;
}

std::optional<std::string> Server::findToken(const std::string& token) const {
    // Every token is compared, in constant time, so that the time taken does
    // not tell how much of a guess was right.
    std::optional<std::string> found;
    for (const auto& [known, account] : opts_.authtokens)
        if (sameSecret(known, token)) found = account;
    return found;
}

// Has three outcomes: an error when there is no room, a null pointer when there is room, or a
// detached tunnel that the caller has to remove once the new one stands. With a limit of 3 and
// three tunnels on the quota key, one of them detached, that one is returned.
Result<TunnelPtr> Server::roomFor(AgentSession& a) {
    int onConn = 0, ofQuota = 0;
    TunnelPtr oldestAway;
    for (const auto& [id, t] : tunnels_) {
        // lock() on an agent that is gone gives null, which never equals &a, so detached tunnels
        // do not count towards this connection.
        bool mine = t->agent.lock().get() == &a;
        if (mine) onConn++;
        // The quota spans connections and includes detached tunnels, unlike the count above.
        if (t->quotaKey != a.quotaKey) continue;
        ofQuota++;
        if (t->agent.expired() && (!oldestAway || t->detachedAt < oldestAway->detachedAt)) oldestAway = t;
    }
    if (onConn >= opts_.maxTunnels)
        return fail(fmt::format("too many tunnels: at most {} per connection", opts_.maxTunnels));
    if (ofQuota < opts_.maxTunnels) return TunnelPtr();
    // Names held for the account's own agents that went away give way, the
    // oldest first, so that reservations cannot pile up past the limit.
    if (!oldestAway) return fail(fmt::format("too many tunnels: at most {} per account", opts_.maxTunnels));
    return oldestAway;
}

// Detached tunnels count too, because AgentEnded leaves their clientId in place.
int Server::tunnelsOf(const std::string& clientId) const {
    int n = 0;
    for (const auto& [id, t] : tunnels_)
        if (t->clientId == clientId) n++;
    return n;
}

// Decides whether this client may use the host in the given table, and may remove a detached
// tunnel that holds it. It does not enter the name itself; Bind does that at the end.
Result<void> Server::claimHost(const std::string& host, const std::string& clientId,
                               const std::string& authtoken, std::map<std::string, TunnelPtr>& table) {
    // All three tables are searched, so a name in use over HTTP cannot be bound over HTTPS or TLS
    // by a different client.
    for (auto* tbl : {&httpHosts_, &httpsHosts_, &tlsHosts_}) {
        auto it = tbl->find(host);
        if (it == tbl->end()) continue;
        // A copy, because removeTunnel erases the table entry that the iterator points to.
        TunnelPtr t = it->second;
        if (!t->agent.expired()) {
            if (t->clientId != clientId)
                return fail(fmt::format("hostname {} is bound by another client", host));
            // One client may serve the same name over HTTP and HTTPS (and TLS),
            // but only once per listener.
            if (tbl == &table) return fail(fmt::format("hostname {} is already bound", host));
            continue;
        }
        // Held for an agent that went away: its own account may take it over
        // (an agent that restarted gets a new client id).
        if (t->authtoken != authtoken)
            return fail(fmt::format("hostname {} is bound by another client", host));
        // Only the entry for the same listener is in the way; a detached tunnel of the same
        // account in another table stays reserved.
        if (tbl == &table) removeTunnel(t);
    }
    return {};
}

// Returns the full host name for a new tunnel: from hostname if given, else from subdomain, else a
// random one. With the domain example.test, both the hostname "App.Example.Test." and the
// subdomain "App" lead to "app.example.test".
Result<std::string> Server::pickHost(const std::string& clientId, const std::string& authtoken,
                                     const std::string& hostname, const std::string& subdomain,
                                     std::map<std::string, TunnelPtr>& table) {
    std::string label;
    if (!hostname.empty()) {
        std::string h = lowerCase(hostname);
        // A fully qualified name may be written with a dot at the end; without this the last label
        // would be empty and the name refused.
        while (!h.empty() && h.back() == '.')
            h.pop_back();
        if (!validName(h, 253)) return fail(fmt::format("invalid hostname: {}", hostname));
        // One label under the domain and nothing else: a deeper name would
        // sit inside another tenant's cookie scope, the domain itself over
        // all of them, and a name elsewhere is not ours to serve.
        auto l = labelUnderDomain(h);
        if (!l)
            return fail(fmt::format("hostname {} is not allowed: tunnel names are NAME.{}", h, opts_.domain));
        label = *l;
    } else if (!subdomain.empty()) {
        label = lowerCase(subdomain);
        if (!validLabel(label)) return fail(fmt::format("invalid subdomain: {}", subdomain));
    }
    if (!label.empty()) {
        if (reservedName(label)) return fail(fmt::format("the name {} is reserved", label));
        std::string h = label + "." + opts_.domain;
        auto c = claimHost(h, clientId, authtoken, table);
        if (!c) return fail(c.error());
        return h;
    }
    for (int i = 0; i < randomNameTries; i++) {
        std::string h = randomName() + "." + opts_.domain;
        // Names held for agents that went away are still in the tables, so a random name never
        // takes over a reservation.
        bool used = httpHosts_.count(h) || httpsHosts_.count(h) || tlsHosts_.count(h);
        if (!used) return h;
    }
    return fail("no free name found, try again");
}

// Expects lower case, since validLabel refuses capitals. Under example.test, "app.example.test"
// gives "app", while "a.b.example.test" gives nothing because the rest contains a dot.
std::optional<std::string> Server::labelUnderDomain(std::string_view name) const {
    // The leading dot makes the match end at a label boundary; without it "badexample.test" would
    // pass for a name under example.test.
    std::string suffix = "." + opts_.domain;
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    std::string_view label = name.substr(0, name.size() - suffix.size());
    if (!validLabel(label)) return std::nullopt;
    return std::string(label);
}

bool Server::reservedName(const std::string& label) const {
    return std::find(opts_.reservedNames.begin(), opts_.reservedNames.end(), label) !=
           opts_.reservedNames.end();
}

// Applies the same two name rules as pickHost, but neither looks at the tables nor claims
// anything.
bool Server::mayServeName(const std::string& name) const {
    auto label = labelUnderDomain(name);
    return label && !reservedName(*label);
}

// Returns the port together with a listener already open on it, so no other program can take the
// port between the choice and its use.
Result<std::pair<int, std::shared_ptr<Acceptor>>>
Server::pickPort(const std::string& clientId, const std::string& authtoken, const std::string& addr) {
    auto tryBind = [&](int port) -> Result<std::shared_ptr<Acceptor>> {
        // An IPv6 address needs brackets before the port: "::1" and 5000 become "[::1]:5000".
        auto acc = listenTcp(ex_, fmt::format("{}:{}",
                                              opts_.tcpHost.find(':') != std::string::npos
                                                  ? "[" + opts_.tcpHost + "]"
                                                  : opts_.tcpHost,
                                              port));
        if (!acc) return fail(acc.error());
        return std::make_shared<Acceptor>(std::move(*acc));
    };
    if (!addr.empty()) {
        std::string portText = addr;
        // Only the port of a "host:port" text counts; a text without one, such as "2222", is read
        // as the number itself.
        if (auto hp = splitHostPort(addr); hp && !hp->port.empty()) portText = hp->port;
        int port = 0;
        auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars stops at the first character that is not a digit, so the end is checked as
        // well: "22x" is refused and not read as 22.
        if (ec != std::errc() || p != portText.data() + portText.size())
            return fail(fmt::format("invalid address: {}", addr));
        if (port < opts_.tcpPortMin || port > opts_.tcpPortMax)
            return fail(fmt::format("port {} is not allowed: TCP tunnels use ports {}-{}", port,
                                    opts_.tcpPortMin, opts_.tcpPortMax));
        if (auto it = tcpPorts_.find(port); it != tcpPorts_.end()) {
            TunnelPtr t = it->second;
            if (!t->agent.expired())
                return fail(t->clientId == clientId
                                ? fmt::format("port {} is already bound", port)
                                : fmt::format("port {} is bound by another client", port));
            if (t->authtoken != authtoken)
                return fail(fmt::format("port {} is bound by another client", port));
            // Also closes the old listener, which has to happen before tryBind or the port would
            // still be in use.
            removeTunnel(t);
        }
        auto acc = tryBind(port);
        if (!acc) return fail(fmt::format("port {} is not available: {}", port, acc.error().message()));
        return std::pair{port, *acc};
    }
    // Both ends of the range are usable, hence the + 1: 20000 to 20009 are ten ports.
    int n = opts_.tcpPortMax - opts_.tcpPortMin + 1;
    unsigned start = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start);
    for (int i = 0; i < n; i++) {
        // Walks on from a random start and wraps at the end of the range: with those ten ports and
        // a start of 57, the first try is 20007, then 20008, 20009 and 20000.
        int port = opts_.tcpPortMin +
                   static_cast<int>((start + static_cast<unsigned>(i)) % static_cast<unsigned>(n));
        // Ports reserved for detached tunnels are skipped too. A port that another program holds
        // fails in tryBind, and the search moves on.
        if (tcpPorts_.count(port)) continue;
        auto acc = tryBind(port);
        if (acc) return std::pair{port, *acc};
    }
    return fail("no free port left for TCP tunnels");
}

std::string Server::urlFor(const std::string& scheme, const std::string& host,
                           const std::string& listenAddr) const {
    std::string port;
    if (auto hp = splitHostPort(listenAddr); hp) port = hp->port;
    bool standard =
        (scheme == "http" && port == "80") || ((scheme == "https" || scheme == "tls") && port == "443");
    if (standard || port.empty()) return scheme + "://" + host;
    return scheme + "://" + host + ":" + port;
}

// Takes the tunnel out of the tables and closes its TCP listener. The caller must pass a pointer
// of its own and not a reference into one of these tables, since erasing the entry would destroy
// what t refers to.
void Server::removeTunnel(const TunnelPtr& t) {
    // A second call does nothing. Bind also reads the flag, to see whether taking over a name has
    // already removed the tunnel chosen to make room.
    if (t->removed) return;
    t->removed = true;
    tunnels_.erase(t->id);
    if (auto* table = hostTable(t->proto)) {
        auto it = table->find(t->host);
        // Erases the entry only if it still holds this very tunnel, so that a newer one under the
        // same host stays.
        if (it != table->end() && it->second == t) table->erase(it);
    }
    if (t->proto == "tcp") {
        auto it = tcpPorts_.find(t->port);
        if (it != tcpPorts_.end() && it->second == t) tcpPorts_.erase(it);
        error_code ec;
        if (t->acceptor) t->acceptor->close(ec);
    }
}

// Grants a tunnel in a fixed order: checks on the connection and the protocol, then re-binding of
// a known tunnel, then room, then a name or port, and the table entries last. In these messages
// ClientId carries the tunnel's id, not the client's.
proto::BindResp Server::Bind(AgentSession& a, proto::Bind req) {
    proto::BindResp resp;
    resp.Proto = req.Proto;
    auto refuse = [&](std::string text) {
        a.log_.Info("bind refused", "proto", req.Proto, "err", text);
        resp.Error = std::move(text);
        return resp;
    };
    // Shared by new and re-bound tunnels, so a reconnecting agent gets the same id, URL, options
    // and token as before.
    auto granted = [&](const TunnelPtr& t) {
        resp.ClientId = t->id;
        resp.URL = t->url;
        resp.Proto = t->proto;
        resp.Opts = t->opts;
        resp.Extra = toJson(proto::BindRespExtra{t->token});
        return resp;
    };
    if (a.clientId.empty()) return refuse("not authenticated: send Auth first");
    if (stopping_ || draining_) return refuse("server shutting down");
    if (refuseBind_) {
        std::string text = std::move(*refuseBind_);
        refuseBind_.reset();
        return refuse(std::move(text));
    }
    // Refusing other names here is what lets the code below dereference hostTable's result once
    // "tcp" is ruled out.
    bool known = req.Proto == "http" || req.Proto == "https" || req.Proto == "tcp" || req.Proto == "tls";
    if (!known) return refuse(fmt::format("unknown protocol: {}", req.Proto));
    // The std::get calls below throw if Opts holds another protocol's record, so the options must
    // be unpacked and checked first.
    auto typed = proto::UnpackProtoOpts(req.Proto, req.Opts, req);
    if (!typed) return refuse(fmt::format("invalid options for {}: {}", req.Proto, typed.error().message()));
    if ((req.Proto == "http" && !httpAcc_) || (req.Proto == "https" && !httpsAcc_) ||
        (req.Proto == "tls" && !tlsAcc_))
        return refuse(fmt::format("this server does not serve {} tunnels", req.Proto));

    // Re-binding after a reconnection: the same tunnel, the same URL.
    const std::string& wantId = req.ClientId;
    if (!wantId.empty()) {
        if (auto it = tunnels_.find(wantId); it != tunnels_.end()) {
            TunnelPtr t = it->second;
            // Both are needed: the client id set by Auth and the token handed out when the tunnel
            // was first bound.
            if (t->clientId != a.clientId || !sameSecret(t->token, req.Extra.Token))
                return refuse(fmt::format("tunnel {} was not issued to this client", wantId));
            if (t->proto != req.Proto)
                return refuse(fmt::format("tunnel {} is a {} tunnel", wantId, t->proto));
            // Moves the tunnel to this connection. If the old one ends afterwards, AgentEnded
            // finds another agent here and does not detach it. The quota is not checked, as the
            // tunnel is already counted.
            t->agent = a.weak_from_this();
            t->detachedAt = {};
            a.log_.Info("tunnel bound again", "tunnel", t->id, "url", t->url);
            return granted(t);
        }
        if (!validTunnelId(wantId)) return refuse(fmt::format("invalid tunnel id: {}", wantId));
    }
    // Asked before a name or port is taken, but the tunnel it may name is removed only near the
    // end, so a bind refused in between does not cost that reservation.
    auto room = roomFor(a);
    if (!room) {
        refused("tunnels");
        return refuse(room.error().message());
    }

    auto t = std::make_shared<Tunnel>();
    // A tunnel id this server does not know (it restarted) is kept, with the
    // token the agent holds: the agent routes its streams by that id.
    t->id = wantId.empty() ? randomHex(12) : wantId;
    // The agent's own token is kept only when it came with an id; otherwise a new one is made.
    t->token = !wantId.empty() && !req.Extra.Token.empty() ? req.Extra.Token : randomHex(16);
    t->clientId = a.clientId;
    t->authtoken = a.authtoken;
    t->quotaKey = a.quotaKey;
    t->proto = req.Proto;
    if (req.Proto == "tcp") {
        const auto& o = std::get<proto::TCPOptions>(req.Opts);
        auto picked = pickPort(a.clientId, a.authtoken, o.Addr);
        if (!picked) return refuse(picked.error().message());
        t->port = picked->first;
        t->acceptor = picked->second;
        // The agent is told the public address under the server's domain, not the address it asked
        // for.
        t->opts = proto::TCPOptions{fmt::format("{}:{}", opts_.domain, t->port)};
        t->url = fmt::format("tcp://{}:{}", opts_.domain, t->port);
    } else {
        auto& table = *hostTable(req.Proto);
        std::string hostname, subdomain, auth;
        if (req.Proto == "tls") {
            const auto& o = std::get<proto::TLSOptions>(req.Opts);
            hostname = o.Hostname;
            subdomain = o.Subdomain;
        } else {
            const auto& o = std::get<proto::HTTPOptions>(req.Opts);
            hostname = o.Hostname;
            subdomain = o.Subdomain;
            auth = o.Auth;
            // An empty Auth means that no password is wanted; any other must hold a colon between
            // user and password.
            if (!auth.empty() && auth.find(':') == std::string::npos)
                return refuse("invalid Auth option: want user:password");
        }
        auto host = pickHost(a.clientId, a.authtoken, hostname, subdomain, table);
        if (!host) return refuse(host.error().message());
        t->host = *host;
        t->basicAuth = auth;
        if (req.Proto == "tls") {
            t->opts = proto::TLSOptions{t->host, subdomain};
            t->url = urlFor("tls", t->host, tlsAddr());
        } else {
            t->opts = proto::HTTPOptions{t->host, auth, subdomain};
            t->url = urlFor(req.Proto, t->host, req.Proto == "http" ? httpAddr() : httpsAddr());
        }
    }
    // Only now that the new tunnel stands does the reservation make room
    // (unless taking over a name already released it).
    if (TunnelPtr gives = *room; gives && !gives->removed) {
        log_.Info("reserved tunnel released to make room", "tunnel", gives->id, "url", gives->url);
        removeTunnel(gives);
    }
    // A weak pointer, so the tunnel does not keep the session alive; once it expires, the tunnel
    // counts as detached.
    t->agent = a.weak_from_this();
    tunnels_[t->id] = t;
    if (t->proto == "tcp") {
        tcpPorts_[t->port] = t;
        // The callback holds its own reference to the tunnel, so the object outlasts its removal
        // from the tables while the accept task still runs.
        auto onConn = [this, t](ConnPtr c) { acceptedTcp(t, std::move(c)); };
        spawn(ex_, acceptTcp(t->acceptor, onConn), "tavrod tcp tunnel");
    } else {
        (*hostTable(t->proto))[t->host] = t;
    }
    a.log_.Info("tunnel bound", "tunnel", t->id, "proto", t->proto, "url", t->url);
    return granted(t);
}

proto::UnbindResp Server::Unbind(AgentSession& a, const proto::Unbind& req) {
    proto::UnbindResp resp;
    auto it = tunnels_.find(req.ClientId);
    // An id that does not exist and one that belongs to another client get the same answer, so the
    // reply does not reveal which ids are in use.
    if (a.clientId.empty() || it == tunnels_.end() || it->second->clientId != a.clientId) {
        resp.Error = fmt::format("tunnel {} not found", req.ClientId);
        return resp;
    }
    // Copied first, because removeTunnel erases the entry behind the iterator.
    TunnelPtr t = it->second;
    a.log_.Info("tunnel released", "tunnel", t->id, "url", t->url);
    removeTunnel(t);
    return resp;
}

// Called by AgentSession::run when the session has died. Tunnels are detached and not removed:
// they stay in the tables, so the agent can bind them again, or its account can take over the name
// or port. roomFor gives up the one with the oldest detachedAt when the quota is full.
void Server::AgentEnded(AgentSession& a) {
    auto now = Clock::now();
    for (const auto& [id, t] : tunnels_) {
        // Skips tunnels that a newer connection has already bound again.
        if (t->agent.lock().get() != &a) continue;
        t->agent.reset();
        t->detachedAt = now;
    }
    if (!a.clientId.empty()) {
        auto it = clients_.find(a.clientId);
        // A client that has reconnected points to its new session, and that must not be cleared.
        if (it != clients_.end() && it->second.agent.lock().get() == &a) {
            it->second.agent.reset();
            it->second.lastSeen = now;
        }
    }
    // Drops the server's reference. The object outlives this call because run, the caller, holds
    // one of its own.
    agents_.erase(a.shared_from_this());
}

} // namespace tavro::tavrod
