// The DNS-over-HTTPS and JSON document resolvers against a local HTTPS server.
#include "lib/base/testing.h"
#include "lib/dns/resolvers.h"
#include "lib/dns/testing.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::dns;
using namespace std::chrono_literals;
using dnstest::Reply;

namespace {

std::string answerJSON(const std::string& name, const std::vector<std::pair<int, std::string>>& answers) {
    std::string list;
    for (const auto& [type, data] : answers) {
        if (!list.empty()) list += ",";
        list += R"({"name":")" + name + R"(.","type":)" + std::to_string(type) + R"(,"TTL":300,"data":")" +
                data + R"("})";
    }
    return R"({"Status":0,"TC":false,"RD":true,"RA":true,"AD":false,"CD":true,"Question":[{"name":")" + name +
           R"(.","type":1}],"Answer":[)" + list + "]}";
}

// Compares the end of the target, because "&type=A" also occurs inside "&type=AAAA". The last
// seven characters of the latter are "pe=AAAA", so only the real A query matches "A".
bool isType(const std::string& target, const char* type) {
    auto t = std::string("&type=") + type;
    return target.size() >= t.size() && target.compare(target.size() - t.size(), t.size(), t) == 0;
}

Result<Addrs> lookup(asio::io_context& io, ResolverPtr r, std::string host, Clock::duration limit = 5s) {
    return runAwait(io, r->Lookup(Clock::now() + limit, std::move(host)));
}

// A successful but empty list gives "", while a failure always starts with "error: ", so the two
// can't be confused in a comparison.
std::string text(const Result<Addrs>& r) {
    if (!r) return "error: " + r.error().message();
    std::string s;
    for (const auto& a : *r)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

} // namespace

TEST(GoogleHTTPS, AsksForBothKindsAtOnceAndTakesAnswersInArrivalOrder) {
    // Each list holds one record that must be dropped: the alias (type 5) here, and an AAAA record
    // with empty data in the next.
    const std::string v4 = answerJSON("tunnel.example.test", {{5, "alias.example.test."}, {1, "192.0.2.1"}});
    const std::string v6 = answerJSON("tunnel.example.test", {{28, "2001:db8::1"}, {28, ""}});
    const std::string none = answerJSON("tunnel.example.test", {{5, "alias.example.test."}});
    struct Case {
        const char* name;
        Reply a, aaaa;
        std::string want; // addresses, or "error: " and the start of the message
    } cases[] = {
        {"both, A first", {200, v4}, {200, v6, 100ms}, "192.0.2.1 2001:db8::1"},
        {"both, AAAA first", {200, v4, 100ms}, {200, v6}, "2001:db8::1 192.0.2.1"},
        {"status is not checked", {500, v4}, {404, none}, "192.0.2.1"},
        {"AAAA query fails", {200, v4}, {.drop = true}, "192.0.2.1"},
        {"AAAA not JSON", {200, v4}, {200, "<html>"}, "192.0.2.1"},
        {"no address records",
         {200, none},
         {200, none},
         "error: dns: No records available for tunnel.example.test"},
        // The error of the first reply to arrive is the lookup's.
        {"both fail", {200, "<html>", 100ms}, {200, "[1]"}, "error: Get \"https://127.0.0.1:"},
    };
    // A new server for each case makes targets() hold the requests of that case alone.
    for (const auto& c : cases) {
        asio::io_context io;
        auto srv = dnstest::startHttps(
            io, [&c](const std::string& target) { return isType(target, "A") ? c.a : c.aaaa; });
        auto r = lookup(io, std::make_shared<googleHTTPS>(srv.base() + "/resolve", dnstest::trustLoopback()),
                        "tunnel.example.test");
        // Compares only as much of the text as the case gives. The wanted error of "both fail"
        // stops before the port, which the test can't know beforehand.
        EXPECT_EQ(text(r).substr(0, c.want.size()), c.want) << c.name << ": " << text(r);
        ASSERT_EQ(srv.targets().size(), 2u) << c.name;
        // The two requests may arrive in either order, so a sorted copy is checked. The A target
        // is a prefix of the AAAA target and therefore sorts first.
        std::vector<std::string> targets = srv.targets();
        std::sort(targets.begin(), targets.end());
        EXPECT_EQ(targets[0], "/resolve?cd=true&name=tunnel.example.test&type=A") << c.name;
        EXPECT_EQ(targets[1], "/resolve?cd=true&name=tunnel.example.test&type=AAAA") << c.name;
        if (std::string(c.name) == "both fail") {
            // The AAAA reply came first: its decoding error is reported.
            EXPECT_NE(text(r).find("type=AAAA\": decoding response"), std::string::npos) << text(r);
        }
    }
}

TEST(GoogleHTTPS, EndsAtTheDeadlineAndChecksTheCertificate) {
    asio::io_context io;
    // The delay of 10s is far beyond the 200ms limit below. The body "{}" would decode without
    // error, so only the deadline can produce the time-out.
    auto srv = dnstest::startHttps(io, [](const std::string&) { return Reply{200, "{}", 10s}; });
    auto slow = lookup(io, std::make_shared<googleHTTPS>(srv.base() + "/resolve", dnstest::trustLoopback()),
                       "tunnel.example.test", 200ms);
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().is(ErrTimeout)) << slow.error().message();

    // This client context is built from another authority than the one trustLoopback() stands for,
    // so the handshake has to fail even though the server replies at once.
    auto stranger = tls::testing::clientContext(tls::testing::Authority("other"));
    auto fast = dnstest::startHttps(io, [](const std::string&) { return Reply{200, "{}"}; });
    auto untrusted = lookup(io, std::make_shared<googleHTTPS>(fast.base() + "/resolve", stranger), "x.test");
    EXPECT_NE(text(untrusted).find("failed to verify certificate"), std::string::npos) << text(untrusted);
}

TEST(DnsResponse, DecodesLikeTheServiceWritesIt) {
    // The keys "tc" and "answer" differ in case from the names the decoder asks for and must still
    // be found. A Status of 3 is stored as a number and doesn't fail the decoding, and the unknown
    // key "Comment" is skipped.
    auto r = decodeDnsResponse(
        R"({"Status":3,"tc":true,"RD":true,"Question":[{"name":"x.","type":28}],)"
        R"("answer":[{"name":"x.","type":28,"TTL":60,"data":"::1"},null],"Additional":[{"k":1}],)"
        R"("edns_client_subnet":"192.0.2.0/24","Comment":"ignored"})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status, 3);
    EXPECT_TRUE(r->TC);
    EXPECT_TRUE(r->RD);
    // RA is absent from the document and so keeps its default.
    EXPECT_FALSE(r->RA);
    ASSERT_EQ(r->Question.size(), 1u);
    EXPECT_EQ(r->Question[0].type, 28);
    // The null element counts: it becomes a default answer, which makes two.
    ASSERT_EQ(r->Answer.size(), 2u);
    EXPECT_EQ(r->Answer[0].ttl, 60u);
    EXPECT_EQ(r->Answer[0].data, "::1");
    EXPECT_TRUE(r->Additional.is_array());
    EXPECT_EQ(r->edns_client_subnet, "192.0.2.0/24");

    // In order: a type above 65535, a negative type, data that isn't a string, an answer list that
    // isn't a list, a flag that isn't a boolean, a document that isn't an object, and a truncated
    // one.
    for (const char* bad : {R"({"Answer":[{"type":70000}]})", R"({"Answer":[{"type":-1}]})",
                            R"({"Answer":[{"data":1}]})", R"({"Answer":{}})", R"({"TC":"yes"})", "[]", "{"}) {
        EXPECT_FALSE(decodeDnsResponse(bad).has_value()) << bad;
    }
}

TEST(JsonHTTP, ReturnsTheListStoredUnderTheHost) {
    // An empty list and a null are both successful lookups without addresses, unlike a host that
    // isn't listed. The cases also show that the host is matched with its case, and that a bad
    // entry under another name spoils the whole document.
    const std::string doc =
        R"({"tunnel.example.test":["192.0.2.7","192.0.2.8"],"empty.example.test":[],"nulled.example.test":null})";
    struct Case {
        std::string host, body, want;
    } cases[] = {
        {"tunnel.example.test", doc, "192.0.2.7 192.0.2.8"},
        {"empty.example.test", doc, ""},
        {"nulled.example.test", doc, ""},
        {"TUNNEL.example.test", doc, "error: resolver has no records for TUNNEL.example.test"},
        {"missing.example.test", doc, "error: resolver has no records for missing.example.test"},
        {"tunnel.example.test", R"({"tunnel.example.test":["192.0.2.7"],"other":[1]})",
         "error: decoding resolver document"},
        {"tunnel.example.test", "not json", "error: decoding resolver document"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        std::string body = c.body;
        auto srv = dnstest::startHttps(io, [body](const std::string& target) {
            // The document moved: the resolver follows the redirect.
            if (target == "/servers.json") return Reply{302, "", {}, false, "/v2/servers.json"};
            return Reply{200, body};
        });
        auto r = lookup(
            io, std::make_shared<jsonHTTP>(srv.base() + "/servers.json", dnstest::trustLoopback()), c.host);
        // An empty want is compared with the whole text. Cutting the text to zero characters would
        // make that case pass whatever came back.
        EXPECT_EQ(text(r).substr(0, c.want.empty() ? std::string::npos : c.want.size()), c.want) << c.host;
        // Exactly two requests in this order: the original path, then the one named by the
        // redirect.
        EXPECT_EQ(srv.targets(), (std::vector<std::string>{"/servers.json", "/v2/servers.json"}));
    }
}

TEST(JsonHTTP, TransportErrorsNameTheURL) {
    asio::io_context io;
    // No server is started on this port, so the lookup fails while connecting, before TLS or HTTP.
    auto port = pxytest::freePort();
    auto url = "https://127.0.0.1:" + std::to_string(port) + "/servers.json";
    auto r = lookup(io, std::make_shared<jsonHTTP>(url, dnstest::trustLoopback()), "tunnel.example.test");
    // rfind with position 0 tests for a prefix, which leaves the system's own wording after the
    // address open.
    EXPECT_EQ(text(r).rfind("error: Get \"" + url + "\": dial tcp 127.0.0.1:", 0), 0u) << text(r);
}
