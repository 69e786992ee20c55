// Environment overrides of the connection settings: what each variable
// changes, and the errors for values the agent must not start with.
#include "lib/tls/testing.h"
#include "tavro/dialer/overrides.h"

#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <unistd.h>

namespace tavro::dialer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

Getenv from(const Env& env) {
    return [env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// A root certificate in PEM form, written to a temporary file.
std::string writeCert() {
    auto path = (std::filesystem::temp_directory_path() /
                 ("tavro-overrides-ca-" + std::to_string(::getpid()) + ".pem"))
                    .string();
    std::ofstream(path) << tls::testing::Authority("resolver test").pem();
    return path;
}

TEST(Overrides, NothingSetKeepsTheBuiltInValues) {
    auto o = overridesFromEnv(from({{envHeartbeatInterval, ""}, {envDoHURL, ""}}));
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->dialer.dohURL, dns::defaultDoHURL);
    EXPECT_EQ(o->dialer.resolverTLS, nullptr);
    EXPECT_FALSE(o->heartbeatInterval || o->heartbeatTolerance || o->reconnectMin || o->reconnectMax);
}

TEST(Overrides, EveryVariableReachesItsSetting) {
    auto ca = writeCert();
    auto o = overridesFromEnv(from({{envDoHURL, "https://127.0.0.1:8443/resolve"},
                                    {envResolverCA, ca},
                                    {envHeartbeatInterval, "250ms"},
                                    {envHeartbeatTolerance, "1s"},
                                    {envReconnectMin, "50ms"},
                                    {envReconnectMax, "1m30s"}}));
    std::filesystem::remove(ca);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->dialer.dohURL, "https://127.0.0.1:8443/resolve");
    ASSERT_NE(o->dialer.resolverTLS, nullptr);
    // Verification stays on whatever the trusted roots are.
    EXPECT_EQ(SSL_CTX_get_verify_mode(o->dialer.resolverTLS->native_handle()), SSL_VERIFY_PEER);
    EXPECT_EQ(o->heartbeatInterval, 250ms);
    EXPECT_EQ(o->heartbeatTolerance, 1s);
    EXPECT_EQ(o->reconnectMin, 50ms);
    EXPECT_EQ(o->reconnectMax, 90s);
}

TEST(Overrides, RefusedValuesNameTheVariable) {
    struct Case {
        Env env;
        std::string want;
    };
    const Case cases[] = {
        {{{envHeartbeatInterval, "ten"}}, "invalid TAVRO_HEARTBEAT_INTERVAL \"ten\""},
        {{{envHeartbeatTolerance, "0s"}}, "invalid TAVRO_HEARTBEAT_TOLERANCE \"0s\": must be positive"},
        {{{envReconnectMin, "-1s"}}, "invalid TAVRO_RECONNECT_MIN \"-1s\": must be positive"},
        {{{envReconnectMax, "5"}}, "invalid TAVRO_RECONNECT_MAX \"5\""},
        {{{envReconnectMin, "2s"}, {envReconnectMax, "1s"}},
         "TAVRO_RECONNECT_MIN is longer than TAVRO_RECONNECT_MAX"},
        // Plain http would let anyone on the path answer for the server.
        {{{envDoHURL, "http://127.0.0.1/resolve"}}, "invalid TAVRO_DOH_URL \"http://127.0.0.1/resolve\""},
        {{{envDoHURL, "not a url"}}, "invalid TAVRO_DOH_URL"},
        {{{envResolverCA, "/nonexistent/ca.pem"}}, "invalid TAVRO_RESOLVER_CA \"/nonexistent/ca.pem\""},
    };
    for (const auto& c : cases) {
        auto o = overridesFromEnv(from(c.env));
        ASSERT_FALSE(o) << c.want;
        EXPECT_THAT(o.error().message(), HasSubstr(c.want));
    }
}

TEST(Overrides, OneBackoffBoundMovesTheOtherWhenTheyWouldCross) {
    struct Case {
        std::optional<std::chrono::nanoseconds> min, max;
        std::chrono::nanoseconds wantMin, wantMax;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 500ms, 30s},
        {50ms, std::nullopt, 50ms, 30s},
        {std::nullopt, 2s, 500ms, 2s},
        {std::nullopt, 100ms, 100ms, 100ms}, // a short maximum pulls the minimum down
        {1min, std::nullopt, 1min, 1min},    // a long minimum pushes the maximum up
        {10ms, 40ms, 10ms, 40ms},
    };
    for (const auto& c : cases) {
        Overrides o;
        o.reconnectMin = c.min;
        o.reconnectMax = c.max;
        std::chrono::nanoseconds min = 500ms, max = 30s;
        applyBackoff(o, min, max);
        EXPECT_EQ(min, c.wantMin);
        EXPECT_EQ(max, c.wantMax);
    }
}

} // namespace
} // namespace tavro::dialer
