// The public side: HTTP and HTTPS routed by Host, TLS routed by SNI, TCP by
// port; each accepted connection becomes one stream to the tunnel's agent.
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "tavrod/http_front.h"
#include "tavrod/request_gate.h"
#include "tavrod/server.h"
#include "tavrod/sni.h"

namespace tavro::tavrod {

namespace {

using namespace std::chrono_literals;

// A public client has this long for its TLS handshake, its first request
// head or its ClientHello.
constexpr auto greetingTimeout = 20s;
// Separate from the time for the request head, which starts after the handshake: an HTTPS client
// can take up to 10s and then 20s more.
constexpr auto handshakeTimeout = 10s;
// After an answer of our own, what the client still sends is read and
// dropped for a while, so that closing does not reset the connection before
// the client has read the answer.
constexpr auto lingerTime = 2s;
// Whichever bound is reached first ends the wait, so a client that keeps uploading cannot hold the
// connection for long.
constexpr std::size_t lingerBytes = 256 * 1024;

// Counts a tunnel's open public connections for as long as it lives.
struct StreamCount {
    // Declared before byIp on purpose: members are initialised in this order, and byIp is built
    // from t.
    TunnelPtr t;
    ConnSlot byIp;
    StreamCount(TunnelPtr tp, std::string ip) : t(std::move(tp)), byIp(t->streamsByIp, std::move(ip)) {
        // streams falls again in the destructor, while connections is a running total.
        t->streams++;
        t->connections++;
    }
    ~StreamCount() { t->streams--; }
    // A copy would take one off streams twice for a single connection.
    StreamCount(const StreamCount&) = delete;
    StreamCount& operator=(const StreamCount&) = delete;
};

} // namespace

// Takes over the connection and returns once it is closed. If the answer or the shutdown of the
// write side fails, there is nothing to linger for and it closes at once.
Task<void> Server::answerAndClose(ConnPtr c, std::string response) {
    auto w = co_await c->Write(asio::buffer(response));
    if (w) {
        auto cw = co_await c->CloseWrite();
        if (cw) {
            // One deadline for the whole loop, not renewed per read, so a client that trickles
            // bytes does not extend it.
            c->SetReadDeadline(Clock::now() + lingerTime);
            std::unique_ptr<char[]> buf(new char[16 * 1024]);
            std::size_t dropped = 0;
            while (dropped < lingerBytes) {
                auto n = co_await c->Read(asio::buffer(buf.get(), 16 * 1024));
                if (!n) break;
                dropped += *n;
            }
        }
    }
    (void)c->Close();
}

// The common last step of the public listeners: checks that the agent is there and the tunnel has
// room, opens a stream to the agent and copies both ways until the end. initial is what was
// already read from the client. httpAnswers tells whether a refusal can be an HTTP page; TLS and
// TCP clients just see a close.
Task<void> Server::proxy(Server* self, TunnelPtr t, ConnPtr pub, std::string initial, bool httpAnswers) {
    auto agent = t->agent.lock();
    // A tunnel outlives its agent's connection while it is reserved, so a missing agent is an
    // ordinary case here.
    if (t->removed || !agent || !agent->alive()) {
        if (httpAnswers) {
            std::string page = offlineResponse(t->host);
            co_await answerAndClose(std::move(pub), std::move(page));
        } else {
            (void)pub->Close();
        }
        co_return;
    }
    std::string ip = hostOf(pub->RemoteAddr());
    auto mine = t->streamsByIp->byIp.find(ip);
    // One address gets a share of the tunnel's streams, so that a few
    // clients holding connections open cannot take all of them.
    bool overShare = mine != t->streamsByIp->byIp.end() &&
                     mine->second >= std::min(self->opts_.maxStreamsPerIp, self->opts_.maxStreams);
    // The share is capped by the tunnel's own limit: with 5 per address and 3 per tunnel, an
    // address gets 3. When both limits are hit, the refusal is counted under the address.
    if (t->streams >= self->opts_.maxStreams || overShare) {
        self->refused(overShare ? "tunnel_streams_per_ip" : "tunnel_streams");
        if (httpAnswers) {
            std::string page = busyResponse(t->host);
            co_await answerAndClose(std::move(pub), std::move(page));
        } else {
            (void)pub->Close();
        }
        co_return;
    }
    // No co_await lies between the checks above and this line, so another task on the same thread
    // cannot take the place in between. It is held until this coroutine ends, the copy included.
    StreamCount count(t, ip);
    std::string id = t->id;
    std::string clientAddr = pub->RemoteAddr().str();
    // Noted now, because initial is moved away in the next call and the count is needed after it.
    std::size_t initialBytes = initial.size();
    auto opened = co_await agent->OpenProxy(std::move(id), std::move(clientAddr), std::move(initial));
    if (!opened) {
        agent->log_.Debug("no stream for public connection", "tunnel", t->id, "err", opened.error());
        if (httpAnswers) {
            std::string page = offlineResponse(t->host);
            co_await answerAndClose(std::move(pub), std::move(page));
        } else {
            (void)pub->Close();
        }
        co_return;
    }
    // The copy can last for hours. Holding the session through it would keep t->agent from
    // expiring, and sweep() uses that to tell that the agent is gone.
    agent.reset();
    // These bytes went out with the opening of the stream, so the copy below does not see or count
    // them.
    self->bytes_->intoB += initialBytes;
    ConnPtr stream = std::move(*opened);
    auto join = netutil::Join(std::move(pub), std::move(stream), {},
                              joinOptions(self->opts_.idleTimeout, self->bytes_));
    (void)co_await std::move(join);
}

// Ends TLS if https is set, reads the first request head, picks the tunnel by Host and checks its
// password, then hands over to proxy(). slot is not used in the body: holding it as a parameter
// keeps the connection's place taken until the task ends.
Task<void> Server::servePublicHttp(Server* self, ConnPtr c, bool https, ConnSlotPtr slot) {
    // While this mark is set, admitPublic() may close the connection to make room for a new one.
    WaitingMark waiting(self->waiting_, c);
    ConnPtr conn = c;
    if (https) {
        auto made = serverTls(c, self->publicCtx_, 32 * 1024);
        if (!made) {
            self->log_.Warn("public tls setup failed", "err", made.error());
            (void)c->Close();
            co_return;
        }
        auto tls = std::move(*made);
        tls->SetDeadline(Clock::now() + handshakeTimeout);
        auto hs = co_await tls->Handshake();
        tls->SetDeadline(noDeadline);
        if (!hs) {
            self->log_.Debug("public tls handshake failed", "addr", c->RemoteAddr().str(), "err", hs.error());
            (void)tls->Close();
            co_return;
        }
        conn = tls;
    }
    // Covers the whole head, not a single read, so sending it byte by byte gains no time.
    conn->SetReadDeadline(Clock::now() + greetingTimeout);
    std::string buf;
    std::size_t searchFrom = 0;
    HeadScan head;
    for (;;) {
        std::size_t old = buf.size();
        // Grows by a full read, then shrinks to what arrived: 100 bytes held become 16484, and
        // after a read of 50 they are 150.
        buf.resize(old + 16 * 1024);
        auto n = co_await conn->Read(asio::buffer(buf.data() + old, 16 * 1024));
        if (!n) {
            (void)conn->Close();
            co_return;
        }
        buf.resize(old + *n);
        head = scanRequestHead(buf, searchFrom);
        if (head.state != HeadScan::State::NeedMore) break;
    }
    // Lifted before the copy, where a quiet keep-alive connection is normal; the idle timeout
    // given to the join takes over.
    conn->SetReadDeadline(noDeadline);
    waiting.done();
    // From here either t is set or answer is filled; the test of t below relies on it.
    std::string answer;
    TunnelPtr t;
    if (head.state == HeadScan::State::Bad) {
        answer = badRequestResponse(head.why);
    } else if (head.state == HeadScan::State::TooLarge) {
        answer = headTooLargeResponse();
    } else {
        auto& table = https ? self->httpsHosts_ : self->httpHosts_;
        auto it = table.find(head.host);
        if (it == table.end()) {
            answer = notFoundResponse(head.host);
        } else if (!it->second->basicAuth.empty() &&
                   !basicAuthMatches(head.authorization, it->second->basicAuth)) {
            answer = unauthorizedResponse();
        } else {
            t = it->second;
        }
    }
    if (!t) {
        co_await answerAndClose(std::move(conn), std::move(answer));
        co_return;
    }
    // Later requests on the connection are routed and checked too. The first
    // one's bytes, already read, pass through the same check.
    std::weak_ptr<Tunnel> routed = t;
    auto* table = https ? &self->httpsHosts_ : &self->httpHosts_;
    ConnPtr gated = GateRequests(conn, buf, [routed, table](const std::string& host, const auto& auth) {
        // Looked up afresh for each request. The host must still lead to the same tunnel object,
        // so a connection does not carry over when the name is released and taken by another
        // tunnel.
        auto it = table->find(host);
        auto want = routed.lock();
        if (!want || it == table->end() || it->second != want) return false;
        return want->basicAuth.empty() || basicAuthMatches(auth, want->basicAuth);
    });
    if (buf.empty()) {
        // The head that routed is not one the request framing can follow
        // (conflicting lengths and the like): refused, not passed on.
        std::string bad = badRequestResponse("malformed request");
        co_await answerAndClose(std::move(conn), std::move(bad));
        co_return;
    }
    co_await proxy(self, std::move(t), std::move(gated), std::move(buf), true);
}

// Routes by the server name in the ClientHello without ending TLS. The bytes read for that stay in
// buf and go to the agent first, so the handshake takes place behind the tunnel.
Task<void> Server::servePublicTls(Server* self, ConnPtr c, ConnSlotPtr slot) {
    WaitingMark waiting(self->waiting_, c);
    c->SetReadDeadline(Clock::now() + greetingTimeout);
    std::string buf;
    HelloScan hello;
    for (;;) {
        std::size_t old = buf.size();
        buf.resize(old + 4096);
        auto n = co_await c->Read(asio::buffer(buf.data() + old, 4096));
        if (!n) {
            (void)c->Close();
            co_return;
        }
        buf.resize(old + *n);
        hello = scanClientHello(buf);
        if (hello.state != HelloScan::State::NeedMore) break;
    }
    c->SetReadDeadline(noDeadline);
    waiting.done();
    TunnelPtr t;
    // A greeting that is not a readable ClientHello leaves t empty and gets the same alert as an
    // unknown name.
    if (hello.state == HelloScan::State::Done) {
        auto it = self->tlsHosts_.find(hello.serverName);
        if (it != self->tlsHosts_.end()) t = it->second;
    }
    if (!t) {
        self->log_.Debug("no tls tunnel for server name", "name", hello.serverName, "addr",
                         c->RemoteAddr().str());
        std::string alert(unrecognizedNameAlert());
        co_await answerAndClose(std::move(c), std::move(alert));
        co_return;
    }
    co_await proxy(self, std::move(t), std::move(c), std::move(buf), false);
}

// The port has already chosen the tunnel, so nothing is read first. There is no waiting mark
// either: these connections are not closed to make room for others.
Task<void> Server::servePublicTcp(Server* self, TunnelPtr t, ConnPtr c, ConnSlotPtr slot) {
    std::string none;
    co_await proxy(self, std::move(t), std::move(c), std::move(none), false);
}

// Uses admit() directly, so at the limit a new TCP connection is refused without evicting a
// waiting one, but it counts against the same public total.
void Server::acceptedTcp(const TunnelPtr& t, ConnPtr c) {
    auto slot =
        admit(publicConns_, maxPublic_, opts_.maxPublicConnsPerIp, hostOf(c->RemoteAddr()), "public_conns");
    if (!slot) {
        (void)c->Close();
        return;
    }
    publicTotal_++;
    spawn(ex_, servePublicTcp(this, t, std::move(c), std::move(slot)), "tavrod tcp");
}

} // namespace tavro::tavrod
