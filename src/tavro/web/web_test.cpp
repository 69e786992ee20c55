/*
 * Table tests for the Host check and for the JSON records of the local API. They call the
 * functions directly and start no server; the record test needs a router only so that links can be
 * built. The time test changes the TZ variable of the whole process and puts it back at the end.
 */
#include "api/router.h"
#include "tavro/web/host_check.h"
#include "tavro/web/resources.h"

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace tavro::web {
namespace {

TEST(HostCheck, OnlyThisMachinesNamesForTheServer) {
    struct Case {
        const char* host;
        const char* bound;
        bool allowed;
    } cases[] = {
        {"", "127.0.0.1:4040", true},
        {"127.0.0.1:4040", "127.0.0.1:4040", true},
        {"localhost:4041", "127.0.0.1:4041", true},
        {"LOCALHOST", "127.0.0.1:4040", true},
        {"127.9.9.9:1", "127.0.0.1:4040", true},
        {"[::1]:4040", "127.0.0.1:4040", true},
        {"::1", "127.0.0.1:4040", true},
        {"[::ffff:127.0.0.1]:4040", "127.0.0.1:4040", true},
        {"evil.example:4040", "127.0.0.1:4040", false},
        {"localhost.evil.example", "127.0.0.1:4040", false},
        {"192.168.1.5:4040", "127.0.0.1:4040", false},
        // Bound to one outside address, or to all of them.
        {"192.168.1.5:4040", "192.168.1.5:4040", true},
        {"192.168.1.5:4040", "0.0.0.0:4040", true},
        {"192.168.1.5:4040", ":4040", true},
        {"box.lan:4040", "0.0.0.0:4040", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostAllowed(c.host, c.bound), c.allowed) << c.host << " on " << c.bound;
}

TEST(Resources, TimesCarryTheLocalOffset) {
    const char* old = std::getenv("TZ");
    // Copied, because the pointer from getenv may not survive the setenv calls below.
    std::string saved = old ? old : "";
    // 12:30:05 UTC plus 700 ms: the expected texts still end in :05, so the fraction is dropped
    // and not rounded up.
    auto t = std::chrono::system_clock::from_time_t(1496320205) + std::chrono::milliseconds(700);
    struct Case {
        const char* tz;
        const char* text;
    } cases[] = {
        {"UTC", "2017-06-01T12:30:05Z"},
        {"Europe/Berlin", "2017-06-01T14:30:05+02:00"},
        {"America/St_Johns", "2017-06-01T10:00:05-02:30"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(rfc3339(t), c.text) << c.tz;
    }
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Resources, AnEntryWithoutResponseHasAnEmptyOne) {
    auto router = api::Router::make();
    // requestResource looks the route up by this name. The handler is never called, so null will
    // do.
    router->add("GET", "/api/requests/http/:id", nullptr).name("httpRequest");
    storage::InspectEntry e;
    e.ID = "abc";
    e.TunnelName = "web";
    auto req = std::make_shared<inspect::Request>();
    req->Captured = "GET / HTTP/1.1\r\n\r\n";
    e.Request = req;
    auto v = requestResource(*router, e);
    EXPECT_EQ(boost::json::serialize(v.at("response")),
              R"({"status":"","status_code":0,"proto":"","headers":null,"raw":null})");
    EXPECT_EQ(v.at("uri"), "/api/requests/http/abc");
    // Without a response there is no elapsed time to report, and the field stays a number.
    EXPECT_EQ(v.at("duration"), 0);

    EXPECT_EQ(canonicalHeaderKey("content-TYPE"), "Content-Type");
    EXPECT_EQ(canonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
    // A space is not allowed in a header name, so the text comes back unchanged.
    EXPECT_EQ(canonicalHeaderKey("bad key"), "bad key");
}

} // namespace
} // namespace tavro::web
