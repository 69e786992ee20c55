/*
 * Pins down the API layer from the inside out: first the pure functions for scoring Accept
 * headers, encoding, decoding and binding, then routing, then endpoints behind the router, and
 * last a server on a loopback socket. The router and framework tests share Fixture, whose call()
 * builds a request in memory and runs the handler on its own io_context, so no network is
 * involved. APIFixture registers its endpoints under /api in its constructor, before a test can
 * send a request. Error documents are compared byte for byte, so a change of member order, wording
 * or final line feed fails here.
 */
#include "api/codec.h"
#include "api/framework.h"
#include "api/router.h"
#include "api/server.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tavro::api {
namespace {

namespace json = boost::json;

TEST(Accept, ScoresByTheAcceptanceRule) {
    struct Case {
        const char* accept;
        const char* type;
        double score;
    } cases[] = {
        {"", "application/json", 1},
        {"*/*", "text/xml", 1},
        {"application/json", "application/json", 1},
        {"image/png", "application/json", 0},
        {"text/*;q=0.5, application/json;q=0.4", "text/xml", 0.5},
        {"text/*;q=0.5, application/json;q=0.4", "application/json", 0.4},
        {"application/*", "application/xml", 1},
        {"*/*;q=0.2", "application/json", 0.2},
        // A q that is not a number, or no q at all, accepts at once.
        {"application/json;q=high", "application/json", 1},
        {"application/json;level=1", "application/json", 1},
        {"application/json;level=1;q=0.3", "application/json", 0.3},
        {"text/html, application/xml;q=0.9", "application/xml", 0.9},
        {"*/json", "application/json", 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(acceptScore(c.accept, c.type), c.score) << c.accept << " " << c.type;

    // The results below are positions in the default list: 0 is JSON, 1 is text/xml and 2 is
    // application/xml.
    auto enc = defaultEncoders();
    EXPECT_EQ(negotiate("application/xml", enc), 2);
    // The scores in list order are 0.4, 0.5 and 0, so text/xml wins although JSON comes first.
    EXPECT_EQ(negotiate("text/*;q=0.5, application/json;q=0.4", enc), 1);
    EXPECT_EQ(negotiate("*/*", enc), 0); // a tie goes to the earlier
    EXPECT_EQ(negotiate("image/png", enc), -1);
}

// Comparing the whole text also fixes the member order, which is the order of insertion.
TEST(Codec, JSONIsSafeInsideHTMLAndEndsWithALineFeed) {
    json::object o;
    o["a"] = "<script>&</script>";
    o["b"] = "line\u2028sep\x01";
    o["n"] = 1.5;
    // A double without a fraction is expected as 0, not as 0.0.
    o["z"] = 0.0;
    // A lone 0xFF byte is not valid UTF-8; it has to come out as the replacement character instead
    // of failing the encoding.
    o["bad"] = std::string("\xff", 1);
    EXPECT_EQ(encodeJSON(o),
              "{\"a\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\"b\":\"line\\u2028sep\\u0001\","
              "\"n\":1.5,\"z\":0,\"bad\":\"\\ufffd\"}\n");
}

TEST(Codec, XMLFormAndXMLBodies) {
    json::object o;
    o["name"] = "a<b";
    o["list"] = json::array{"x", "y"};
    // A null member leaves no element at all, not an empty one.
    o["none"] = nullptr;
    // An array of one member writes one plain element, and a hyphen is allowed inside an XML name.
    o["Content-Type"] = json::array{"text/html"};
    // The space keeps this key from being an XML name, so it moves into the key attribute of an
    // entry element.
    o["bad key"] = 1;
    EXPECT_EQ(encodeXML({"Rec", o}),
              "<Rec><name>a&lt;b</name><list>x</list><list>y</list>"
              "<Content-Type>text/html</Content-Type><entry key=\"bad key\">1</entry></Rec>");

    // The second id turns that member into an array in its first position, ahead of tunnel_name.
    // The name of the root element, p, does not appear in the result.
    auto v = decodeXML("<p><id>abc</id><tunnel_name>web</tunnel_name><id>dup</id></p>");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::serialize(*v), R"({"id":["abc","dup"],"tunnel_name":"web"})");
    EXPECT_FALSE(decodeXML("<p><id>abc</p>"));

    // The second a is ignored, + is read as a space and %21 as an exclamation mark.
    auto f = decodeForm("a=1&a=2&b=x+y%21");
    ASSERT_TRUE(f);
    EXPECT_EQ(json::serialize(*f), R"({"a":"1","b":"x y!"})");
    EXPECT_FALSE(decodeForm("a=%zz"));
    // The slash is escaped too, so the text can stand as a single path segment, and ü takes two
    // escapes because it is two bytes in UTF-8.
    EXPECT_EQ(queryEscape("web 1/ü"), "web+1%2F%C3%BC");
    EXPECT_EQ(queryUnescape("web+1%2F%C3%BC").value(), "web 1/ü");
}

TEST(Codec, FieldsAreBoundToTheirKinds) {
    std::vector<Field> fields{
        {"limit", FieldKind::Integer}, {"name", FieldKind::Text}, {"on", FieldKind::Boolean}};
    // Lenient binding turns "5" into the number 5 and "true" into a boolean, and drops the member
    // other, which no field names.
    auto q = bindFields(json::parse(R"({"limit":"5","name":"x","on":"true","other":1})"), fields, true);
    ASSERT_TRUE(q);
    EXPECT_EQ(json::serialize(*q), R"({"limit":5,"name":"x","on":true})");
    // The same text is refused once binding is strict.
    EXPECT_FALSE(bindFields(json::parse(R"({"limit":"5"})"), fields, false));
    EXPECT_FALSE(bindFields(json::parse(R"({"limit":"abc"})"), fields, true));
    // A Text field takes no number in either mode, so the strict flag is not what makes this one
    // fail.
    EXPECT_FALSE(bindFields(json::parse(R"({"name":3})"), fields, false));
    EXPECT_FALSE(bindFields(json::parse("[1]"), fields, false));
}

// Builds a handler whose body reports which route ran, the parameters the router set and the
// method it saw, so one string comparison checks all three. The coroutine reads name through the
// lambda object, not from its own frame, so the handler must outlive the task it returns.
Handler named(std::string name) {
    return [name](Request r) -> Task<Response> {
        std::string body = name;
        for (const auto& [k, v] : r.params)
            body += " " + k + "=" + v;
        body += " " + std::string(r.msg.method_string());
        co_return textResponse(http::status::ok, body);
    };
}

// Holds a router and the io_context that drives its handlers. A test registers routes on router
// and then sends requests through call(), which returns when the handler's task has finished.
struct Fixture {
    asio::io_context io;
    std::shared_ptr<Router> router = Router::make();

    Response call(http::verb method, std::string target, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> fields = {}) {
        Request req;
        req.msg.method(method);
        req.msg.target(target);
        // Beast writes the version as major times ten plus minor, so 11 means HTTP/1.1.
        req.msg.version(11);
        for (auto& [k, v] : fields)
            req.msg.set(k, v);
        req.msg.body() = std::move(body);
        // The handler is called directly, so the server's parsing and its limits play no part in
        // these tests.
        return runAwait(io, router->handler()(std::move(req)));
    }
};

TEST(Router, MatchesPatternsParametersAndMethods) {
    Fixture f;
    auto g = f.router->group("/api");
    // Routes added through the group get its prefix, so this one answers at /api/tunnels.
    g.Get("/tunnels", named("list")).name("tunnels");
    g.Get("/tunnels/:name", named("one")).name("tunnel");
    g.Delete("/tunnels/:name", named("del"));
    // In a pattern .+ spans slashes, as /static/js/vendor/x.js shows, but needs at least one
    // character, so /static/ alone falls through.
    f.router->add("GET", "/static/.+", named("static"));
    f.router->add("GET", "/inspect/http/.+/request", named("raw"));
    // An empty method accepts whatever method comes; the PATCH case relies on it.
    f.router->add("", "/any", named("any"));
    f.router->notFound(named("none"));

    // HEAD is served by the GET route, while the handler still sees HEAD. A parameter covers one
    // non-empty segment: a/b does not match, but a%2Fb does and is decoded to a/b afterwards. A
    // segment that cannot be decoded, %zz, ends at the not-found handler.
    struct Case {
        http::verb method;
        const char* target;
        const char* body;
    } cases[] = {
        {http::verb::get, "/api/tunnels", "list GET"},
        {http::verb::get, "/api/tunnels?x=1", "list GET"},
        {http::verb::head, "/api/tunnels", "list HEAD"},
        {http::verb::get, "/api/tunnels/web+1", "one name=web 1 GET"},
        {http::verb::get, "/api/tunnels/a%2Fb", "one name=a/b GET"},
        {http::verb::delete_, "/api/tunnels/x", "del name=x DELETE"},
        {http::verb::get, "/api/tunnels/", "none GET"},
        {http::verb::get, "/api/tunnels/a/b", "none GET"},
        {http::verb::get, "/static/js/vendor/x.js", "static GET"},
        {http::verb::get, "/static/", "none GET"},
        {http::verb::get, "/inspect/http/abc/request", "raw GET"},
        {http::verb::get, "/inspect/http/abc/response", "none GET"},
        {http::verb::patch, "/any", "any PATCH"},
        {http::verb::get, "/api/tunnels/%zz", "none GET"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.call(c.method, c.target).msg.body(), c.body) << c.target;

    // The methods are expected in the order of registration, not sorted.
    EXPECT_EQ(f.router->methodsFor("/api/tunnels/x"), (std::vector<std::string>{"GET", "DELETE"}));
    EXPECT_TRUE(f.router->methodsFor("/nothing").empty());
    // Building a URL escapes the argument the way matching decodes it: "web 1" becomes web+1,
    // which the cases above read back as "web 1".
    EXPECT_EQ(f.router->url("tunnel", {"web 1"}).value(), "/api/tunnels/web+1");
    EXPECT_EQ(f.router->url("tunnels", {}).value(), "/api/tunnels");
    EXPECT_FALSE(f.router->url("nope", {}));
}

// Endpoints as the API registers them: debug on, the form decoder removed.
struct APIFixture : Fixture {
    // The framework object ends with this constructor while the router keeps the handlers, so what
    // endpoint() builds must not refer back to fw itself.
    APIFixture() {
        Framework fw(router->group("/api"));
        fw.removeDecoder(formMediaType);
        fw.debug = true;
        // Sends the bound parameter straight back, so the tests can see what decoding and binding
        // made of a request. The lambda captures nothing, so its coroutine needs no closure to
        // stay alive.
        auto echo = [](Call c) -> Task<Outcome> { co_return Reply{http::status::ok, Body{"Echo", c.param}}; };
        ParamSpec spec{{{"id", FieldKind::Text}, {"limit", FieldKind::Integer}}, false};
        fw.Get("/echo", fw.endpoint(echo).Param(spec));
        fw.Post("/echo", fw.endpoint(echo).Param(spec));
        fw.Get("/coded", fw.endpoint([](Call) -> Task<Outcome> {
            APIError e;
            e.ErrorCode = 100;
            e.StatusCode = 404;
            e.Message = "tunnel not found";
            e.Details["name"] = "nope";
            co_return Abort(std::move(e));
        }));
        // An error without a code or status of its own; the tests expect it to become a 500.
        fw.Get("/plain",
               fw.endpoint([](Call) -> Task<Outcome> { co_return Abort(fromError(Error("disk gone"))); }));
        fw.Get("/crash", fw.endpoint([](Call) -> Task<Outcome> { co_return Crash("boom"); }));
        // The co_return after the throw is not reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself instead of the awaited task.
        // Debug(false) overrides the framework's setting for this endpoint alone.
        fw.Get("/throws", fw.endpoint([](Call) -> Task<Outcome> {
                                throw std::runtime_error("thrown");
                                co_return Reply{};
                            }).Debug(false));
    }
};

// Covers the path of a request through an endpoint: choosing an encoder, decoding, binding, the
// endpoint's outcome and the error document. With an Accept header that nothing matches, the 406
// is still written as JSON. The "supported" list keeps the encoders' order, while "available" is
// sorted because the decoders sit in a std::map.
TEST(Framework, AnswersWithExactErrorDocuments) {
    APIFixture f;
    struct Case {
        http::verb method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* body;
        unsigned status;
        const char* text;
    } cases[] = {
        {http::verb::get, "/api/echo?id=a&limit=3", {}, "", 200, "{\"id\":\"a\",\"limit\":3}\n"},
        {http::verb::get,
         "/api/echo?id=a",
         {{"Accept", "application/xml"}},
         "",
         200,
         "<Echo><id>a</id></Echo>"},
        {http::verb::get,
         "/api/echo",
         {{"Accept", "image/png"}},
         "",
         406,
         "{\"status_code\":406,\"msg\":\"unsupported request Accept header\",\"details\":{\"accept-header\":"
         "\"image/png\",\"supported\":[\"application/json\",\"text/xml\",\"application/xml\"]}}\n"},
        {http::verb::get,
         "/api/echo?limit=x",
         {},
         "",
         400,
         "{\"status_code\":400,\"msg\":\"failed to deserialize request parameter\",\"details\":{\"err\":"
         "\"field \\\"limit\\\": \\\"x\\\" is not an integer\"}}\n"},
        {http::verb::post,
         "/api/echo",
         {{"Content-Type", "application/json; charset=latin1"}},
         "{}",
         415,
         "{\"status_code\":415,\"msg\":\"unsupported request content encoding charset\",\"details\":"
         "{\"charset\":\"latin1\",\"available\":[\"UTF-8\"]}}\n"},
        {http::verb::post,
         "/api/echo",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         "id=a",
         415,
         "{\"status_code\":415,\"msg\":\"unsupported request Content-Type\",\"details\":{\"content-type\":"
         "\"application/x-www-form-urlencoded\",\"available\":[\"application/json\",\"application/xml\","
         "\"text/xml\"]}}\n"},
        {http::verb::post,
         "/api/echo",
         {{"Content-Type", "application/json;charset=UTF-8"}},
         "{\"id\":\"b\"}",
         200,
         "{\"id\":\"b\"}\n"},
        {http::verb::post,
         "/api/echo",
         {{"Content-Type", "application/xml"}},
         "<p><limit>7</limit></p>",
         200,
         "{\"limit\":7}\n"},
        {http::verb::post,
         "/api/echo",
         {{"Content-Type", "application/json"}},
         "{\"id\":",
         400,
         "{\"status_code\":400,\"msg\":\"failed to deserialize request parameter\",\"details\":{\"err\":"
         "\"incomplete JSON\"}}\n"},
        // HEAD is not a GET for decoding: without a Content-Type no decoder serves it.
        {http::verb::head,
         "/api/echo",
         {},
         "",
         415,
         "{\"status_code\":415,\"msg\":\"unsupported request Content-Type\",\"details\":{\"content-type\":"
         "\"\",\"available\":[\"application/json\",\"application/xml\",\"text/xml\"]}}\n"},
        {http::verb::get,
         "/api/coded",
         {},
         "",
         404,
         "{\"error_code\":100,\"status_code\":404,\"msg\":\"tunnel not "
         "found\",\"details\":{\"name\":\"nope\"}}\n"},
        {http::verb::get,
         "/api/coded",
         {{"Accept", "text/xml"}},
         "",
         404,
         "<APIError><error_code>100</error_code><status_code>404</status_code><msg>tunnel not found</msg>"
         "</APIError>"},
        // Debug on: a plain error's text reaches the client.
        {http::verb::get,
         "/api/plain",
         {},
         "",
         500,
         "{\"status_code\":500,\"msg\":\"Internal Server Error\",\"details\":{\"err\":\"disk gone\"}}\n"},
        {http::verb::get,
         "/nothing-here",
         {},
         "",
         404,
         "{\"status_code\":404,\"msg\":\"Not Found\",\"details\":{\"path\":\"/nothing-here\"}}\n"},
        {http::verb::put,
         "/api/echo",
         {},
         "",
         405,
         "{\"status_code\":405,\"msg\":\"Method Not Allowed\",\"details\":{\"method\":\"PUT\",\"allowed\":"
         "\"GET, POST\"}}\n"},
        // Debug off: the crash answer is the JSON error without details.
        {http::verb::get,
         "/api/throws",
         {},
         "",
         500,
         "{\"status_code\":500,\"msg\":\"Internal Server Error\",\"details\":{}}\n"},
    };
    for (const auto& c : cases) {
        auto res = f.call(c.method, c.target, c.body, c.fields);
        EXPECT_EQ(res.msg.result_int(), c.status) << c.target;
        EXPECT_EQ(res.msg.body(), c.text) << c.target;
    }
    EXPECT_EQ(f.call(http::verb::put, "/api/echo").msg["Allow"], "GET, POST");
    EXPECT_EQ(f.call(http::verb::get, "/api/echo", "", {{"Accept", "text/*"}}).msg[http::field::content_type],
              "text/xml");

    // With debug on, a crash is answered in plain text instead of an error document. Just the
    // start is compared, so whatever follows the blank line may vary.
    auto crashed = f.call(http::verb::get, "/api/crash");
    EXPECT_EQ(crashed.msg.result_int(), 500u);
    EXPECT_EQ(crashed.msg[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(crashed.msg.body().starts_with("panic: boom\n\n")) << crashed.msg.body();
}

// The server over a real socket: keep-alive, HEAD without a body, and the
// limits on heads and bodies.
TEST(Server, ServesKeepAliveAndBoundsWhatItReads) {
    asio::io_context io;
    // Port 0 lets the system pick a free port; the real address is read back from the server
    // below.
    auto acc = listenTcp(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acc);
    auto router = Router::make();
    router->add("GET", "/",
                [](Request) -> Task<Response> { co_return textResponse(http::status::ok, "hello"); });
    // Answers with the number of body bytes that reached the handler.
    router->add("POST", "/", [](Request r) -> Task<Response> {
        co_return textResponse(http::status::ok, std::to_string(r.msg.body().size()));
    });
    ServerOptions opts;
    opts.headerLimit = 1024;
    opts.bodyLimit = 100;
    auto server = Server::make(std::move(*acc), router->handler(), opts);
    auto addr = server->addr().address;
    // Run makes progress while io is being driven, which happens inside the runAwait of each
    // exchange.
    spawn(io.get_executor(), server->Run());

    // Sends raw bytes on a new connection and collects what comes back until reading fails or the
    // connection ends. It returns once the server closes, so a request that keeps the connection
    // open would leave it waiting.
    auto exchange = [&](std::string request) {
        // The lambda captures nothing and takes its strings by value, so they live in the
        // coroutine's frame for as long as it runs.
        return runAwait(io, [](std::string addr, std::string request) -> Task<std::string> {
            auto c = co_await dialTcp(addr);
            if (!c) co_return "dial failed";
            // The result is ignored because the server may refuse a request before taking all of
            // it, and its answer is still worth reading.
            auto w = co_await (*c)->Write(asio::buffer(request));
            (void)w;
            std::string got;
            char buf[4096];
            for (;;) {
                auto n = co_await (*c)->Read(asio::buffer(buf));
                if (!n) break;
                got.append(buf, *n);
            }
            co_return got;
        }(addr, std::move(request)));
    };
    // Both requests go out in one write. The first leaves the connection open, the second asks to
    // close it, which ends the reading loop.
    auto two =
        exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // Equal first and last positions mean there is no second hello; the next check rules out that
    // both are simply missing.
    EXPECT_EQ(two.find("hello"), two.rfind("hello")) << two; // one body only
    EXPECT_NE(two.find("Content-Length: 5\r\n\r\nhello"), std::string::npos) << two;
    // Two different positions show that the HEAD answer carries the length of the body it leaves
    // out.
    EXPECT_NE(two.rfind("Content-Length: 5\r\n"), two.find("Content-Length: 5\r\n")) << two;

    // One byte over the limit of 100.
    auto big = exchange("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'));
    EXPECT_TRUE(big.starts_with("HTTP/1.1 413 ")) << big;
    // The single field of 2000 bytes exceeds the head limit of 1024.
    auto head = exchange("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2000, 'y') + "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 431 ")) << head;
    auto junk = exchange("NOT HTTP\r\n\r\n");
    EXPECT_TRUE(junk.starts_with("HTTP/1.1 400 ")) << junk;
    server->Close();
}

} // namespace
} // namespace tavro::api
