// The server in-process, driven by scripted agents over TLS and the
// multiplexer, and by public clients on loopback.
#include "lib/base/testing.h"
#include "lib/tunnel/proto/io.h"
#include "lib/tunnel/proto/unpack.h"
#include "mux/stream.h"
#include "tavrod/testing.h"

#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <sys/stat.h>

namespace tavro::tavrod {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whether the far end closes c (end of stream or reset) before any byte
// arrives, as opposed to leaving it open.
Task<bool> closedByPeer(ConnPtr c) {
    // The bytes themselves are thrown away, since only the outcome of a single read matters, so a
    // small buffer is enough.
    char b[16];
    auto read = c->Read(asio::buffer(b));
    // The read ends in one of three ways. A time-out after 5 s leaves r empty, and the answer is
    // false. Arriving bytes leave a count in *r, and the answer is again false. A read that fails
    // within the time, by end of stream or reset, makes !*r true, and that alone counts as closed.
    CO_LET(r, withTimeout(std::move(read), 5s));
    co_return r && !*r;
}

std::string portOf(const std::string& addr) {
    return addr.substr(addr.rfind(':') + 1);
}

// Three connections share one client id here. The first gets it, the second reclaims it with the
// cookie, and the third names it without the cookie and must end up with a different one.
TEST(Server, AuthAssignsClientIdAndAnswersWithExtra) {
    Env env;
    // The coroutine lambda takes Env as a parameter instead of capturing it. Parameters are copied
    // into the coroutine's frame, while captures live in the lambda object, which a suspended
    // coroutine does not keep alive. Tests that need more values in the coroutine pass them the
    // same way.
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(a);
        EXPECT_EQ((*a)->alpn(), "1");
        CO_LET(r, (*a)->Auth("", proto::AuthExtra{}));
        CO_ASSERT(r);
        EXPECT_EQ(r->Error, "");
        // This is protocolVersion from server.h, the version of the protocol. It is separate from
        // the extra.Version checked below.
        EXPECT_EQ(r->Version, "2");
        EXPECT_EQ(r->ClientId.size(), 32u);
        proto::AuthRespExtra extra;
        CO_ASSERT(proto::Unpack(r->Extra, extra));
        EXPECT_EQ(extra.Version, "2.2.8");
        EXPECT_FALSE(extra.Cookie.empty());
        EXPECT_EQ(extra.AccountName, "anonymous");
        EXPECT_EQ(extra.PlanName, "self-hosted");

        // One connection is one client: a second Auth on it is refused, so
        // that it cannot collect client ids (and their allowances).
        CO_LET(second, (*a)->Auth("", proto::AuthExtra{}));
        CO_ASSERT(second);
        EXPECT_EQ(second->Error, "already authenticated on this connection");
        // The refused Auth must leave no trace in the client table either, so there is still
        // exactly one record.
        EXPECT_EQ(env->srv->ClientsJson().at("clients").as_array().size(), 1u);
        (*a)->Close();

        // The same id comes back to the holder of its cookie, a fresh one to
        // anyone else.
        CO_LET(b, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(b);
        proto::AuthExtra withCookie;
        withCookie.Cookie = extra.Cookie;
        // The first connection is already closed, so the client record has to outlive its
        // connection for the cookie to match anything.
        CO_LET(again, (*b)->Auth(r->ClientId, withCookie));
        CO_ASSERT(again);
        EXPECT_EQ(again->ClientId, r->ClientId);
        CO_LET(c, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(c);
        // The id is known to the server but comes without a cookie. The server does not answer
        // with an error: it hands out another id, so an agent with a lost cookie can still go on
        // as a new client.
        CO_LET(stranger, (*c)->Auth(r->ClientId, proto::AuthExtra{}));
        CO_ASSERT(stranger);
        EXPECT_NE(stranger->ClientId, r->ClientId);
    }(&env));
}

// Follows one connection through the whole path: bind, Host lookup, proxy header, request bytes,
// answer, half close, and then a second request in the direction that is still open.
TEST(Server, HttpRequestIsRoutedByHostWithProxyHeader) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        // The fields of HTTPOptions are the hostname, the basic auth pair and the subdomain, in
        // that order. Here only the subdomain is given, and the server completes it to
        // app.localhost, which it returns in the granted options.
        CO_LET(b, bindOk(a.get(), "http", proto::HTTPOptions{"", "", "app"}));
        std::string port = portOf(env->srv->httpAddr());
        EXPECT_EQ(b.URL, "http://app.localhost:" + port);
        EXPECT_EQ(b.Proto, "http");
        CO_ASSERT(std::holds_alternative<proto::HTTPOptions>(b.Opts));
        EXPECT_EQ(std::get<proto::HTTPOptions>(b.Opts).Hostname, "app.localhost");
        proto::BindRespExtra bx;
        CO_ASSERT(proto::Unpack(b.Extra, bx));
        EXPECT_FALSE(bx.Token.empty());

        CO_LET(pub, dial(env->srv->httpAddr()));
        CO_ASSERT(pub);
        // The Host header differs from the bound name in case and carries a port, so the lookup
        // works only if the server lowers the case and drops the port first. The bytes sent on to
        // the agent must still show the header as the client wrote it.
        std::string req =
            "POST /x HTTP/1.1\r\nHost: APP.localhost:" + port + "\r\nContent-Length: 5\r\n\r\nhello";
        CO_LET(w, pub->Write(asio::buffer(req)));
        CO_ASSERT(w);
        CO_LET(p, acceptProxied(a.get()));
        CO_ASSERT(p);
        // 0xFFFFFFFF is the stream type the heartbeat test configures for beats. A proxied stream
        // with that type would be taken for a heartbeat, so the server opens its streams with
        // proxyStreamType, which is 3.
        EXPECT_NE(p->type, 0xFFFFFFFFu);
        // ClientId in a bind response is the id of the tunnel, not of the client that
        // authenticated. The proxy header carries the same id, and that is how an agent with
        // several tunnels tells which one a stream belongs to.
        EXPECT_EQ(p->header.Id, b.ClientId);
        EXPECT_EQ(p->header.ClientAddr, pub->LocalAddr().str());
        // The request arrives as it was sent, head and body.
        std::string got(req.size(), '\0');
        // ReadFull waits for as many bytes as the buffer holds, so a request that arrives in
        // several pieces is still compared as a whole.
        CO_LET(rd, ReadFull(*p->conn, asio::buffer(got)));
        CO_ASSERT(rd);
        EXPECT_EQ(got, req);

        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        CO_LET(aw, p->conn->Write(asio::buffer(answer)));
        CO_ASSERT(aw);
        // Only the agent's sending side is closed. The server has to pass that on as a half close,
        // as joinOptions asks with HalfClose::Always. A full close here would make the later write
        // from the public side fail to arrive.
        CO_LET(cw, p->conn->CloseWrite());
        CO_ASSERT(cw);
        // The agent's half close reaches the public client as end of stream,
        // while the client's direction stays open.
        CO_LET(text, readAll(pub));
        EXPECT_EQ(text, answer);
        // The tail must be a complete request for the same host, because the server checks each
        // further request on a connection before passing it on. Arbitrary bytes would not get
        // through to the agent.
        std::string more = "GET /tail HTTP/1.1\r\nHost: app.localhost\r\n\r\n";
        CO_LET(w2, pub->Write(asio::buffer(more)));
        CO_ASSERT(w2);
        std::string tail(more.size(), '\0');
        CO_LET(rt, ReadFull(*p->conn, asio::buffer(tail)));
        CO_ASSERT(rt);
        EXPECT_EQ(tail, more);
        (void)pub->Close();
    }(&env));
}

// Covers the answers the server gives without involving an agent: unknown host, missing or wrong
// credentials, and requests it cannot accept. A request with the right credentials at the end
// shows that the tunnel itself works.
TEST(Server, PublicAnswersOfItsOwn) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_DO(bindOk(a.get(), "http", proto::HTTPOptions{"", "alice:s3cret", "locked"}));
        std::string addr = env->srv->httpAddr();
        struct Case {
            std::string request;
            std::string status;
            std::string contains;
        };
        // The name in the 404 page comes from the client, so it must be HTML-escaped, as the <b>
        // case checks. The last case carries the credentials that pass further down. With the
        // password question out of the way, its 400 can come only from the two Content-Length
        // headers.
        std::vector<Case> cases = {
            {getRequest("nobody.localhost"), "HTTP/1.1 404 Not Found", "Tunnel nobody.localhost not found"},
            {getRequest("<b>.localhost"), "HTTP/1.1 404 Not Found", "&lt;b&gt;.localhost"},
            {getRequest("locked.localhost"), "HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm="},
            // alice:wrong
            {getRequest("locked.localhost", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"),
             "HTTP/1.1 401 Unauthorized", ""},
            {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "missing Host header"},
            {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
            {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'x') + "\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large", ""},
            // Two lengths: where the request ends would be anyone's guess.
            {getRequest(
                 "locked.localhost",
                 "Authorization: Basic YWxpY2U6czNjcmV0\r\nContent-Length: 1\r\nContent-Length: 2\r\n"),
             "HTTP/1.1 400 Bad Request", "malformed request"},
        };
        for (const auto& c : cases) {
            CO_LET(text, httpRequest(addr, c.request));
            // On failure only the first 60 characters of the request are printed, since one of the
            // cases is more than 70000 bytes long.
            EXPECT_THAT(text, StartsWith(c.status)) << c.request.substr(0, 60);
            EXPECT_THAT(text, HasSubstr(c.contains));
        }

        // The right credentials pass.
        CO_LET(pub, dial(addr));
        CO_ASSERT(pub);
        std::string req = getRequest("locked.localhost", "Authorization: Basic YWxpY2U6czNjcmV0\r\n");
        CO_LET(w, pub->Write(asio::buffer(req)));
        CO_ASSERT(w);
        // That the request was let through shows in the stream reaching the agent. No answer is
        // needed, so both ends are simply closed.
        CO_LET(p, acceptProxied(a.get()));
        CO_ASSERT(p);
        (void)p->conn->Close();
        (void)pub->Close();
    }(&env));
}

// The server terminates TLS for an https tunnel: the client speaks TLS to the server, and the
// agent receives the plain HTTP request. Compare the tls tunnel below, where the agent does the
// handshake.
TEST(Server, HttpsTunnelOnHttpsListenerOnly) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_LET(b, bindOk(a.get(), "https", proto::HTTPOptions{"", "", "secure"}));
        EXPECT_EQ(b.URL, "https://secure.localhost:" + portOf(env->srv->httpsAddr()));

        // The plain listener does not know an https tunnel.
        CO_LET(plain, httpRequest(env->srv->httpAddr(), getRequest("secure.localhost")));
        EXPECT_THAT(plain, StartsWith("HTTP/1.1 404"));

        // A client that trusts the development authority verifies the name
        // (a wildcard under "localhost" would not do).
        CO_LET(tcp, dial(env->srv->httpsAddr()));
        CO_ASSERT(tcp);
        // The client offers h2 first, but the server must settle on http/1.1. It reads the request
        // head as HTTP/1 text to find the Host, and the agent expects those same bytes.
        auto tls = tlsClient(tcp, env->clientTls, "secure.localhost", {"h2", "http/1.1"});
        CO_ASSERT(tls);
        CO_LET(hs, tls->Handshake());
        CO_ASSERT(hs);
        EXPECT_EQ(tls->NegotiatedProtocol(), "http/1.1");
        std::string req = getRequest("secure.localhost");
        CO_LET(w, tls->Write(asio::buffer(req)));
        CO_ASSERT(w);
        CO_LET(p, acceptProxied(a.get()));
        CO_ASSERT(p);
        std::string got(req.size(), '\0');
        CO_LET(rd, ReadFull(*p->conn, asio::buffer(got)));
        CO_ASSERT(rd);
        EXPECT_EQ(got, req);
        std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
        CO_LET(aw, p->conn->Write(asio::buffer(answer)));
        CO_ASSERT(aw);
        CO_DO(p->conn->CloseWrite());
        // The agent's half close must also cross the TLS side, so that the client sees an end of
        // stream after the answer. Without it this read would not end by itself.
        CO_LET(text, readAll(tls));
        EXPECT_EQ(text, answer);
        (void)tls->Close();
    }(&env));
}

// The public side sends everything and half closes before the agent accepts the stream. The agent
// must still get the whole megabyte with an end of stream, and its answer must travel back
// afterwards.
TEST(Server, TcpTunnelCarriesBytesWithHalfClose) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        // No address is requested, so the server chooses a port from its configured range. The
        // granted address and the URL both report the choice.
        CO_LET(b, bindOk(a.get(), "tcp", proto::TCPOptions{}));
        CO_ASSERT(std::holds_alternative<proto::TCPOptions>(b.Opts));
        std::string granted = std::get<proto::TCPOptions>(b.Opts).Addr;
        int port = std::stoi(portOf(granted));
        EXPECT_GE(port, env->opts.tcpPortMin);
        EXPECT_LE(port, env->opts.tcpPortMax);
        EXPECT_EQ(b.URL, "tcp://" + granted);
        EXPECT_EQ(granted, "localhost:" + std::to_string(port));

        CO_LET(pub, dial("127.0.0.1:" + std::to_string(port)));
        CO_ASSERT(pub);
        // One megabyte is four times the 256 KiB that joinOptions allows for a buffer, so the data
        // cannot cross the server in a single read.
        std::string big(1 << 20, 'x');
        // A repeat length of 26 shares no period with power-of-two buffers. Losing 64 KiB, for
        // example, would shift the letters by 16, since 65536 = 26 * 2520 + 16, and the comparison
        // would fail.
        for (std::size_t i = 0; i < big.size(); i++)
            big[i] = static_cast<char>('a' + i % 26);
        CO_LET(w, pub->Write(asio::buffer(big)));
        CO_ASSERT(w);
        CO_DO(pub->CloseWrite());
        CO_LET(p, acceptProxied(a.get()));
        CO_ASSERT(p);
        EXPECT_EQ(p->header.Id, b.ClientId);
        CO_LET(got, readAll(p->conn));
        EXPECT_EQ(got.size(), big.size());
        // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print both megabytes
        // on a mismatch. The size check before it already tells whether bytes were lost.
        EXPECT_TRUE(got == big);
        std::string answer = "pong";
        CO_LET(aw, p->conn->Write(asio::buffer(answer)));
        CO_ASSERT(aw);
        CO_DO(p->conn->CloseWrite());
        CO_LET(back, readAll(pub));
        EXPECT_EQ(back, "pong");
        (void)pub->Close();
    }(&env));
}

// For a tls tunnel the server only reads the name from the ClientHello and then copies the
// encrypted bytes. The handshake takes place between the public client and the agent.
TEST(Server, TlsTunnelRoutedBySniWithoutTerminating) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_LET(b, bindOk(a.get(), "tls", proto::TLSOptions{"", "vault"}));
        EXPECT_EQ(b.URL, "tls://vault.localhost:" + portOf(env->srv->tlsAddr()));

        // Unknown name: an unrecognized_name alert, then the end.
        CO_LET(stray, dial(env->srv->tlsAddr()));
        CO_ASSERT(stray);
        auto strayTls = tlsClient(stray, insecureClientContext(), "nobody.localhost", {}, true);
        CO_ASSERT(strayTls);
        CO_LET(strayHs, strayTls->Handshake());
        // The refusal must reach the client as a TLS alert and not as a bare close, because only
        // the alert tells it that the name was the problem.
        EXPECT_FALSE(strayHs);
        if (!strayHs) {
            EXPECT_THAT(strayHs.error().message(), HasSubstr("unrecognized name"));
        }
        (void)strayTls->Close();

        CO_LET(tcp, dial(env->srv->tlsAddr()));
        CO_ASSERT(tcp);
        auto client = tlsClient(tcp, insecureClientContext(), "vault.localhost", {}, true);
        CO_ASSERT(client);
        // The handshake needs the agent's side, so it runs beside the accept.
        CO_LET(ex, asio::this_coro::executor);
        // The channel has room for one value, so the client's task can report and end even if
        // nobody is receiving yet.
        auto done = std::make_shared<Chan<bool>>(ex, 1);
        // The client and the channel are passed as shared pointers and so belong to the task's own
        // frame. They stay valid even if a failed assertion ends the outer coroutine early.
        spawn(ex, [](std::shared_ptr<tls::TlsConn> c, std::shared_ptr<Chan<bool>> done) -> Task<void> {
            CO_LET(hs, c->Handshake());
            EXPECT_TRUE(hs) << (hs ? "" : hs.error().message());
            std::string msg = "secret";
            if (hs) (void)co_await c->Write(asio::buffer(msg));
            // Sent whether or not the handshake succeeded, because the recv at the end of the test
            // would otherwise wait forever after a failure.
            trySend(*done, true);
        }(client, done));

        CO_LET(p, acceptProxied(a.get()));
        CO_ASSERT(p);
        EXPECT_EQ(p->header.Id, b.ClientId);
        // The agent holds the keys: it terminates TLS on the stream.
        auto serverCtx = env->srv->certs().TunnelContext(false);
        CO_ASSERT(serverCtx);
        auto agentMade = serverTls(p->conn, *serverCtx, 64 * 1024);
        CO_ASSERT(agentMade);
        auto agentSide = *agentMade;
        CO_LET(hs, agentSide->Handshake());
        CO_ASSERT(hs);
        // The server consumed the ClientHello to find the name, so it must hand those bytes on as
        // the start of the stream. That the agent can read the same name and finish the handshake
        // shows that nothing was lost.
        EXPECT_EQ(agentSide->ServerName(), "vault.localhost");
        std::string got(6, '\0');
        CO_LET(rd, ReadFull(*agentSide, asio::buffer(got)));
        CO_ASSERT(rd);
        EXPECT_EQ(got, "secret");
        CO_LET(ok, recv(*done));
        EXPECT_TRUE(ok);
        (void)client->Close();
        (void)agentSide->Close();
    }(&env));
}

// Takes an http and a tcp tunnel through a lost connection. The client comes back with its cookie,
// then binds again with the granted options, the tunnel id and the token from the first bind, and
// must get the same URLs.
TEST(Server, RebindAfterDroppedConnectionKeepsUrl) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a1, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(a1);
        CO_LET(auth, (*a1)->Auth("", proto::AuthExtra{}));
        CO_ASSERT(auth);
        proto::AuthRespExtra ax;
        CO_ASSERT(proto::Unpack(auth->Extra, ax));
        CO_LET(b, bindOk(a1->get(), "http", proto::HTTPOptions{}));
        proto::BindRespExtra bx;
        CO_ASSERT(proto::Unpack(b.Extra, bx));
        CO_LET(tcp, bindOk(a1->get(), "tcp", proto::TCPOptions{}));
        CO_ASSERT(std::holds_alternative<proto::TCPOptions>(tcp.Opts));
        proto::BindRespExtra tcpx;
        CO_ASSERT(proto::Unpack(tcp.Extra, tcpx));

        EXPECT_TRUE(env->srv->DropClient(auth->ClientId));
        // DropClient closes the server's end. Waiting for the agent's session to end makes sure
        // the following request meets a tunnel without an agent.
        CO_LET(dead, (*a1)->session()->Wait());
        (void)dead;
        // While the agent is away its name answers 502 and stays reserved.
        std::string host = std::get<proto::HTTPOptions>(b.Opts).Hostname;
        CO_LET(away, httpRequest(env->srv->httpAddr(), getRequest(host)));
        // 502 means the name is known but its agent is away. Once a tunnel is really gone the
        // answer is 404, as the unbind test shows.
        EXPECT_THAT(away, StartsWith("HTTP/1.1 502"));

        CO_LET(a2, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(a2);
        proto::AuthExtra extra;
        extra.Cookie = ax.Cookie;
        CO_LET(auth2, (*a2)->Auth(auth->ClientId, extra));
        CO_ASSERT(auth2);
        EXPECT_EQ(auth2->ClientId, auth->ClientId);
        proto::BindExtra again{false, bx.Token};
        // The first bind left the name to the server, so the agent now sends back the options as
        // granted. Sending the original empty options would not say which name it wants.
        CO_LET(b2, (*a2)->Bind("http", b.Opts, again, b.ClientId));
        CO_ASSERT(b2);
        EXPECT_EQ(b2->Error, "");
        EXPECT_EQ(b2->ClientId, b.ClientId);
        EXPECT_EQ(b2->URL, b.URL);
        proto::BindExtra tcpAgain{false, tcpx.Token};
        CO_LET(t2, (*a2)->Bind("tcp", tcp.Opts, tcpAgain, tcp.ClientId));
        CO_ASSERT(t2);
        // For a tcp tunnel the same URL means the same port, so the reservation has to cover ports
        // as well as names.
        EXPECT_EQ(t2->URL, tcp.URL);

        CO_LET(pub, dial(env->srv->httpAddr()));
        CO_ASSERT(pub);
        std::string req = getRequest(host);
        CO_LET(w, pub->Write(asio::buffer(req)));
        CO_ASSERT(w);
        CO_LET(p, acceptProxied(a2->get()));
        CO_ASSERT(p);
        EXPECT_EQ(p->header.Id, b.ClientId);
        (void)p->conn->Close();
        (void)pub->Close();

        // Someone else cannot take the tunnel over with its id alone.
        CO_LET(a3, authedAgent(env));
        CO_ASSERT(a3);
        // This agent sends the id, the options and the token of the first bind, but it
        // authenticated as a new client. The refusal rests on who the tunnel was issued to.
        CO_LET(stolen, a3->Bind("http", b.Opts, proto::BindExtra{false, bx.Token}, b.ClientId));
        CO_ASSERT(stolen);
        EXPECT_EQ(stolen->Error, "tunnel " + b.ClientId + " was not issued to this client");
    }(&env));
}

// The server keeps no record of this tunnel, yet it accepts the id and the token as the agent
// presents them. This way a restart of the server does not change an agent's URLs, provided the
// name is free.
TEST(Server, RebindOfUnknownIdAfterRestartKeepsIdAndName) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        // What an agent holds from a server that has since restarted.
        proto::HTTPOptions old{"old.localhost", "", "old"};
        CO_LET(r, a->Bind("http", old, proto::BindExtra{false, "tok"}, "abc123"));
        CO_ASSERT(r);
        EXPECT_EQ(r->Error, "");
        EXPECT_EQ(r->ClientId, "abc123");
        EXPECT_EQ(r->URL, "http://old.localhost:" + portOf(env->srv->httpAddr()));
        proto::BindRespExtra bx;
        CO_ASSERT(proto::Unpack(r->Extra, bx));
        EXPECT_EQ(bx.Token, "tok");
    }(&env));
}

// Runs through the refusals in an order that matters. First come those before and during Auth,
// then the bind errors, and at the end the limit of three tunnels, which counts on the binds made
// earlier by the same account.
TEST(Server, Refusals) {
    Options o = loopbackOptions();
    o.authtokens = {{"good", "alice"}, {"other", "bob"}};
    // The account "alice" reaches this limit exactly: "taken" on http, one tcp port, and "taken"
    // on https. Another successful bind by her earlier in the test would shift the point where the
    // limit is expected.
    o.maxTunnels = 3;
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        // Authentication.
        CO_LET(raw, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(raw);
        CO_LET(noBind, (*raw)->Bind("http", proto::HTTPOptions{}, proto::BindExtra{}, ""));
        CO_ASSERT(noBind);
        EXPECT_EQ(noBind->Error, "not authenticated: send Auth first");
        proto::AuthExtra bad;
        bad.Authtoken = "bad";
        // A failed Auth does not use up the connection. The same agent may try again, and the next
        // refusal, which comes with a valid token, proves that it was heard.
        CO_LET(refused, (*raw)->Auth("", bad));
        CO_ASSERT(refused);
        EXPECT_EQ(refused->Error, "authentication failed: unknown authtoken");
        // Applies to one Auth only: the agent below logs in with the same token and succeeds.
        env->srv->RefuseNextAuth("account suspended");
        proto::AuthExtra good;
        good.Authtoken = "good";
        CO_LET(once, (*raw)->Auth("", good));
        CO_ASSERT(once);
        EXPECT_EQ(once->Error, "account suspended");

        CO_LET(alice, authedAgent(env, "good"));
        CO_LET(bob, authedAgent(env, "other"));
        CO_ASSERT(alice && bob);
        CO_DO(bindOk(alice.get(), "http", proto::HTTPOptions{"", "", "taken"}));
        // A port of the range that nothing else on the machine holds just now.
        std::string held;
        // Another program may hold any given port, so the loop tries one after another and stops
        // at the first success. Failed attempts do not count towards the tunnel limit, while the
        // one success does.
        for (int p = env->opts.tcpPortMin + 7; p <= env->opts.tcpPortMax && held.empty(); ++p) {
            CO_LET(r, alice->Bind("tcp", proto::TCPOptions{std::to_string(p)}, proto::BindExtra{}, ""));
            CO_ASSERT(r);
            if (r->Error.empty()) held = std::to_string(p);
        }
        CO_ASSERT(!held.empty());

        struct Case {
            std::string proto;
            proto::BindOpts opts;
            std::string error;
        };
        std::string lo = std::to_string(env->opts.tcpPortMin), hi = std::to_string(env->opts.tcpPortMax);
        // Bob must fail in every case, and the text is compared in full because it is what the
        // agent's user sees. Two details show how names are normalised before the checks:
        // "localhost." is reported without its dot, and "API.localhost" is found to be the
        // reserved name api. Ports in the messages come from the options, since the range may
        // differ between runs.
        std::vector<Case> cases = {
            {"udp", boost::json::value(), "unknown protocol: udp"},
            {"ssh", boost::json::value(), "unknown protocol: ssh"},
            {"http", boost::json::value("text"),
             "invalid options for http: json: cannot unmarshal string into value of type proto.HTTPOptions"},
            {"http", proto::HTTPOptions{"", "", "taken"},
             "hostname taken.localhost is bound by another client"},
            {"https", proto::HTTPOptions{"taken.localhost", "", ""},
             "hostname taken.localhost is bound by another client"},
            {"http", proto::HTTPOptions{"", "", "Bad_Name"}, "invalid subdomain: Bad_Name"},
            // Names are one label under the domain: no other site's name, no
            // name inside another tenant's, not the domain itself.
            {"https", proto::HTTPOptions{"www.bank.example", "", ""},
             "hostname www.bank.example is not allowed: tunnel names are NAME.localhost"},
            {"http", proto::HTTPOptions{"login.taken.localhost", "", ""},
             "hostname login.taken.localhost is not allowed: tunnel names are NAME.localhost"},
            {"https", proto::HTTPOptions{"localhost.", "", ""},
             "hostname localhost is not allowed: tunnel names are NAME.localhost"},
            {"http", proto::HTTPOptions{"", "", "login.taken"}, "invalid subdomain: login.taken"},
            {"tls", proto::TLSOptions{"", "www"}, "the name www is reserved"},
            {"http", proto::HTTPOptions{"API.localhost", "", ""}, "the name api is reserved"},
            {"http", proto::HTTPOptions{"", "nopassword", ""}, "invalid Auth option: want user:password"},
            {"tcp", proto::TCPOptions{"localhost:80"},
             "port 80 is not allowed: TCP tunnels use ports " + lo + "-" + hi},
            {"tcp", proto::TCPOptions{held}, "port " + held + " is bound by another client"},
        };
        for (const auto& c : cases) {
            CO_LET(r, bob->Bind(c.proto, c.opts, proto::BindExtra{}, ""));
            CO_ASSERT(r);
            EXPECT_EQ(r->Error, c.error) << c.proto;
        }
        env->srv->RefuseNextBind("try later");
        CO_LET(later, bob->Bind("http", proto::HTTPOptions{}, proto::BindExtra{}, ""));
        CO_ASSERT(later);
        EXPECT_EQ(later->Error, "try later");

        // The same name twice on one listener, even by its owner; the limit.
        CO_LET(twice, alice->Bind("http", proto::HTTPOptions{"", "", "taken"}, proto::BindExtra{}, ""));
        CO_ASSERT(twice);
        EXPECT_EQ(twice->Error, "hostname taken.localhost is already bound");
        // Across listeners a name belongs to one client. Bob was refused "taken" on https although
        // only http was in use, while alice may have it on both.
        CO_DO(bindOk(alice.get(), "https", proto::HTTPOptions{"taken.localhost", "", ""}));
        CO_LET(over, alice->Bind("http", proto::HTTPOptions{}, proto::BindExtra{}, ""));
        CO_ASSERT(over);
        EXPECT_EQ(over->Error, "too many tunnels: at most 3 per connection");
        // More connections of the same account share its allowance...
        CO_LET(alice2, authedAgent(env, "good"));
        CO_ASSERT(alice2);
        CO_LET(more, alice2->Bind("tcp", proto::TCPOptions{}, proto::BindExtra{}, ""));
        // The new connection has bound nothing itself, so the allowance must be counted by
        // account. The message says "per account" here, and "per connection" where the agent's own
        // tunnels fill the limit.
        CO_ASSERT(more);
        EXPECT_EQ(more->Error, "too many tunnels: at most 3 per account");
        // ...and names held for its agents that went away give way, the
        // oldest first, instead of piling up.
        alice->Close();
        // Closing is noticed by the server a little later, hence the wait. The three agents left
        // are raw, bob and alice2.
        CO_LET(gone, waitFor([env] { return env->srv->ClientsJson().at("agents").as_uint64() == 3; }));
        CO_ASSERT(gone);
        CO_DO(bindOk(alice2.get(), "http", proto::HTTPOptions{"", "", "fresh"}));
        // All three places were taken by alice's tunnels, now without an agent. One of them was
        // removed to make room for "fresh", so the total is 3 - 1 + 1 = 3.
        EXPECT_EQ(env->srv->TunnelsJson().at("tunnels").as_array().size(), 3u);

        CO_LET(unknown, bob->Unbind("nope"));
        CO_ASSERT(unknown);
        EXPECT_EQ(unknown->Error, "tunnel nope not found");
    }(&env));
}

TEST(Server, UnbindReleasesTheName) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_LET(b, authedAgent(env));
        CO_ASSERT(a && b);
        CO_LET(bound, bindOk(a.get(), "http", proto::HTTPOptions{"", "", "shared"}));
        CO_LET(u, a->Unbind(bound.ClientId));
        CO_ASSERT(u);
        EXPECT_EQ(u->Error, "");
        // An explicit unbind leaves no reservation: the answer is 404 at once and not the 502 of a
        // tunnel whose agent is away.
        CO_LET(text, httpRequest(env->srv->httpAddr(), getRequest("shared.localhost")));
        EXPECT_THAT(text, StartsWith("HTTP/1.1 404"));
        CO_DO(bindOk(b.get(), "http", proto::HTTPOptions{"", "", "shared"}));
    }(&env));
}

TEST(Server, ReservationEndsAfterTheAgentStaysAway) {
    Options o = loopbackOptions();
    o.reserve = std::chrono::milliseconds(200);
    // The two agents need different tokens. A reservation gives way to its own account, so with a
    // shared token the early bind would succeed.
    o.authtokens = {{"a", ""}, {"b", ""}};
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env, "a"));
        CO_LET(b, authedAgent(env, "b"));
        CO_ASSERT(a && b);
        CO_DO(bindOk(a.get(), "http", proto::HTTPOptions{"", "", "brief"}));
        a->Close();
        CO_DO(a->session()->Wait());
        // This must run within the 200 ms of the reservation, so nothing slow may be put between
        // the close above and this bind.
        CO_LET(early, b->Bind("http", proto::HTTPOptions{"", "", "brief"}, proto::BindExtra{}, ""));
        CO_ASSERT(early);
        EXPECT_EQ(early->Error, "hostname brief.localhost is bound by another client");
        // Three times the reservation, which leaves the server time to notice the expiry and
        // remove the tunnel.
        CO_DO(sleepFor(std::chrono::milliseconds(600)));
        CO_DO(bindOk(b.get(), "http", proto::HTTPOptions{"", "", "brief"}));
    }(&env));
}

TEST(Server, HeartbeatsBothWaysAndSilence) {
    if (testEmulator())
        GTEST_SKIP() << "timing under " << testEmulator()
                     << ": beats over TLS must be answered within 150 ms";
    Options o = loopbackOptions();
    o.heartbeatInterval = std::chrono::milliseconds(50);
    o.heartbeatTolerance = std::chrono::milliseconds(150);
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        // An agent whose beats are answered keeps its session past many of
        // the server's own beats.
        auto beats = std::make_shared<std::vector<std::chrono::nanoseconds>>();
        auto cfg = env->agentConfig();
        // The agent's own beats: one every 50 ms, an answer expected within 150 ms, on streams of
        // type 0xFFFFFFFF. The server's beats are set separately in the options above.
        cfg.heartbeat = {std::chrono::milliseconds(50), std::chrono::milliseconds(150), 0xFFFFFFFF};
        cfg.onBeat = [beats](std::chrono::nanoseconds d) { beats->push_back(d); };
        CO_LET(a, TestAgent::Connect(cfg));
        CO_ASSERT(a);
        CO_LET(auth, (*a)->Auth("", proto::AuthExtra{}));
        CO_ASSERT(auth);
        CO_DO(sleepFor(std::chrono::milliseconds(500)));
        EXPECT_FALSE((*a)->session()->dying());
        // At 50 ms each, about ten beats fit into the 500 ms. Asking for three leaves room for a
        // slow machine.
        EXPECT_GE(beats->size(), 3u);
        for (auto d : *beats)
            EXPECT_GT(d.count(), 0);

        // Silenced: the agent's beats go unanswered and it reports a time-out.
        beats->clear();
        EXPECT_TRUE(env->srv->SilenceClient(auth->ClientId, true));
        CO_DO(sleepFor(std::chrono::milliseconds(400)));
        // A duration of zero is how a time-out is reported to onBeat. An answered beat has a
        // latency above zero, as checked above. The 400 ms slept leave room for a 50 ms interval
        // and the 150 ms tolerance.
        EXPECT_NE(std::find(beats->begin(), beats->end(), std::chrono::nanoseconds(0)), beats->end());

        // A peer that never answers the server's beats is dropped.
        CO_LET(tcp, dialTcp(env->srv->tunnelAddr()));
        CO_ASSERT(tcp);
        auto tls = tlsClient(*tcp, env->clientTls, "localhost");
        CO_ASSERT(tls);
        CO_LET(hs, tls->Handshake());
        CO_ASSERT(hs);
        CO_LET(ex, asio::this_coro::executor);
        // A bare multiplexer client without the heartbeat handling of TestAgent. Nothing on this
        // side accepts the streams that carry the server's beats, so they stay unanswered.
        auto mute = mux::Client(ex, tls);
        auto typed = std::make_shared<mux::TypedStreamSession>(mute);
        proto::Auth req;
        CO_LET(s, typed->OpenTypedStream(proto::AuthReq));
        CO_ASSERT(s);
        CO_DO(proto::WriteMsg(**s, req));
        // Auth gets its answer, so the connection works in every other respect and the missing
        // beats are what ends it.
        CO_LET(resp, proto::ReadMsg<proto::AuthResp>(**s));
        CO_ASSERT(resp);
        auto waited = mute->Wait();
        // The server should give up after roughly 50 + 150 = 200 ms. The limit of 3 s only keeps a
        // failing test from hanging.
        CO_LET(r, withTimeout(std::move(waited), std::chrono::seconds(3)));
        EXPECT_TRUE(r) << "a mute agent should have been dropped";
    }(&env));
}

TEST(Server, BadInputEndsOnlyThatRequestOrSession) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(good, authedAgent(env));
        CO_ASSERT(good);
        // This tunnel belongs to a separate agent. It is used at the very end to show that the
        // trouble on the other connections did not spread.
        CO_LET(bound, bindOk(good.get(), "http", proto::HTTPOptions{"", "", "steady"}));

        // Malformed JSON costs only that request.
        CO_LET(a, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(a);
        // A second wrapper around the agent's session gives access to raw streams, on which the
        // test can write bytes that TestAgent's own calls would not produce.
        auto typed = std::make_shared<mux::TypedStreamSession>((*a)->session());
        CO_LET(s, typed->OpenTypedStream(proto::AuthReq));
        CO_ASSERT(s);
        std::string junk = "{\"Version\": [\"2\"], \"ClientId\": \n";
        CO_DO((*s)->Write(asio::buffer(junk)));
        // Ends the input, so the server sees a document cut short. Without this it could go on
        // waiting for the rest.
        CO_DO((*s)->CloseWrite());
        CO_LET(resp, proto::ReadJSON(**s));
        EXPECT_FALSE(resp);
        // The same session is used again: the broken request must have ended only its own stream
        // and left the connection open for a proper Auth.
        CO_LET(ok, (*a)->Auth("", proto::AuthExtra{}));
        CO_ASSERT(ok);
        EXPECT_EQ(ok->Error, "");
        // So does a wrongly typed member, and a stream of an unknown type.
        CO_LET(s2, typed->OpenTypedStream(proto::BindReq));
        CO_ASSERT(s2);
        std::string wrong = "{\"Proto\": 7}\n";
        CO_DO((*s2)->Write(asio::buffer(wrong)));
        CO_LET(resp2, proto::ReadJSON(**s2));
        EXPECT_FALSE(resp2);
        CO_LET(s3, typed->OpenTypedStream(77));
        CO_ASSERT(s3);
        CO_LET(resp3, proto::ReadJSON(**s3));
        EXPECT_FALSE(resp3);
        EXPECT_FALSE((*a)->session()->dying());

        // Garbage on the connection ends that session only.
        CO_LET(tcp, dialTcp(env->srv->tunnelAddr()));
        CO_ASSERT(tcp);
        auto tls = tlsClient(*tcp, env->clientTls, "localhost");
        CO_ASSERT(tls);
        CO_LET(hs, tls->Handshake());
        CO_ASSERT(hs);
        // A RST frame of length 9.
        std::string frame("\x00\x00\x09\x00\x00\x00\x00\x03"
                          "123456789",
                          17);
        // The frame is 17 bytes, eight of header and nine of payload. The length is given to the
        // string explicitly because the data begins with a zero byte, where a plain literal would
        // end.
        CO_DO(tls->Write(asio::buffer(frame)));
        // This returns when the server closes the connection, so the check that follows runs after
        // the bad session has ended.
        CO_LET(rest, readAll(tls));
        (void)rest;

        CO_LET(pub, dial(env->srv->httpAddr()));
        CO_ASSERT(pub);
        std::string req = getRequest("steady.localhost");
        CO_LET(w, pub->Write(asio::buffer(req)));
        CO_ASSERT(w);
        CO_LET(p, acceptProxied(good.get()));
        CO_ASSERT(p);
        EXPECT_EQ(p->header.Id, bound.ClientId);
        (void)p->conn->Close();
        (void)pub->Close();
    }(&env));
}

// Each round starts a fresh server. The agent asks for compression both times, and only the
// server's option decides.
TEST(Server, CompressionOnlyWhenAllowed) {
    for (bool allowed : {false, true}) {
        Options o = loopbackOptions();
        o.compress = allowed;
        Env env(o);
        runAwait(env.io, [](Env* env, bool allowed) -> Task<void> {
            CO_LET(a, TestAgent::Connect(env->agentConfig(true)));
            CO_ASSERT(a);
            // The choice is made in the TLS handshake through ALPN. An agent that asks and is not
            // allowed falls back to plain "1" instead of failing, and the bytes that reach it are
            // the same either way.
            EXPECT_EQ((*a)->alpn(), allowed ? "1/gzip" : "1");
            CO_LET(auth, (*a)->Auth("", proto::AuthExtra{}));
            CO_ASSERT(auth);
            CO_LET(b, bindOk(a->get(), "http", proto::HTTPOptions{"", "", "zip"}));
            CO_LET(pub, dial(env->srv->httpAddr()));
            CO_ASSERT(pub);
            std::string req = getRequest("zip.localhost");
            CO_LET(w, pub->Write(asio::buffer(req)));
            CO_ASSERT(w);
            CO_LET(p, acceptProxied(a->get()));
            CO_ASSERT(p);
            std::string got(req.size(), '\0');
            CO_LET(rd, ReadFull(*p->conn, asio::buffer(got)));
            CO_ASSERT(rd);
            EXPECT_EQ(got, req);
            (void)p->conn->Close();
            (void)pub->Close();
        }(&env, allowed));
    }
}

// Sixty clients ask for different paths at once over one agent session. Each answer carries its
// own path, so bytes that end up on the wrong stream show up in the comparison.
TEST(Server, ManyConcurrentPublicConnectionsEachGetTheirOwnAnswer) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_LET(b, bindOk(a.get(), "http", proto::HTTPOptions{"", "", "busy"}));
        (void)b;
        auto ex = co_await asio::this_coro::executor;
        // The agent answers each stream with the path it was asked for.
        spawn(ex, [](std::shared_ptr<TestAgent> a) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            for (;;) {
                auto p = co_await a->Accept();
                // Accept fails when the session ends, and this is how the loop stops.
                if (!p) co_return;
                // Each stream gets a task of its own, so that a slow one does not hold up the
                // others and the streams really overlap.
                spawn(ex, [](ConnPtr c) -> Task<void> {
                    std::string head;
                    char buf[4096];
                    // The head may arrive in several reads, so it is collected until the blank
                    // line that ends it. These requests have no body.
                    while (head.find("\r\n\r\n") == std::string::npos) {
                        auto n = co_await c->Read(asio::buffer(buf));
                        if (!n) co_return;
                        head.append(buf, *n);
                    }
                    // Skips the four characters of "GET " and stops at the next space. In "GET /17
                    // HTTP/1.1" that space is at index 7, so 7 - 4 = 3 characters give "/17".
                    std::string path = head.substr(4, head.find(' ', 4) - 4);
                    std::string body(100000, path.back());
                    std::string resp = "HTTP/1.1 200 OK\r\nX-Path: " + path + "\r\n\r\n" + body;
                    (void)co_await c->Write(asio::buffer(resp));
                    (void)co_await c->CloseWrite();
                    (void)c->Close();
                }(p->conn));
            }
        }(a));
        constexpr int n = 60;
        // One slot per client, all created beforehand. Each task writes only its own slot, so the
        // vector never grows while tasks are using it.
        auto results = std::make_shared<std::vector<std::string>>(n);
        WaitGroup wg(ex);
        for (int i = 0; i < n; i++) {
            // Counted before the task is spawned. If the task did this itself, wait could find
            // zero and return too early.
            wg.add();
            spawn(ex,
                  [](Env* env, int i, std::shared_ptr<std::vector<std::string>> results,
                     WaitGroup* wg) -> Task<void> {
                      std::string req =
                          "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: busy.localhost\r\n\r\n";
                      CO_LET(text, httpRequest(env->srv->httpAddr(), std::move(req)));
                      (*results)[static_cast<std::size_t>(i)] = std::move(text);
                      wg->done();
                  }(env, i, results, &wg));
        }
        // The tasks hold a pointer to wg, which lives in this coroutine's frame, so the wait must
        // come before anything that leaves the scope.
        co_await wg.wait();
        for (int i = 0; i < n; i++) {
            const std::string& text = (*results)[static_cast<std::size_t>(i)];
            std::string path = "/" + std::to_string(i);
            EXPECT_THAT(text, StartsWith("HTTP/1.1 200 OK\r\nX-Path: " + path + "\r\n\r\n")) << i;
            // The 29 bytes are the fixed part of the head: 17 for the status line with its line
            // end, 8 for "X-Path: " and 4 for the two line ends. For "/7" the total is 100000 + 29
            // + 2 = 100031.
            EXPECT_EQ(text.size(), 100000 + 29 + path.size()) << i;
        }
    }(&env));
}

TEST(Server, StreamLimitPerTunnel) {
    Options o = loopbackOptions();
    o.maxStreams = 1;
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_DO(bindOk(a.get(), "http", proto::HTTPOptions{"", "", "narrow"}));
        CO_LET(first, dial(env->srv->httpAddr()));
        CO_ASSERT(first);
        std::string req = getRequest("narrow.localhost");
        CO_LET(w, first->Write(asio::buffer(req)));
        CO_ASSERT(w);
        // Once the agent has this stream, the tunnel's only place is taken for certain. Sending
        // the second request earlier would be a race.
        CO_LET(p, acceptProxied(a.get()));
        CO_ASSERT(p);
        CO_LET(second, httpRequest(env->srv->httpAddr(), req));
        EXPECT_THAT(second, StartsWith("HTTP/1.1 503"));
        (void)p->conn->Close();
        (void)first->Close();
    }(&env));
}

// Three limits in turn: connections that have not authenticated, streams on such a connection, and
// the size of a request document. Each is hit by one agent while another connection goes on
// working.
TEST(Server, AgentConnectionsStreamsAndRequestsAreBounded) {
    Options o = loopbackOptions();
    o.maxUnauthenticated = 2;
    o.maxAgentStreamsBeforeAuth = 3;
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        // Connections that never authenticate fill their few places; the next
        // one is closed, and an agent that authenticates gives its place back.
        CO_LET(a, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(a);
        // A plain TCP connection that never starts TLS. It takes a place as well, so together with
        // the first agent, not yet authenticated, both places are gone.
        CO_LET(idle, dial(env->srv->tunnelAddr()));
        CO_ASSERT(idle);
        CO_LET(refused, TestAgent::Connect(env->agentConfig()));
        EXPECT_FALSE(refused);
        CO_LET(r, (*a)->Auth("", proto::AuthExtra{}));
        CO_ASSERT(r && r->Error.empty());
        // There is room again because the first agent gave its place back by authenticating. The
        // idle connection still holds the other one.
        CO_LET(b, TestAgent::Connect(env->agentConfig()));
        CO_ASSERT(b);

        // Before Auth only a few streams may be open: b's heartbeat and two
        // half-written requests fill them, so its Auth is refused.
        auto typed = std::make_shared<mux::TypedStreamSession>((*b)->session());
        std::vector<mux::StreamPtr> held;
        for (int i = 0; i < 2; i++) {
            CO_LET(st, typed->OpenTypedStream(proto::AuthReq));
            CO_ASSERT(st);
            // The document is left unfinished and the stream open, so the server keeps waiting and
            // the stream keeps its place.
            std::string half = "{\"Version\": [";
            CO_DO((*st)->Write(asio::buffer(half)));
            // Holds on to the streams so that they stay open until the blocked Auth has been
            // tried.
            held.push_back(*st);
        }
        CO_LET(blocked, (*b)->Auth("", proto::AuthExtra{}));
        // Either outcome counts as refused: no response at all, or a response with an error in it.
        EXPECT_FALSE(blocked && blocked->Error.empty());

        // After Auth a request document is read up to its limit only.
        auto typedA = std::make_shared<mux::TypedStreamSession>((*a)->session());
        CO_LET(big, typedA->OpenTypedStream(proto::BindReq));
        CO_ASSERT(big);
        std::string doc =
            "{\"Proto\": \"http\", \"Opts\": {\"Auth\": \"" + std::string(20000, 'x') + "\"}}\n";
        CO_DO((*big)->Write(asio::buffer(doc)));
        CO_LET(none, proto::ReadJSON(**big));
        EXPECT_FALSE(none);
        // The document that was too long cost only its own stream: the same session can still
        // bind.
        CO_DO(bindOk(a->get(), "http", proto::HTTPOptions{"", "", "after"}));
        (void)idle->Close();
    }(&env));
}

// All clients here come from one loopback address. The counts are chosen so that the limit per
// address (2) is met first on one tunnel, and the limit for all connections (3) afterwards.
TEST(Server, PublicConnectionsAreBoundedInAllAndPerAddress) {
    Options o = loopbackOptions();
    o.maxPublicConns = 3;
    o.maxStreamsPerIp = 2;
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_LET(b, bindOk(a.get(), "tcp", proto::TCPOptions{}));
        std::string addr = "127.0.0.1:" + portOf(b.URL);
        // One address gets its share of the tunnel's streams...
        std::vector<ConnPtr> pubs;
        std::vector<ProxiedConn> streams;
        for (int i = 0; i < 2; i++) {
            CO_LET(c, dial(addr));
            CO_ASSERT(c);
            CO_DO(c->Write(asio::buffer("x", 1)));
            // Accepting the stream confirms that the connection has been counted before the next
            // one is opened.
            CO_LET(p, acceptProxied(a.get()));
            CO_ASSERT(p);
            pubs.push_back(c);
            streams.push_back(std::move(*p));
        }
        CO_LET(third, dial(addr));
        CO_ASSERT(third);
        CO_LET(thirdClosed, closedByPeer(third));
        EXPECT_TRUE(thirdClosed);
        EXPECT_EQ(env->srv->TunnelsJson().at("tunnels").at(0).at("streams"), 2);
        // ...and all public connections together stay under their limit. When
        // all places are taken, one that has not sent its request yet gives
        // way to a newcomer...
        CO_LET(waiting, dial(env->srv->httpAddr()));
        CO_ASSERT(waiting);
        // Gives the server time to accept this connection and list it as waiting. Two tunnel
        // connections and this one fill the three places.
        CO_DO(sleepFor(100ms));
        CO_LET(next, dial(env->srv->httpAddr()));
        CO_ASSERT(next);
        CO_LET(evicted, closedByPeer(waiting));
        EXPECT_TRUE(evicted);
        std::string req = getRequest("nobody.localhost");
        CO_DO(next->Write(asio::buffer(req)));
        CO_LET(page, readAll(next));
        EXPECT_THAT(page, StartsWith("HTTP/1.1 404"));
        (void)next->Close();
        // Builds a condition for waitFor that looks for the gauge with exactly this value. The
        // newline in the pattern matters: without it, a search for 2 would also match 20. The
        // inner lambda copies env and n, so it can be used after openNow has returned.
        auto openNow = [env](int n) {
            return [env, n] {
                return env->srv->MetricsText().find(fmt::format("tavrod_public_connections_open {}\n", n)) !=
                       std::string::npos;
            };
        };
        // The closed connection gives its place back a little later. The next steps need that
        // place, so the test waits for the count to fall to two.
        CO_LET(nextGone, waitFor(openNow(2)));
        EXPECT_TRUE(nextGone);
        // ...and when every place carries traffic, a newcomer is closed unread.
        CO_LET(b2, bindOk(a.get(), "tcp", proto::TCPOptions{}));
        CO_LET(c3, dial("127.0.0.1:" + portOf(b2.URL)));
        CO_ASSERT(c3);
        CO_DO(c3->Write(asio::buffer("x", 1)));
        CO_LET(p3, acceptProxied(a.get()));
        CO_ASSERT(p3);
        pubs.push_back(c3);
        streams.push_back(std::move(*p3));
        CO_LET(full, waitFor(openNow(3)));
        EXPECT_TRUE(full);
        CO_LET(last, dial(env->srv->httpAddr()));
        CO_ASSERT(last);
        // Nothing can give way now: the three open connections are already joined to streams, and
        // only those still waiting for a request are closed in favour of a newcomer.
        CO_LET(lastClosed, closedByPeer(last));
        EXPECT_TRUE(lastClosed);
        (void)waiting->Close();
        for (auto& c : pubs)
            (void)c->Close();
        for (auto& p : streams)
            (void)p.conn->Close();
    }(&env));
}

TEST(Server, IdlePublicConnectionIsClosed) {
    Options o = loopbackOptions();
    o.idleTimeout = 200ms;
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_LET(b, bindOk(a.get(), "tcp", proto::TCPOptions{}));
        CO_LET(c, dial("127.0.0.1:" + portOf(b.URL)));
        CO_ASSERT(c);
        CO_DO(c->Write(asio::buffer("x", 1)));
        CO_LET(p, acceptProxied(a.get()));
        CO_ASSERT(p);
        // Neither side sends anything more: both ends are closed, and the
        // tunnel's stream slot is free again.
        CO_LET(pubEnd, closedByPeer(c));
        EXPECT_TRUE(pubEnd);
        CO_LET(agentEnd, readAll(p->conn));
        // The byte sent before the silence still arrives, followed by the end of the stream.
        EXPECT_EQ(agentEnd, "x");
        CO_LET(freed,
               waitFor([env] { return env->srv->TunnelsJson().at("tunnels").at(0).at("streams") == 0; }));
        EXPECT_TRUE(freed);
    }(&env));
}

TEST(Server, ControlNeedsItsTokenAndRefusesWebPages) {
    Options o = loopbackOptions();
    // Port 0 lets the system choose a free one. The real address is read back through controlAddr.
    o.controlAddr = "127.0.0.1:0";
    Env env(o);
    runAwait(env.io, [](Env* env) -> Task<void> {
        std::ifstream f(env->srv->controlTokenPath());
        std::string token;
        // Reading with >> stops at white space, so a line end in the file does not become part of
        // the token.
        f >> token;
        CO_ASSERT(token.size() == 32);
        struct stat st {};
        CO_ASSERT(::stat(env->srv->controlTokenPath().c_str(), &st) == 0);
        // The mask leaves only the permission bits. The file must be readable and writable by its
        // owner and closed to everyone else, since the token gives full use of the endpoint.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string bearer = "Authorization: Bearer " + token + "\r\n";
        struct Case {
            std::string headers;
            std::string status;
            std::string line = "POST /api/goaway";
        };
        // Authorization and Origin are checked before the path is looked up, so the same unknown
        // path gives 401, 403 or 404 depending on the headers. Cases that name no line of their
        // own use the goaway request, and only the last of them gets through.
        std::vector<Case> cases = {
            {"", "HTTP/1.1 401"},
            // The checks come before routing: a path that names nothing says no more.
            {"", "HTTP/1.1 401", "GET /api/nothing"},
            {bearer + "Origin: null\r\n", "HTTP/1.1 403", "GET /api/nothing"},
            {bearer, "HTTP/1.1 404", "GET /api/nothing"},
            {"Authorization: Bearer " + std::string(32, '0') + "\r\n", "HTTP/1.1 401"},
            {"Authorization: Basic " + token + "\r\n", "HTTP/1.1 401"},
            // A page's cross-site request, even one that somehow knew the token.
            {bearer + "Origin: https://evil.example\r\n", "HTTP/1.1 403"},
            {bearer + "Origin: null\r\n", "HTTP/1.1 403"},
            {bearer, "HTTP/1.1 200"},
        };
        for (const auto& c : cases) {
            // A web page can send a POST with the type text/plain to another site without a
            // preflight request. The server therefore has to refuse it by its Origin header.
            std::string req = c.line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" +
                              c.headers + "Content-Length: 0\r\n\r\n";
            CO_LET(text, httpRequest(env->srv->controlAddr(), req));
            EXPECT_THAT(text, StartsWith(c.status)) << c.line << "\n" << c.headers;
        }
        // The counters, in the Prometheus text format.
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_DO(bindOk(a.get(), "http", proto::HTTPOptions{"", "", "counted"}));
        CO_LET(page, httpRequest(env->srv->httpAddr(), getRequest("nobody.localhost")));
        CO_LET(metrics, httpRequest(env->srv->controlAddr(),
                                    "GET /metrics HTTP/1.1\r\nHost: localhost\r\n" + bearer + "\r\n"));
        EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4"));
        // The line ends on both sides tie the match to a whole line, so a value such as 10 or a
        // longer metric name cannot pass for this one.
        EXPECT_THAT(metrics, HasSubstr("\ntavrod_agents_online 1\n"));
        EXPECT_THAT(metrics, HasSubstr("\ntavrod_tunnels{proto=\"http\"} 1\n"));
        // Only the request for nobody.localhost counts. The many requests to the control endpoint
        // are not public connections.
        EXPECT_THAT(metrics, HasSubstr("\ntavrod_public_connections_total 1\n"));
        EXPECT_THAT(metrics, HasSubstr("# TYPE tavrod_refusals_total counter"));
    }(&env));
}

// Credentials and host are checked for each request, not once per connection. The first request is
// valid every time, and the one behind it is for the same tunnel, for another tunnel, or without
// credentials.
TEST(Server, EveryRequestOnAKeepAliveConnectionIsRoutedAndChecked) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_LET(b, authedAgent(env));
        CO_ASSERT(a && b);
        CO_DO(bindOk(a.get(), "http", proto::HTTPOptions{"", "alice:s3cret", "locked"}));
        CO_DO(bindOk(b.get(), "http", proto::HTTPOptions{"", "", "open"}));
        std::string creds = "Authorization: Basic YWxpY2U6czNjcmV0\r\n";
        // The chunked body makes the server follow the framing, through the chunk of 5 bytes and
        // the closing chunk of 0, to find where the next request begins.
        std::string post = "POST /a HTTP/1.1\r\nHost: locked.localhost\r\n" + creds +
                           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        std::string second = getRequest("locked.localhost", creds);
        std::string elsewhere = getRequest("open.localhost");
        std::string unauthorized = getRequest("locked.localhost");
        struct Case {
            std::string next;
            bool passes;
        };
        std::vector<Case> cases = {{second, true}, {elsewhere, false}, {unauthorized, false}};
        for (const auto& c : cases) {
            CO_LET(pub, dial(env->srv->httpAddr()));
            CO_ASSERT(pub);
            // Both requests in one write: the second must not ride on the first.
            std::string both = post + c.next;
            CO_DO(pub->Write(asio::buffer(both)));
            CO_LET(p, acceptProxied(a.get()));
            CO_ASSERT(p);
            // What passes stays open for more: read what came in a while.
            CO_LET(got, readAll(p->conn, std::chrono::seconds(c.passes ? 5 : 30)));
            // If the second request is refused, the agent must get exactly the first one, without
            // a single byte of the next.
            EXPECT_EQ(got, c.passes ? both : post) << c.next;
            (void)p->conn->Close();
            (void)pub->Close();
        }
        // The other tunnel's agent never saw a thing.
        auto accept = b->Accept();
        CO_LET(none, withTimeout(std::move(accept), 200ms));
        EXPECT_FALSE(none);
    }(&env));
}

// A body of announced length passes whole, however it is split, and the
// framing still finds the next request right after it: one for the same
// tunnel passes too, one for another tunnel does not.
TEST(Server, RequestAfterALongBodyIsStillChecked) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_LET(b, authedAgent(env));
        CO_ASSERT(a && b);
        CO_DO(bindOk(a.get(), "http", proto::HTTPOptions{"", "", "up"}));
        CO_DO(bindOk(b.get(), "http", proto::HTTPOptions{"", "", "other"}));
        std::string body(300000, '\0');
        // i * 7 alone repeats every 256 bytes, so a displaced block could go unnoticed. Adding i
        // >> 10 changes the values every 1024 bytes: index 0 gives 0, while index 1024 gives 7168
        // + 1, which is 1 as a byte.
        for (std::size_t i = 0; i < body.size(); i++)
            body[i] = static_cast<char>(i * 7 + (i >> 10));
        std::string head =
            "POST /big HTTP/1.1\r\nHost: up.localhost\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n";
        struct Case {
            std::string next;
            bool passes;
        };
        std::vector<Case> cases = {{getRequest("up.localhost"), true},
                                   {getRequest("other.localhost"), false}};
        for (const auto& c : cases) {
            CO_LET(pub, dial(env->srv->httpAddr()));
            CO_ASSERT(pub);
            // The head alone, then the body in pieces, its last one with the
            // next request.
            std::string first = head + body.substr(0, 1000);
            CO_DO(pub->Write(asio::buffer(first)));
            // The stream reaches the agent while most of the body is still unsent, so the server
            // must not wait for the whole body before opening it.
            CO_LET(p, acceptProxied(a.get()));
            CO_ASSERT(p);
            std::string middle = body.substr(1000, 200000);
            CO_DO(pub->Write(asio::buffer(middle)));
            // The pieces add up to the announced length: 1000 + 200000 + 99000 = 300000. The next
            // request follows in the same write, so the boundary falls in the middle of a read.
            std::string last = body.substr(201000) + c.next;
            CO_DO(pub->Write(asio::buffer(last)));
            // With the client's side ended, the stream to the agent ends in both cases, and the
            // read below needs no time limit of its own.
            CO_DO(pub->CloseWrite());
            CO_LET(got, readAll(p->conn));
            std::string want = head + body + (c.passes ? c.next : "");
            EXPECT_EQ(got.size(), want.size()) << c.next;
            EXPECT_TRUE(got == want) << c.next;
            (void)p->conn->Close();
            (void)pub->Close();
        }
        auto accept = b->Accept();
        // Time-out is the expected result. The refused request must not have opened a stream to
        // the agent of the other tunnel.
        CO_LET(none, withTimeout(std::move(accept), 200ms));
        EXPECT_FALSE(none);
    }(&env));
}

TEST(Server, ShutdownSendsGoAway) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        env->srv->Shutdown();
        auto waited = a->session()->Wait();
        CO_LET(w, withTimeout(std::move(waited), std::chrono::seconds(3)));
        CO_ASSERT(w);
        // An orderly end also sets remoteError, with code 0. A connection that merely broke would
        // not bring the code and text of a GOAWAY.
        CO_ASSERT(w->remoteError.has_value());
        EXPECT_EQ(w->remoteError->code(), 0);
        EXPECT_EQ(w->remoteDebug, "server shutting down");
    }(&env));
}

TEST(Server, ControlListsAndDrops) {
    Env env;
    runAwait(env.io, [](Env* env) -> Task<void> {
        CO_LET(a, authedAgent(env));
        CO_ASSERT(a);
        CO_LET(b, bindOk(a.get(), "http", proto::HTTPOptions{"", "", "listed"}));
        // The JSON value is a temporary, and auto makes a copy of the array, so it stays valid in
        // the lines below.
        auto clients = env->srv->ClientsJson().as_object().at("clients").as_array();
        CO_ASSERT(clients.size() == 1);
        EXPECT_EQ(clients[0].at("online"), true);
        EXPECT_EQ(clients[0].at("tunnels").as_array().size(), 1u);
        auto tunnels = env->srv->TunnelsJson().as_object().at("tunnels").as_array();
        CO_ASSERT(tunnels.size() == 1);
        EXPECT_EQ(tunnels[0].at("url").as_string(), b.URL);
        EXPECT_EQ(tunnels[0].at("id").as_string(), b.ClientId);
        std::string clientId(clients[0].at("id").as_string());
        EXPECT_TRUE(env->srv->DropClient(clientId));
        CO_DO(a->session()->Wait());
        // The agent's side has seen the end already, but the server may need a moment more to mark
        // the tunnel as being without an agent.
        CO_DO(sleepFor(std::chrono::milliseconds(50)));
        auto after = env->srv->TunnelsJson().as_object().at("tunnels").as_array();
        // Dropping a client does not remove its tunnel. It stays listed as offline, reserved for
        // the client's return.
        CO_ASSERT(after.size() == 1);
        EXPECT_EQ(after[0].at("online"), false);
        EXPECT_FALSE(env->srv->DropClient("unknown"));
    }(&env));
}

} // namespace
} // namespace tavro::tavrod
