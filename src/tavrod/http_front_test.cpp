/*
 * Feeds literal request texts to the head scanner, header values to the Basic credentials check,
 * and a host name with markup in it to the 404 page. Whole texts go through scan(), which starts a
 * new search each time, while the drip test keeps one search start across calls, as a connection
 * read piece by piece does. No socket is opened.
 */
#include "tavrod/http_front.h"

#include <gtest/gtest.h>

namespace tavro::tavrod {
namespace {

using State = HeadScan::State;

// The updated search start is thrown away, so bytes must hold everything received so far.
HeadScan scan(std::string_view bytes) {
    std::size_t from = 0;
    return scanRequestHead(bytes, from);
}

TEST(HttpFront, RoutesOnTheHostOfACompleteHead) {
    struct Case {
        std::string bytes;
        State state;
        std::string host;
    };
    std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: App.Localhost:8080\r\n\r\n", State::Done, "app.localhost"},
        {"GET / HTTP/1.1\r\nhost: example.com.\r\n\r\n", State::Done, "example.com"},
        // Bare line feeds are refused at once, not waited on.
        {"GET / HTTP/1.1\nhost: example.com.\n\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\nbody", State::Done, "[::1]"},
        {"GET / HTTP/1.1\r\nHost: a", State::NeedMore, ""},
        {"GET / HTTP/1.1\r\nX: y\r\n\r\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", State::Bad, ""},
        {"GET /\r\nHost: a\r\n\r\n", State::Bad, ""},
        {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nBad Header: a\r\nHost: a\r\n\r\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", State::Bad, ""},
        // A name with spaces or control characters in it routes nowhere.
        {"GET / HTTP/1.1\r\nHost: h\r\x0bX:1\r\n\r\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nHost: app .localhost\r\n\r\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nHost: app.localhost :80\r\n\r\n", State::Bad, ""},
        {"GET / HTTP/1.1\r\nX: " + std::string(maxRequestHead, 'x'), State::TooLarge, ""},
    };
    for (const auto& c : cases) {
        auto s = scan(c.bytes);
        // Only the first 40 bytes label a failure, because the TooLarge case is more than 64 KiB
        // long.
        EXPECT_EQ(s.state, c.state) << c.bytes.substr(0, 40);
        EXPECT_EQ(s.host, c.host) << c.bytes.substr(0, 40);
    }
    std::string text =
        "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nAuthorization: Basic eA==\r\n\r\nbody";
    auto s = scan(text);
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/p?q=1");
    EXPECT_EQ(s.contentLength, 4u);
    // The 4 bytes of "body" follow the empty line, so they belong to the text but not to the head.
    EXPECT_EQ(s.headLen, text.size() - 4);
    EXPECT_EQ(s.authorization, "Basic eA==");
}

TEST(HttpFront, HeadArrivingByteByByteIsFoundOnce) {
    std::string head = "GET / HTTP/1.1\r\nHost: drip.localhost\r\n\r\n";
    std::string got;
    std::size_t from = 0;
    HeadScan s;
    for (char c : head) {
        got += c;
        s = scanRequestHead(got, from);
        // Stopping at the first final state exposes an early one: a Done before the last byte
        // would leave headLen smaller than head.size().
        if (s.state != State::NeedMore) break;
    }
    EXPECT_EQ(s.state, State::Done);
    EXPECT_EQ(s.headLen, head.size());
    EXPECT_EQ(s.host, "drip.localhost");
}

TEST(HttpFront, BasicAuth) {
    // "alice:s3cret"
    EXPECT_TRUE(basicAuthMatches("Basic YWxpY2U6czNjcmV0", "alice:s3cret"));
    // The scheme is matched without regard to case, and several spaces may follow it.
    EXPECT_TRUE(basicAuthMatches("basic   YWxpY2U6czNjcmV0", "alice:s3cret"));
    EXPECT_FALSE(basicAuthMatches(std::nullopt, "alice:s3cret"));
    // The expected password is one character short here, so a matching prefix must not be enough.
    EXPECT_FALSE(basicAuthMatches("Basic YWxpY2U6czNjcmV0", "alice:s3cre"));
    EXPECT_FALSE(basicAuthMatches("Bearer YWxpY2U6czNjcmV0", "alice:s3cret"));
    EXPECT_FALSE(basicAuthMatches("Basic !!!!", "alice:s3cret"));
}

TEST(HttpFront, PagesEscapeTheHost) {
    auto r = notFoundResponse("<script>.localhost");
    EXPECT_EQ(r.find("<script>"), std::string::npos);
    EXPECT_NE(r.find("Tunnel &lt;script&gt;.localhost not found"), std::string::npos);
    auto body = r.substr(r.find("\r\n\r\n") + 4);
    // The trailing line break in the search text keeps a length of 12 from matching a header that
    // says 123.
    EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

} // namespace
} // namespace tavro::tavrod
