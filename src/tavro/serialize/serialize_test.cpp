#include "tavro/serialize/serialize.h"
#include "tavro/serialize/text.h"

#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

namespace tavro::serialize {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;

std::string compress(std::string_view in, bool gzip) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                 Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string unbase64(std::string_view s) {
    std::string out;
    int val = 0, bits = -8;
    for (char c : s) {
        if (c == '=') break;
        auto p = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

TEST(SerializeBody, Cases) {
    std::string json = R"({"name": "tavro", "list": [1, 2, 3], "nested": {"ok": true}})";
    std::string gzJSON = compress(json, true);
    std::string big(600000, 'a');
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
    struct Case {
        const char* name;
        const char* encoding;
        const char* contentType;
        std::string bytes;
        bool binary;
        const char* wantEncoding;
        const char* wantContentType;
        bool wantError;
        std::int64_t errorOffset;
        std::int64_t decodedSize;
        std::int64_t displaySize;
    };
    auto n = [](const std::string& s) { return static_cast<std::int64_t>(s.size()); };
    // An error at byte 17: the 18th byte is where the value breaks.
    std::string badJSON = R"({"a": 1, "b": 2, ] )";
    ASSERT_EQ(badJSON[17], ']');
    std::string badXML = "<a>\n  <b>ok</b>\n  <c></d>\n</a>";
    std::int64_t line3 = static_cast<std::int64_t>(std::string("<a>\n  <b>ok</b>\n").size());
    std::string cutGzip = gzJSON.substr(0, gzJSON.size() - 6);
    std::string deflated = compress("<p>hello</p>", false);
    const Case cases[] = {
        {"gzip JSON", "gzip", "application/json", gzJSON, false, "gzip", "application/json", false, 0,
         n(json), n(json)},
        {"charset", "", "application/json; charset=utf-8", json, false, "", "application/json", false, 0,
         n(json), n(json)},
        {"JSON syntax error", "", "application/json", badJSON, false, "", "application/json", true, 17,
         n(badJSON), n(badJSON)},
        {"JSON trailing data", "", "application/json", "{} {}", false, "", "application/json", true, 3, 5, 5},
        {"JSON empty", "", "application/json", "", false, "", "application/json", true, 0, 0, 0},
        {"XML error on line 3", "", "application/xml", badXML, false, "", "application/xml", true, line3,
         n(badXML), n(badXML)},
        {"XML first element only", "", "text/xml", "<a><b/></a> trailing <junk", false, "", "text/xml", false,
         0, 26, 26},
        {"big text", "", "text/plain", big, false, "", "text/plain", false, 0, 600000, 524288},
        {"binary", "", "image/png", png, true, "", "", false, 0, 18, 18},
        {"broken gzip", "gzip", "application/json", "not gzip at all", false, "", "", true, 0, 15, 0},
        {"gzip cut by the capture limit", "gzip", "application/json", cutGzip, true, "", "", true, 0,
         n(cutGzip), 0},
        {"deflate", "deflate", "text/html", deflated, true, "deflate", "text/html", false, 0, 12, 12},
        {"other encodings stay", "br", "text/plain", "abc", false, "", "text/plain", false, 0, 3, 3},
        {"no content type", "", "", "abc", false, "", "", false, 0, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = serializeBody({c.encoding, c.contentType}, c.bytes, n(c.bytes) + 7);
        // Binary describes the captured bytes until they are decoded.
        bool decodedOK = std::string_view(c.wantEncoding).size() > 0;
        EXPECT_EQ(b.Binary, decodedOK ? false : c.binary);
        EXPECT_EQ(b.Encoding, c.wantEncoding);
        EXPECT_EQ(b.ContentType, c.wantContentType);
        EXPECT_EQ(!b.Error.empty(), c.wantError) << b.Error;
        EXPECT_EQ(b.ErrorOffset, c.errorOffset);
        EXPECT_EQ(b.Size, n(c.bytes) + 7);
        EXPECT_EQ(b.CapturedSize, n(c.bytes));
        EXPECT_EQ(b.DecodedSize, c.decodedSize);
        EXPECT_EQ(b.DisplaySize, c.displaySize);
        if (b.Binary || (c.wantError && std::string_view(c.encoding).size() > 0)) {
            EXPECT_EQ(b.Text, "");
        } else {
            EXPECT_EQ(unbase64(b.Text).size(), static_cast<std::size_t>(c.displaySize));
        }
        EXPECT_EQ(b.RawContentType, std::string_view(c.encoding).size() && c.wantError ? "" : c.contentType);
        EXPECT_FALSE(b.Form.has_value());
    }
}

TEST(SerializeBody, GzipJSONDecodesToItsText) {
    std::string json = R"({"a":[1,2,3]})";
    std::string doubled = compress(json, true) + compress(json, true);
    auto b = serializeBody({"gzip", "application/json"}, doubled, 0);
    // Two gzip members back to back are one body; two JSON values are not one value.
    EXPECT_EQ(unbase64(b.Text), json + json);
    EXPECT_FALSE(b.Error.empty());
}

TEST(SerializeBody, Forms) {
    auto b = serializeBody({"", "application/x-www-form-urlencoded"}, "a=1&b=x+y&a=2&bad=%zz&c=%41", 27);
    ASSERT_TRUE(b.Form.has_value());
    ValuesMap want{{"a", {"1", "2"}}, {"b", {"x y"}}, {"c", {"A"}}};
    EXPECT_EQ(*b.Form, want);
    EXPECT_EQ(b.Error, "invalid URL escape \"%zz\"");

    // Fields beyond the browser limit are not parsed.
    std::string longForm = "a=" + std::string(600000, 'x') + "&tail=1";
    auto cut = serializeBody({"", "application/x-www-form-urlencoded"}, longForm, 0, 1000);
    ASSERT_TRUE(cut.Form.has_value());
    EXPECT_EQ(cut.Form->count("tail"), 0u);
    EXPECT_EQ(cut.Form->at("a")[0].size(), 998u);
}

TEST(SerializeText, Utf8AndBase64) {
    struct {
        std::string s;
        bool valid;
    } utf8[] = {{"plain", true}, {"caf\xc3\xa9", true}, {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
                {"\xc3", false}, {"\xc0\xaf", false},   {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
                {"\xff", false}};
    for (const auto& c : utf8)
        EXPECT_EQ(validUtf8(c.s), c.valid) << c.s;
    EXPECT_EQ(encodeAndTruncate("foobar", 3), "Zm9v");
    EXPECT_EQ(canonicalHeaderKey("content-TYPE"), "Content-Type");
    EXPECT_EQ(canonicalHeaderKey("x-b3-traceid"), "X-B3-Traceid");
    EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
}

std::shared_ptr<inspect::Request> request(std::string_view method, std::string_view target,
                                          std::vector<std::pair<std::string, std::string>> fields,
                                          std::string body) {
    inspect::HeadBuilder hb;
    hb.startRequest(http::string_to_verb(method), method, target, 11);
    std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (auto& [k, v] : fields) {
        hb.addField(http::string_to_field(k), k, v);
        head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    auto r = std::make_shared<inspect::Request>();
    r->Request = hb.finish<true>();
    r->Captured = head + body;
    r->headSize = static_cast<std::int64_t>(head.size());
    r->Size = static_cast<std::int64_t>(r->Captured.size());
    r->BodySize = static_cast<std::int64_t>(body.size());
    r->BodyDone = inspect::Time(std::chrono::seconds(1700000000));
    return r;
}

std::shared_ptr<inspect::Response> response(unsigned status, std::string_view reason,
                                            std::vector<std::pair<std::string, std::string>> fields,
                                            std::string body) {
    inspect::HeadBuilder hb;
    hb.startResponse(status, reason, 11);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (auto& [k, v] : fields) {
        hb.addField(http::string_to_field(k), k, v);
        head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    auto r = std::make_shared<inspect::Response>();
    r->Response = hb.finish<false>();
    r->Captured = head + body;
    r->headSize = static_cast<std::int64_t>(head.size());
    r->Size = static_cast<std::int64_t>(r->Captured.size());
    r->BodySize = static_cast<std::int64_t>(body.size());
    r->BodyDone = inspect::Time(std::chrono::seconds(1700000000) + std::chrono::microseconds(12500));
    return r;
}

TEST(SerializeRoundTrip, RequestAndResponse) {
    storage::InspectEntry e;
    e.ID = "0123456789abcdef";
    e.RemoteAddr = "127.0.0.1";
    e.Request = request("GET", "/se%20arch?q=a&q=b&x=%3Cy%3E",
                        {{"user-agent", "t"}, {"X-Many", "1"}, {"x-many", "2"}}, "");
    e.Response = response(404, "Not Found", {{"Content-Type", "text/html"}}, "<script>alert(1)</script>");
    auto rt = serializeRoundTrip(e);
    EXPECT_EQ(rt.Request.MethodPath, "GET /se arch");
    ValuesMap params{{"q", {"a", "b"}}, {"x", {"<y>"}}};
    EXPECT_EQ(rt.Request.Params, params);
    ValuesMap header{{"User-Agent", {"t"}}, {"X-Many", {"1", "2"}}};
    EXPECT_EQ(rt.Request.Header, header);
    EXPECT_EQ(rt.Duration, 12500000);
    EXPECT_EQ(rt.Start, 1700000000);
    EXPECT_EQ(rt.Response.Status, "404 Not Found");
    EXPECT_EQ(unbase64(rt.Response.Raw), e.Response->Captured);

    std::string js = toJSON(rt);
    // Safe to embed in a page: no markup survives in the text.
    EXPECT_EQ(js.find('<'), std::string::npos);
    EXPECT_EQ(js.find('>'), std::string::npos);
    EXPECT_EQ(js.find('&'), std::string::npos);
    EXPECT_NE(js.find(R"("x":["\u003cy\u003e"])"), std::string::npos) << js;

    auto v = bj::parse(js).as_object();
    std::vector<std::string> keys;
    for (auto& kv : v)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"EntryId", "Duration", "Start", "RemoteAddr", "Request",
                                              "Response"}));
    keys.clear();
    for (auto& kv : v["Request"].as_object())
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Raw", "MethodPath", "Params", "Header", "Body", "Size",
                                              "CapturedSize"}));
    keys.clear();
    for (auto& kv : v["Response"].as_object()["Body"].as_object())
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Binary", "RawContentType", "Encoding", "ContentType", "Text",
                                              "Error", "ErrorOffset", "Form", "Size", "CapturedSize",
                                              "DecodedSize", "DisplaySize"}));
    EXPECT_TRUE(v["Response"].as_object()["Body"].as_object()["Form"].is_null());
}

TEST(SerializeRoundTrip, OutstandingResponseAndNoQuery) {
    storage::InspectEntry e;
    e.ID = "00000000000000ff";
    e.Request = request("POST", "/submit", {{"Content-Type", "application/json"}}, "{}");
    auto v = bj::parse(toJSON(serializeRoundTrip(e))).as_object();
    EXPECT_EQ(v["Duration"].as_int64(), 0);
    EXPECT_EQ(v["Request"].as_object()["Params"].as_object().size(), 0u);
    auto& resp = v["Response"].as_object();
    EXPECT_EQ(resp["Status"].as_string(), "");
    EXPECT_TRUE(resp["Header"].is_null());
    EXPECT_EQ(resp["Size"].as_int64(), 0);
    EXPECT_EQ(resp["Body"].as_object()["Text"].as_string(), "");
}

// The live feed and the Inspect page write round trips straight from the
// entry; what they write must be the record's JSON byte for byte.
TEST(SerializeRoundTrip, WrittenFromTheEntryAsTheRecord) {
    std::string json = R"({"name": "tavro", "list": [1, 2, 3]})";
    std::string gz = compress(json, true);
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
    std::string big(600000, 'b');
    struct Case {
        const char* name;
        std::shared_ptr<inspect::Request> req;
        std::shared_ptr<inspect::Response> resp;
    };
    auto cutResponse = response(200, "OK", {{"Content-Type", "text/plain"}}, big);
    cutResponse->Size += 1000; // the capture limit cut it
    cutResponse->BodySize += 1000;
    auto headless = std::make_shared<inspect::Response>();
    headless->Captured = "HTTP/1.1 2";
    headless->Size = 10;
    std::vector<Case> cases = {
        {"escapes, sorted and repeated fields, query",
         request("GET", "/a%20b/<c>?z=1&a=%3C&a=2&bad=%zz&&x=y;w",
                 {{"x-b", "1"}, {"X-A", "<&>"}, {"x-b", "2"}}, ""),
         response(302, "Found", {{"Location", "/next?a&b"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}},
                  "")},
        {"gzip JSON", request("POST", "/api", {{"Content-Type", "application/json"}}, "{\"a\":1,}"),
         response(200, "OK",
                  {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Encoding", "gzip"}}, gz)},
        {"broken gzip and a form",
         request("POST", "/f", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=%zz&a=x+y"),
         response(500, "", {{"Content-Encoding", "gzip"}, {"Content-Type", "text/html"}}, "not gzip")},
        {"binary and XML", request("PUT", "/x", {{"Content-Type", "text/xml"}}, "<a>\n<b></c>\n</a>"),
         response(200, "OK", {{"Content-Type", "image/png"}}, png)},
        {"not UTF-8 in a field and a body cut for the browser",
         request("GET", "/", {{"X-Bytes", "caf\xe9 \xe2\x80\xa8"}, {"weird name", "v"}}, ""), cutResponse},
        {"no response yet", request("DELETE", "/thing", {}, ""), nullptr},
        {"response without a head", request("GET", "/h", {}, ""), headless},
    };
    auto headlessRequest = std::make_shared<inspect::Request>();
    headlessRequest->Captured = "GE";
    headlessRequest->Size = 2;
    cases.push_back({"request without a head", headlessRequest, nullptr});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage::InspectEntry e;
        e.ID = "00000000000000aa";
        e.RemoteAddr = "10.0.0.1";
        e.Request = c.req;
        e.Response = c.resp;
        std::string direct = "prefix:";
        writeRoundTripJSON(direct, e);
        EXPECT_EQ(direct, "prefix:" + toJSON(serializeRoundTrip(e)));
    }
}

class fakeTunnel final : public tunnel {
public:
    explicit fakeTunnel(tunnelState s) : s_(std::move(s)) {}
    Task<void> Handle(netutil::ConnPtr) override { co_return; }
    Task<void> Play(std::string) override { co_return; }
    Task<void> Run() override { co_return; }
    tunnelState State() const override { return s_; }
    Task<Result<void>> Stop() override { co_return Result<void>{}; }

private:
    tunnelState s_;
};

TEST(SerializeSession, TunnelsAndDefinitions) {
    auto web = std::make_shared<httpConfig>();
    web->Name = "web";
    web->Inspect = false;
    web->Addr = "localhost:8080";
    web->Auth = "user:secret";
    web->Hostname = "a&b";
    auto db = std::make_shared<pgConfig>();
    db->Name = "db";
    db->Addr = "5432";
    tunnelSessionState st;
    st.Status = sessionStatus::reconnecting;
    st.LastError = Error("dial failed");
    st.Version = "2.1";
    st.Tunnels["web"] =
        std::make_shared<fakeTunnel>(tunnelState{"https://x.test", "https", {}, nullptr, web});
    st.Tunnels["db"] = std::make_shared<fakeTunnel>(tunnelState{"tcp://x.test:1", "tcp", {}, nullptr, db});
    update::updateState up;
    up.status = update::UpdateStatus::failed;
    up.version = "2.3.0";
    up.err = Error("disk full");

    std::string js = commonJSON(st, up);
    EXPECT_EQ(js.find("secret"), std::string::npos);
    auto v = bj::parse(js).as_object();
    auto& s = v["Session"].as_object();
    EXPECT_EQ(s["Status"].as_int64(), 2);
    EXPECT_EQ(s["LastError"].as_string(), "dial failed");
    auto& tunnels = s["Tunnels"].as_object();
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_EQ(tunnels.begin()->key(), "db");
    std::vector<std::string> keys;
    for (auto& kv : tunnels["web"].as_object()["Config"].as_object())
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "inspect", "addr", "Subdomain", "Hostname",
                                              "HostHeader", "BindTLS"}));
    keys.clear();
    for (auto& kv : tunnels["db"].as_object()["Config"].as_object())
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "addr", "AppProto", "RemoteAddr", "Crt", "Key",
                                              "ClientCAs"}));
    EXPECT_TRUE(tunnels["web"].as_object()["Metrics"].as_object().contains("conns"));
    EXPECT_EQ(v["Update"], bj::parse(R"({"Status":4,"Version":"2.3.0","Error":"disk full"})"));
}

TEST(SerializePages, StatusConfigLeavesSecretsOut) {
    Config c;
    c.Authtoken = "tok_123";
    c.HTTPProxy = "http://alice:pw0rd@proxy.test:3128";
    c.SOCKS5Proxy = "socks5://bob@proxy.test:1080";
    c.ConnectTimeout = std::chrono::seconds(10);
    std::string js = statusPageJSON(c, "2.2.8");
    EXPECT_EQ(js.find("tok_123"), std::string::npos);
    EXPECT_EQ(js.find("pw0rd"), std::string::npos);
    auto v = bj::parse(js).as_object();
    auto& cfg = v["Config"].as_object();
    EXPECT_FALSE(cfg.contains("Authtoken"));
    EXPECT_EQ(cfg["HTTPProxy"].as_string(), "http://alice:xxxxx@proxy.test:3128");
    EXPECT_EQ(cfg["SOCKS5Proxy"].as_string(), "socks5://bob@proxy.test:1080");
    EXPECT_EQ(cfg["ConnectTimeout"].as_int64(), 10000000000);
    EXPECT_TRUE(cfg["UpdatePtr"].is_null());
    EXPECT_EQ(v["Version"].as_string(), "2.2.8");
    EXPECT_EQ(cfg.size(), 27u);
}

} // namespace
} // namespace tavro::serialize
