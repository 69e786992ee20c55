/*
 * Checks the page shown when a tunnel works but the local service behind it cannot be reached,
 * first as bytes on the wire and then as a document. The page test parses the body with expat into
 * a Tree and compares elements, link targets and texts with the raw values passed in, so values
 * full of markup must come back as plain text and add no elements. Since expat reads XML, the page
 * has to be well-formed XML as well as HTML. The last test calls the escaping helpers directly on
 * short strings.
 */
#include "lib/errpage/errpage.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <expat.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavro;
namespace http = boost::beast::http;

namespace {

// The page read back as a tree, so the tests see what a browser would: the
// text of elements and the values of attributes after unescaping.
struct Node {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text; // all text inside, descendants included
    std::vector<std::unique_ptr<Node>> kids;
};

// The stack in open holds the elements being read, with root at the bottom as parent of the
// document element. It stores the address of root within the same object, so a Tree must not be
// copied or moved once made; parsePage keeps it on the heap for that reason.
struct Tree {
    Node root;
    std::vector<Node*> open{&root};
    std::vector<Node*> all; // every element in document order
};

// Feeds the whole body to expat as one final piece. Returns null with the reason in err if the
// body is not well-formed, which is stricter than a browser: an hr that is never closed already
// fails.
std::unique_ptr<Tree> parsePage(const std::string& body, std::string* err) {
    auto t = std::make_unique<Tree>();
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, t.get());
    XML_SetElementHandler(
        p,
        [](void* ud, const XML_Char* name, const XML_Char** atts) {
            auto* t = static_cast<Tree*>(ud);
            auto n = std::make_unique<Node>();
            n->name = name;
            // Expat passes attribute names and values alternately and ends the array with a null,
            // hence the step of two.
            for (int i = 0; atts[i]; i += 2)
                n->attrs[atts[i]] = atts[i + 1];
            t->all.push_back(n.get());
            // Taken before the move below empties n. The parent's kids own the node; all and open
            // merely point at it.
            Node* raw = n.get();
            t->open.back()->kids.push_back(std::move(n));
            t->open.push_back(raw);
        },
        [](void* ud, const XML_Char*) { static_cast<Tree*>(ud)->open.pop_back(); });
    XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
        // Expat may deliver one run of text in several pieces, for instance around an entity, so
        // text is appended. It goes to every open element, which is how a p also holds the text of
        // the strong inside it.
        for (Node* n : static_cast<Tree*>(ud)->open)
            n->text.append(s, static_cast<std::size_t>(len));
    });
    bool ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
    // The error code belongs to the parser and has to be read before the parser is freed.
    if (!ok) *err = XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    if (!ok) return nullptr;
    return t;
}

// Collapses runs of blanks to one space and drops them at both ends, so line breaks in the page's
// source do not matter: " a \n b " becomes "a b". A space is written just before the next visible
// character, so trailing blanks never get out.
std::string squash(const std::string& s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

std::vector<Node*> byName(const Tree& t, const std::string& name) {
    std::vector<Node*> out;
    for (Node* n : t.all)
        if (n->name == name) out.push_back(n);
    return out;
}

} // namespace

TEST(LocalTunnelFailure, WireFormHeadersInOrder) {
    auto res = errpage::LocalTunnelFailure("https://a1b2.tavro.test", "localhost:8080",
                                           "dial tcp [::1]:8080: connect: connection refused");
    auto wire = errpage::wireBytes(res);
    const std::string head =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: " + std::to_string(res.body().size()) +
        "\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n";
    // Must be an ASSERT: the substr on the next line would throw if wire were shorter than head.
    ASSERT_EQ(wire.substr(0, head.size()), head);
    EXPECT_EQ(wire.substr(head.size()), res.body());
    EXPECT_TRUE(res.body().starts_with("<!DOCTYPE html>\n"));

    // A client reads exactly one complete response and nothing after it.
    http::response_parser<http::string_body> p;
    boost::beast::error_code ec;
    std::size_t used = 0;
    // Beast's parser stops after the header by default, so one put is not enough; the loop offers
    // the rest until the message is complete. Leftover bytes would show as used falling short of
    // wire.size().
    while (!p.is_done() && !ec && used < wire.size())
        used += p.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(p.get().result_int(), 502u);
    EXPECT_FALSE(p.get().keep_alive());
}

TEST(LocalTunnelFailure, PageNamesTheValuesSafely) {
    struct Case {
        const char* name;
        std::string url, local, err;
        std::string urlHref, localHref; // link targets as the browser reads them
    } cases[] = {
        {"ordinary", "https://a1b2.tavro.test", "localhost:8080",
         "dial tcp 127.0.0.1:8080: connect: connection refused", "https://a1b2.tavro.test",
         "http://localhost:8080"},
        {"markup in every value", "http://x.test/?a=1&b=<i>", "a\"><img src=x onerror=alert(1)>:80",
         "<script>alert('x')</script> & \"q\"", "http://x.test/?a=1&b=%3Ci%3E",
         "http://a%22%3E%3Cimg%20src=x%20onerror=alert(1)%3E:80"},
        {"script scheme", "javascript:alert(1)", "[::1]:3000", "no such host", "#", "http://[::1]:3000"},
        {"encoded stays encoded", "https://x.test/a%20b", "127.0.0.1:80", "é ü", "https://x.test/a%20b",
         "http://127.0.0.1:80"},
    };
    for (const auto& c : cases) {
        auto res = errpage::LocalTunnelFailure(c.url, c.local, c.err);
        std::string perr;
        auto t = parsePage(res.body(), &perr);
        ASSERT_TRUE(t) << c.name << ": " << perr << "\n" << res.body();

        std::vector<std::string> names;
        for (Node* n : t->all)
            names.push_back(n->name);
        // Every element of the page in document order. If a value's img or script tag got through
        // unescaped, it would show up here as an extra name or break the parse.
        const std::vector<std::string> want = {"html",   "head", "style", "style",  "body",   "div",
                                               "h2",     "hr",   "p",     "a",      "strong", "a",
                                               "strong", "p",    "a",     "strong", "p",      "strong"};
        EXPECT_EQ(names, want) << c.name;

        auto links = byName(*t, "a");
        ASSERT_EQ(links.size(), 3u);
        EXPECT_EQ(links[0]->attrs["href"], c.urlHref) << c.name;
        EXPECT_EQ(links[1]->attrs["href"], c.localHref) << c.name;
        EXPECT_EQ(links[2]->attrs["href"], c.localHref) << c.name;

        auto strongs = byName(*t, "strong");
        ASSERT_EQ(strongs.size(), 4u);
        // Compared with the raw input, so this catches escaping twice as well as not at all.
        EXPECT_EQ(strongs[0]->text, c.url) << c.name;
        EXPECT_EQ(strongs[1]->text, c.local) << c.name;
        EXPECT_EQ(strongs[2]->text, c.local) << c.name;
        EXPECT_EQ(strongs[3]->text, c.err) << c.name;
        EXPECT_EQ(strongs[3]->attrs["style"], "color: #9E2929") << c.name;

        auto ps = byName(*t, "p");
        ASSERT_EQ(ps.size(), 3u);
        EXPECT_EQ(squash(ps[0]->text),
                  squash("The connection to " + c.url +
                         " was successfully tunneled to your tavro client, but the client "
                         "failed to establish a connection to the local address " +
                         c.local + "."))
            << c.name;
        EXPECT_EQ(squash(ps[1]->text), squash("Make sure that a web service is running on " + c.local +
                                              " and that it is a valid address."))
            << c.name;
        EXPECT_EQ(squash(ps[2]->text), squash("The error encountered was: " + c.err)) << c.name;
        EXPECT_EQ(byName(*t, "h2")[0]->text, "Failed to complete tunnel connection");
        // The first element is html and its first child is head.
        EXPECT_EQ(t->all[0]->kids[0]->kids.size(), 2u) << "head holds the two style blocks only";
    }
}

TEST(Escapers, Cases) {
    EXPECT_EQ(errpage::htmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&#34;c&#39;");
    // The explicit length keeps the zero byte in the string; it comes out as U+FFFD, three bytes
    // in UTF-8.
    EXPECT_EQ(errpage::htmlEscape(std::string("x\0y", 3)), "x\xEF\xBF\xBDy");
    // The scheme is matched without regard to case but written back as given.
    EXPECT_EQ(errpage::linkTarget("HTTPS://x.test/p?q=1&r=2#f"), "HTTPS://x.test/p?q=1&amp;r=2#f");
    EXPECT_EQ(errpage::linkTarget("mailto:a@b.test"), "mailto:a@b.test");
    // A colon after a slash belongs to the path and does not make "/relative" a scheme.
    EXPECT_EQ(errpage::linkTarget("/relative:path"), "/relative:path");
    EXPECT_EQ(errpage::linkTarget("data:text/html,<b>"), "#");
    EXPECT_EQ(errpage::linkTarget(" javascript:x"), "#");
    // Here "h:" is a host and not a scheme to check; the ü is encoded as its two UTF-8 bytes, C3
    // and BC.
    EXPECT_EQ(errpage::linkTargetAfterScheme("h:1/ü"), "h:1/%C3%BC");
}
