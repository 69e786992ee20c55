/*
 * Runs the fetch client against a small HTTP server on the loopback interface, both on the same
 * io_context. SetUp starts an accept loop that spawns serveOne for each connection; serveOne looks
 * the requested path up in a shared route map and sends the text found there. Each test fills the
 * map first and then fetches paths through get, checking status, body or error text. A path
 * missing from the map stays silent, which is how the time limits are tested.
 */
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/fetch/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace tavro::fetch {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;

// A loopback HTTP server with one canned answer per path (the whole
// response text); a path without one is never answered.
struct Server {
    // Shared with the server's coroutines, so the acceptor and the map stay alive as long as one
    // of them still holds them, and routes added after the start are seen.
    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<std::map<std::string, std::string>> routes;
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acc->local_endpoint().port()) + path;
    }
};

// Serves a single request. The head may arrive in pieces, so it is gathered until the blank line;
// a client that leaves earlier ends the coroutine.
Task<void> serveOne(ConnPtr c, std::shared_ptr<std::map<std::string, std::string>> routes) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) co_return;
        head.append(buf, *n);
    }
    // From "GET /a HTTP/1.1" start is 4 and the next space is at 6, which gives "/a".
    auto start = head.find(' ') + 1;
    auto path = head.substr(start, head.find(' ', start) - start);
    auto it = routes->find(path);
    if (it == routes->end()) {
        auto n = co_await c->Read(asio::buffer(buf)); // silent until the client gives up
        (void)n;
        co_return;
    }
    auto w = co_await c->Write(asio::buffer(it->second));
    (void)w;
    auto cw = co_await c->CloseWrite();
    (void)cw;
}

// Accepts until the acceptor fails, which closing it in TearDown brings about.
Task<void> serve(std::shared_ptr<tcp::acceptor> acc,
                 std::shared_ptr<std::map<std::string, std::string>> routes) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        if (ec) co_return;
        spawn(acc->get_executor(), serveOne(std::make_shared<TcpConn>(std::move(sock)), routes), "test http");
    }
}

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string redirect(const std::string& to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port; url reads the chosen one back from the
        // acceptor.
        srv.acc = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        srv.routes = std::make_shared<std::map<std::string, std::string>>();
        spawn(io.get_executor(), serve(srv.acc, srv.routes), "test http accept");
    }
    void TearDown() override {
        error_code ec;
        srv.acc->close(ec);
    }
    Result<StringResponse> get(const std::string& path, Options o) {
        return runAwait(io, GetString(srv.url(path), std::move(o)));
    }
    // Declared before srv and so destroyed after it: the acceptor in srv needs its context to be
    // still there.
    asio::io_context io;
    Server srv;
};

TEST_F(FetchTest, FollowsRedirectsWithinTheLimits) {
    auto& r = *srv.routes;
    r["/a"] = redirect("/b");
    // One redirect is relative and one absolute, so both ways of forming the next URL are used.
    r["/b"] = redirect(srv.url("/c"));
    r["/c"] = ok("the end");
    r["/loop"] = redirect("/loop");
    r["/gone"] = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope";
    r["/bare"] = "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n";
    r["/big"] = ok(std::string(2000, 'x'));
    // The path "/a" needs exactly the two redirects allowed and must still succeed; "/loop" asks
    // for a third.
    Options o{.limits = {.step = 5s, .maxBody = 1000, .maxRedirects = 2}};

    auto followed = get("/a", o);
    ASSERT_TRUE(followed.has_value()) << followed.error().message();
    EXPECT_EQ(followed->status, 200u);
    EXPECT_EQ(followed->body, "the end");

    struct Case {
        const char* path;
        bool requireOK;
        std::string wantErr; // empty: the answer below
        unsigned status;
    };
    for (const Case& c : std::vector<Case>{
             {"/loop", false, "stopped after 2 redirects", 0},
             {"/big", false, "response body larger than 1000 bytes", 0},
             {"/gone", false, "", 404},
             {"/gone", true, "server answered 404 Not Found", 0},
             {"/bare", false, "", 302}, // a redirect without a place to go is the answer
         }) {
        SCOPED_TRACE(c.path);
        // A fresh copy, so requireOK of one case does not carry over to the next.
        Options co = o;
        co.requireOK = c.requireOK;
        auto res = get(c.path, co);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(res.has_value()) << res.error().message();
            EXPECT_EQ(res->status, c.status);
        } else {
            ASSERT_FALSE(res.has_value());
            EXPECT_THAT(res.error().message(), HasSubstr(c.wantErr));
        }
    }

    Options httpsOnly = o;
    httpsOnly.httpsOnly = true;
    // The route exists and would answer 200, but its http URL is refused while being parsed,
    // before a connection is made.
    auto refused = get("/c", httpsOnly);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(), HasSubstr("only https is allowed"));
}

// A server that never answers is given up on at the step limit, or at the
// deadline when there is no step limit.
TEST_F(FetchTest, SilenceEndsAtTheStepLimitOrTheDeadline) {
    // Each round sets one of the two limits and leaves the other at its default of none, so the
    // time-out can come from that one alone.
    for (bool byStep : {true, false}) {
        SCOPED_TRACE(byStep ? "step" : "deadline");
        Options o;
        if (byStep)
            o.limits.step = 100ms;
        else
            o.deadline = Clock::now() + 100ms;
        auto res = get("/silent", o);
        ASSERT_FALSE(res.has_value());
        // The kind has to survive the wrapping with the stage's name, since callers tell a
        // time-out by it.
        EXPECT_TRUE(res.error().is(ErrTimeout)) << res.error().message();
        // The stage named shows that connecting and sending worked and the wait for the response
        // head ran out.
        EXPECT_THAT(res.error().message(), HasSubstr("reading response"));
    }
}

} // namespace
} // namespace tavro::fetch
