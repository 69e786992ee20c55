/*
 * Pins down how ParseArgs turns a list of arguments into Options or into an error with an exact
 * text. The first test passes many flags at once and checks both the values that were set and a
 * few that were left at their defaults. The second feeds faulty argument lists one by one and
 * compares whole messages, so rewording a message in the parser breaks it. The third goes through
 * a real temporary file, because account tokens are merged from files and flags into one map.
 */
#include "tavrod/options.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace tavro::tavrod {
namespace {

using namespace std::chrono_literals;

// Mixes the two accepted spellings, a value after an equals sign and a value as the next argument.
// Flags that are not passed, such as the https address, must keep their defaults.
TEST(Options, FlagsOverrideDefaults) {
    auto r = ParseArgs({"--tunnel-addr",
                        "0.0.0.0:443",
                        "--http-addr=false",
                        "--domain",
                        "Tunnel.Example.com",
                        "--tcp-ports",
                        "3000-3009",
                        "--authtoken",
                        "t1",
                        "--compress",
                        "--heartbeat-interval",
                        "1m30s",
                        "--reserve",
                        "250ms",
                        "--control-addr",
                        "[::1]:0",
                        "--reserved-names",
                        "www,,shop",
                        "--max-streams-per-ip=5",
                        "--max-public-conns",
                        "0",
                        "--idle-timeout",
                        "90s",
                        "--max-agent-streams-before-auth",
                        "4"});
    ASSERT_TRUE(r) << r.error().message();
    const Options& o = r->opts;
    EXPECT_EQ(o.tunnelAddr, "0.0.0.0:443");
    EXPECT_TRUE(isOff(o.httpAddr));
    EXPECT_EQ(o.httpsAddr, "127.0.0.1:8443");
    // Given as Tunnel.Example.com: the parser lowers the case.
    EXPECT_EQ(o.domain, "tunnel.example.com");
    EXPECT_EQ(o.tcpPortMin, 3000);
    EXPECT_EQ(o.tcpPortMax, 3009);
    EXPECT_EQ(o.authtokens.count("t1"), 1u);
    EXPECT_TRUE(o.compress);
    // 1m30s adds up to 90 seconds; units can be combined in one value.
    EXPECT_EQ(o.heartbeatInterval, 90s);
    EXPECT_EQ(o.heartbeatTolerance, 15s);
    EXPECT_EQ(o.reserve, 250ms);
    // The empty element between the two commas of www,,shop is dropped, not kept as an empty name.
    EXPECT_EQ(o.reservedNames, (std::vector<std::string>{"www", "shop"}));
    EXPECT_EQ(o.maxStreamsPerIp, 5);
    // Zero is accepted here, unlike for --max-streams or --max-agents; Server::Start then works
    // the limit out from the descriptor allowance.
    EXPECT_EQ(o.maxPublicConns, 0);
    EXPECT_EQ(o.idleTimeout, 90s);
    EXPECT_EQ(o.maxAgentStreamsBeforeAuth, 4);
    EXPECT_EQ(o.maxAgentStreams, 256);
    EXPECT_FALSE(r->help);
}

TEST(Options, RefusesBadFlags) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each entry is one argument list with the full message it must give. The tunnel address
    // refuses false although --http-addr takes it, so the agent listener cannot be switched off.
    std::vector<Case> cases = {
        {{"--nope"}, "flag provided but not defined: --nope"},
        {{"--domain"}, "flag needs an argument: --domain"},
        {{"stray"}, "unexpected argument \"stray\""},
        {{"-domain", "x"}, "unexpected argument \"-domain\""},
        {{"--compress=maybe"}, "invalid value \"maybe\" for flag --compress: want true or false"},
        {{"--tcp-ports", "9-3"}, "invalid value \"9-3\" for flag --tcp-ports: want LOW-HIGH"},
        {{"--http-addr", "8080"}, "invalid value \"8080\" for flag --http-addr: want host:port"},
        {{"--tunnel-addr", "false"}, "invalid value \"false\" for flag --tunnel-addr: want host:port"},
        {{"--control-addr", "0.0.0.0:9000"},
         "invalid value \"0.0.0.0:9000\" for flag --control-addr: the control endpoint listens on loopback "
         "only"},
        {{"--heartbeat-interval", "0s"},
         "invalid value \"0s\" for flag --heartbeat-interval: want a positive duration such as 10s"},
        {{"--max-streams", "0"},
         "invalid value \"0\" for flag --max-streams: want a number from 1 to 16777216"},
        {{"--tls-crt", "a.pem"}, "--tls-crt and --tls-key go together"},
        {{"--max-request-size", "100"},
         "invalid value \"100\" for flag --max-request-size: want a number from 1024 to 1048576"},
        {{"--max-agents", "0"},
         "invalid value \"0\" for flag --max-agents: want a number from 1 to 16777216"},
        {{"--domain", "a..b"}, "invalid value \"a..b\" for flag --domain"},
    };
    for (const auto& c : cases) {
        auto r = ParseArgs(c.args);
        // The first argument is printed on failure, as the loop would not show otherwise which
        // case broke.
        ASSERT_FALSE(r) << c.args[0];
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto help = ParseArgs({"--nonsense-after-help", "-h"});
    EXPECT_FALSE(help); // flags are checked even with -h
    // The order does not matter either: a bad value after -h is refused just like an unknown flag
    // before it.
    EXPECT_FALSE(ParseArgs({"-h", "--max-streams", "0"}));
    auto h = ParseArgs({"--help"});
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->help);
}

TEST(Options, AuthtokensFile) {
    // A writable array, since mkstemp replaces the X characters in place with the name it made.
    char path[] = "/tmp/tavrod-tokens-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "# accounts\n\ntok1 Alice Smith  \n  tok2\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    auto r = ParseArgs({"--authtokens-file", path, "--authtoken", "tok3"});
    // Removed before the assertion on the result, so that a parse failure does not leave the file
    // behind.
    std::remove(path);
    ASSERT_TRUE(r) << r.error().message();
    // The comment and the blank line are skipped and outer spaces trimmed. What follows the token
    // is the account name, inner space included; a token without one maps to an empty name, as
    // does a token from the flag.
    std::map<std::string, std::string> want = {{"tok1", "Alice Smith"}, {"tok2", ""}, {"tok3", ""}};
    EXPECT_EQ(r->opts.authtokens, want);
    auto missing = ParseArgs({"--authtokens-file", "/nonexistent/tokens"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open authtokens file /nonexistent/tokens: No such file or directory");
}

} // namespace
} // namespace tavro::tavrod
