#include "lib/base/testing.h"
#include "tavro/tunnel/host_rewrite.h"
#include "tavro/tunnel/tunnel_testing.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::tuntest;

namespace {

// Reads from c until want bytes have arrived (or the stream ends).
Task<std::string> readN(Conn& c, std::size_t want) {
    std::string out;
    char tmp[4096];
    while (out.size() < want) {
        auto r = co_await c.Read(asio::buffer(tmp, std::min(sizeof tmp, want - out.size())));
        if (!r) break;
        out.append(tmp, *r);
    }
    co_return out;
}

struct Rig {
    asio::io_context io;
    memPairT pair = memPair(io.get_executor());
    // The local service's view: requests read from it, responses written.
    std::shared_ptr<hostRewritingConn> svc =
        std::make_shared<hostRewritingConn>(pair.proxied, "localhost:8080", "abc.tunnel.test");
    ConnPtr client = pair.client;
};

} // namespace

TEST(HostRewriting, RequestHeads) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    std::vector<Case> cases = {
        {"other host", "GET /a HTTP/1.1\r\nHost: abc.tunnel.test\r\nAccept: */*\r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: localhost:8080\r\nX-Original-Host: abc.tunnel.test\r\nAccept: "
         "*/*\r\n\r\n"},
        {"same host", "GET /a HTTP/1.1\r\nhost: localhost:8080\r\nX-Original-Host: kept\r\n\r\n",
         "GET /a HTTP/1.1\r\nhost: localhost:8080\r\nX-Original-Host: kept\r\n\r\n"},
        {"replaces a forged original", "GET / HTTP/1.1\r\nX-Original-Host: forged\r\nHost: pub\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: localhost:8080\r\nX-Original-Host: pub\r\n\r\n"},
        {"no host", "GET / HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: localhost:8080\r\nX-Original-Host: \r\n\r\n"},
        {"chunked body passes as it is",
         "POST /u HTTP/1.1\r\nHost: pub\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "POST /u HTTP/1.1\r\nHost: localhost:8080\r\nX-Original-Host: pub\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const auto& tc : cases) {
        Rig r;
        runAwait(r.io, [](Rig* r, std::string in, std::string want, const char* name) -> Task<void> {
            // Split in two writes to cross the read boundaries.
            std::string_view all = in;
            auto w1 = co_await writeAll(*r->client, all.substr(0, 7));
            auto w2 = co_await writeAll(*r->client, all.substr(7));
            auto cw = co_await r->client->CloseWrite();
            CO_ASSERT(w1 && w2 && cw);
            std::string got = co_await readAll(*r->svc);
            EXPECT_EQ(got, want) << name;
        }(&r, tc.in, tc.want, tc.name));
    }
}

// Pipelined requests: each head is rewritten, bodies pass, and the stream
// ends at the first bytes that are not a request.
TEST(HostRewriting, PipelinedRequestsThenGarbage) {
    Rig r;
    runAwait(r.io, [](Rig* r) -> Task<void> {
        std::string in = "POST /1 HTTP/1.1\r\nHost: pub\r\nContent-Length: 3\r\n\r\nabc"
                         "GET /2 HTTP/1.1\r\nHost: pub\r\n\r\n"
                         "\x16\x03\x01 not http\r\n\r\n";
        auto w = co_await writeAll(*r->client, in);
        CO_ASSERT(w);
        std::string got = co_await readAll(*r->svc);
        EXPECT_EQ(got, "POST /1 HTTP/1.1\r\nHost: localhost:8080\r\nX-Original-Host: pub\r\nContent-Length: "
                       "3\r\n\r\nabc"
                       "GET /2 HTTP/1.1\r\nHost: localhost:8080\r\nX-Original-Host: pub\r\n\r\n");
    }(&r));
}

TEST(HostRewriting, ResponseLocations) {
    struct Case {
        std::string location, want;
    };
    std::vector<Case> cases = {
        {"http://localhost:8080/next?q=1", "http://abc.tunnel.test/next?q=1"},
        {"https://user@localhost:8080/x", "https://user@abc.tunnel.test/x"},
        {"/relative", "/relative"},
        {"http://localhost/next", "http://localhost/next"},
        {"http://other.test:8080/next", "http://other.test:8080/next"},
    };
    for (const auto& tc : cases) {
        Rig r;
        runAwait(r.io, [](Rig* r, std::string loc, std::string want) -> Task<void> {
            std::string res = "HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\n\r\n";
            auto w = co_await r->svc->Write(asio::buffer(res));
            CO_ASSERT(w);
            std::string buf;
            auto got = co_await readResponse(*r->client, buf);
            CO_ASSERT(got);
            EXPECT_EQ((*got)[http::field::location], want);
        }(&r, tc.location, tc.want));
    }
}

// Responses are framed by the requests they answer: the answer to a HEAD
// carries a Content-Length but no body, and the next response on the same
// connection must not be taken for that body.
TEST(HostRewriting, ResponseToHeadHasNoBody) {
    Rig r;
    runAwait(r.io, [](Rig* r) -> Task<void> {
        auto w = co_await writeAll(
            *r->client, "HEAD /a HTTP/1.1\r\nHost: pub\r\n\r\nGET /b HTTP/1.1\r\nHost: pub\r\n\r\n");
        CO_ASSERT(w);
        // The service reads the first request, so the HEAD has been seen.
        std::string first = co_await readN(*r->svc, 4);
        EXPECT_EQ(first, "HEAD");
        std::string both = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        auto sw = co_await r->svc->Write(asio::buffer(both));
        CO_ASSERT(sw);
        std::string buf;
        auto head = co_await readResponse(*r->client, buf, true);
        CO_ASSERT(head);
        auto get = co_await readResponse(*r->client, buf);
        CO_ASSERT(get);
        EXPECT_EQ(get->body(), "hello");
    }(&r));
}

// After an upgrade both directions pass unchanged, so WebSockets keep
// working behind Host rewriting; a 100 Continue does not end the exchange.
TEST(HostRewriting, UpgradedConnectionsPassThrough) {
    Rig r;
    runAwait(r.io, [](Rig* r) -> Task<void> {
        std::string req =
            "GET /ws HTTP/1.1\r\nHost: pub\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
        std::string sent = req + "\x81\x05hello";
        auto w = co_await writeAll(*r->client, sent);
        CO_ASSERT(w);
        std::string want = "GET /ws HTTP/1.1\r\nHost: localhost:8080\r\nX-Original-Host: pub\r\nConnection: "
                           "Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x05hello";
        std::string got = co_await readN(*r->svc, want.size());
        EXPECT_EQ(got, want);

        std::string res =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        std::string frame = "\x81\x02hi";
        std::string part1 = res + frame.substr(0, 1), part2 = frame.substr(1);
        auto sw = co_await r->svc->Write(asio::buffer(part1));
        auto sw2 = co_await r->svc->Write(asio::buffer(part2));
        CO_ASSERT(sw && sw2);
        std::string back = co_await readN(*r->client, res.size() + frame.size());
        EXPECT_EQ(back, res + frame);
    }(&r));
}

// A local service whose bytes stop being HTTP responses: that write and all
// later ones fail, so the join closes the client's connection.
TEST(HostRewriting, NonHTTPResponseFailsTheWrite) {
    Rig r;
    runAwait(r.io, [](Rig* r) -> Task<void> {
        std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        std::string bad = "SSH-2.0-OpenSSH\r\n\r\n";
        auto w1 = co_await r->svc->Write(asio::buffer(ok));
        CO_ASSERT(w1);
        auto w2 = co_await r->svc->Write(asio::buffer(bad));
        EXPECT_FALSE(w2);
        auto w3 = co_await r->svc->Write(asio::buffer(ok));
        EXPECT_FALSE(w3);
        std::string buf;
        auto first = co_await readResponse(*r->client, buf);
        CO_ASSERT(first);
        EXPECT_EQ(first->body(), "ok");
    }(&r));
}

TEST(HostRewriting, URLHost) {
    EXPECT_EQ(urlHost("https://abc.tunnel.test"), "abc.tunnel.test");
    EXPECT_EQ(urlHost("tcp://tunnel.test:12345"), "tunnel.test:12345");
    EXPECT_EQ(urlHost("http://[::1]:80/x"), "[::1]:80");
    EXPECT_FALSE(urlHost("http://a b/"));
}
