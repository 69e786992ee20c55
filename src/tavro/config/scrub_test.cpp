#include "tavro/config/config.h"
#include "tavro/config/defaults.h"
#include "tavro/config/test_pki.h"
#include "tavro/config/test_util.h"

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

using namespace tavro;
using namespace std::chrono_literals;
using testutil::replaceAll;
using testutil::TempDir;

namespace {

// Runs with http_proxy unset unless a case sets it, restoring it afterwards.
class ScrubTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* p = std::getenv("http_proxy")) saved_ = p;
        ::unsetenv("http_proxy");
    }
    void TearDown() override {
        if (saved_)
            ::setenv("http_proxy", saved_->c_str(), 1);
        else
            ::unsetenv("http_proxy");
    }

    // Reads doc ($DIR standing for the temporary directory) and checks it.
    Result<void> scrub(const std::string& doc, Config& c) {
        auto r = readConfig(replaceAll(doc, "$DIR", dir.path().string()));
        if (!r) return fail(r.error());
        c = std::move(*r);
        return c.Scrub();
    }

    TempDir dir;
    std::optional<std::string> saved_;
};

const std::string prop = "Invalid configuration property value for ";

} // namespace

TEST_F(ScrubTest, EveryRuleRefusesWithItsMessage) {
    dir.write("nocerts.pem", "not a certificate\n");
    dir.write("key-only.pem", testpki::issued("x").keyPem);
    struct Case {
        const char* doc;
        const char* httpProxyEnv;
        std::string want;
    } cases[] = {
        {"masquerade: true\nroot_cas: host\n", nullptr,
         "You may not specify both 'masquerade' and 'root_cas'"},
        {"masquerade: true\nserver_sni: x.example\n", nullptr,
         "You may not specify both 'masquerade' and 'server_sni'"},
        {"region: eu\nserver_addr: example.com:443\n", nullptr,
         "You may not specify both 'region' and 'server_addr'"},
        {"region: fr\n", nullptr,
         prop + "'region', 'fr': Invalid region, must be one of ('us', 'eu', 'ap', 'au')"},
        {"server_addr: example\n", nullptr,
         prop + "'server_addr', 'example': invalid address 'example': missing port in address"},
        {"root_cas: $DIR/none.pem\n", nullptr,
         prop + "'root_cas', '': open $DIR/none.pem: no such file or directory"},
        {"root_cas: $DIR/nocerts.pem\n", nullptr, "failed to parse any CA certs in PEM data"},
        {"root_cas: $DIR/key-only.pem\n", nullptr, "failed to parse any CA certs in PEM data"},
        {"http_proxy: ftp://proxy:21\n", nullptr,
         prop + "'http_proxy', 'ftp://proxy:21': URL scheme must be 'http' or 'https'"},
        {"http_proxy: localhost:3128\n", nullptr,
         prop + "'http_proxy', 'localhost:3128': URL scheme must be 'http' or 'https'"},
        {"{}", "http://a b", prop + "'http_proxy', 'http://a b': invalid URL syntax"},
        {"socks5_proxy: http://proxy:1080\n", nullptr,
         prop + "'socks5_proxy', 'http://proxy:1080': URL scheme must be 'socks5'"},
        {"json_resolver_url: 'http://[bad'\n", nullptr,
         prop + "'json_resolver_url', 'http://[bad': Invalid URL for json_resolver_url"},
        {"dns_resolver_ips: [1.1.1.1, nope]\n", nullptr,
         prop + "'dns_resolver_ips', '[1.1.1.1 nope]': Invalid IP in dns_resolver_ips: 'nope'"},
        {"dns_resolver_ips: ['fe80::1%eth0']\n", nullptr,
         prop + "'dns_resolver_ips', '[fe80::1%eth0]': Invalid IP in dns_resolver_ips: 'fe80::1%eth0'"},
        {"web_addr: localhost\n", nullptr,
         prop + "'web_addr', 'localhost': invalid address 'localhost': missing port in address"},
        {"pprof_addr: nope\n", nullptr,
         prop + "'pprof_addr', 'nope': invalid address 'nope': missing port in address"},
        {"update_channel: nightly\n", nullptr,
         prop +
             "'update_channel', 'nightly': Unrecognized channel. Acceptable values are 'stable' or 'beta'"},
        {"console_ui_color: red\n", nullptr,
         prop + "'console_ui_color', 'red': color must be one of ('black', 'transparent')"},
        {"crash_report_url: ftp://crash\n", nullptr,
         prop + "'crash_report_url', 'ftp://crash': crash report URL must be HTTP or HTTPS"},
        {"crash_report_url: 'http://a b'\n", nullptr,
         prop + "'crash_report_url', 'http://a b': invalid URL syntax"},
        {"inspect_db_size: -5\n", nullptr,
         prop + "'inspect_db_size', '-5': inspect db size must be a positive integer, 0 for default, or -1 "
                "to disable"},
        {"console_ui: true\nlog: stdout\n", nullptr,
         "You can't enable the console UI and log stdout or stderr"},
        {"console_ui: 'true'\nlog: stderr\n", nullptr,
         "You can't enable the console UI and log stdout or stderr"},
        {"socks5_proxy: socks5://s:1080\n", "http://proxy:3128",
         "You may not specify both a SOCKS5 proxy and an HTTP proxy"},
        {"socks5_proxy: socks5://s:1080\nhttp_proxy: http://p:3128\n", nullptr,
         "You may not specify both a SOCKS5 proxy and an HTTP proxy"},
        {"tunnels:\n  web: {addr: 80}\n", nullptr, "Invalid protocol name ''"},
        {"tunnels:\n  web: {proto: udp, addr: 80}\n", nullptr, "Invalid protocol name 'udp'"},
        {"tunnels:\n  web:\n", nullptr, "Invalid protocol name ''"},
        {"tunnels:\n  web: {proto: http}\n", nullptr, "Tunnel 'web' must specify 'addr' to tunnel to"},
        {"tunnels:\n  web: {proto: tcp, addr: 22, inspect: true}\n", nullptr,
         "TCP tunnel 'web' cannot inspect traffic with proto 'tcp'"},
        // The first failing rule is the one reported.
        {"region: fr\ninspect_db_size: -5\n", nullptr,
         prop + "'region', 'fr': Invalid region, must be one of ('us', 'eu', 'ap', 'au')"},
    };
    for (const auto& c : cases) {
        if (c.httpProxyEnv)
            ::setenv("http_proxy", c.httpProxyEnv, 1);
        else
            ::unsetenv("http_proxy");
        Config cfg;
        auto r = scrub(c.doc, cfg);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message(), replaceAll(c.want, "$DIR", dir.path().string())) << c.doc;
    }
}

TEST_F(ScrubTest, FillsEveryDefault) {
    Config c;
    auto r = scrub("{}", c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.Region, "us");
    EXPECT_EQ(c.ServerAddr, defaults::regions[0].serverAddr);
    EXPECT_TRUE(c.isDefaultServerAddr(c.ServerAddr));
    EXPECT_EQ(c.TLSConfig.ServerName, "tunnel.us.tavro.io");
    EXPECT_EQ(c.RootCAs, "trusted");
    EXPECT_NE(c.TLSConfig.RootsPEM.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_TRUE(c.TLSConfig.Context);
    EXPECT_EQ(c.HTTPProxy, "");
    EXPECT_EQ(c.ConnectTimeout, 10s);
    EXPECT_EQ(c.JsonResolverURL, defaults::jsonResolverURL);
    EXPECT_EQ(c.DNSResolverIPs, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
    EXPECT_EQ(c.WebAddr, "127.0.0.1:4040");
    EXPECT_TRUE(c.WebAddrDefault);
    EXPECT_EQ(c.PprofAddr, "false");
    EXPECT_FALSE(c.Update);
    EXPECT_EQ(c.UpdateChannel, "stable");
    EXPECT_EQ(c.LogTarget, "false");
    EXPECT_EQ(c.LogFormat, "terminal");
    EXPECT_EQ(c.LogLevel, "info");
    EXPECT_EQ(c.ConsoleUIColor, "black");
    EXPECT_EQ(c.CrashReportURL, defaults::crashReportURL);
    EXPECT_EQ(c.InspectDBSize, 52428800);
    EXPECT_TRUE(c.Tunnels.empty());
}

TEST_F(ScrubTest, CompletesAndDerivesSettings) {
    struct Case {
        const char* doc;
        std::function<void(const Config&)> check;
    } cases[] = {
        {"server_addr: 4443\n",
         [](const Config& c) {
             EXPECT_EQ(c.Region, "us");
             EXPECT_EQ(c.ServerAddr, "localhost:4443");
             EXPECT_EQ(c.TLSConfig.ServerName, "localhost");
         }},
        {"region: au\n", [](const Config& c) { EXPECT_EQ(c.ServerAddr, "tunnel.au.tavro.io:443"); }},
        {"server_addr: '[::1]:4443'\nserver_sni: tunnel.test\n",
         [](const Config& c) {
             EXPECT_EQ(c.ServerAddr, "[::1]:4443");
             EXPECT_EQ(c.TLSConfig.ServerName, "tunnel.test");
         }},
        {"masquerade: true\n",
         [](const Config& c) {
             EXPECT_EQ(c.RootCAs, "masquerade");
             EXPECT_EQ(c.ServerSNI, defaults::masqueradeServerName);
             EXPECT_EQ(c.TLSConfig.ServerName, defaults::masqueradeServerName);
         }},
        {"root_cas: host\n",
         [](const Config& c) {
             EXPECT_EQ(c.TLSConfig.RootsPEM, "");
             EXPECT_TRUE(c.TLSConfig.Context);
         }},
        {"web_addr: 4040\n",
         [](const Config& c) {
             EXPECT_EQ(c.WebAddr, "localhost:4040");
             EXPECT_FALSE(c.WebAddrDefault);
         }},
        {"pprof_addr: :6060\n", [](const Config& c) { EXPECT_EQ(c.PprofAddr, "localhost:6060"); }},
        {"inspect_db_size: -1\n", [](const Config& c) { EXPECT_EQ(c.InspectDBSize, -1); }},
        {"inspect_db_size: 1000\n", [](const Config& c) { EXPECT_EQ(c.InspectDBSize, 1000); }},
        {"console_ui: yes\n", [](const Config& c) { EXPECT_FALSE(c.ConsoleUI); }},
        {"console_ui: 'false'\n", [](const Config& c) { EXPECT_FALSE(c.ConsoleUI); }},
        {"log: stdout\n", [](const Config& c) { EXPECT_FALSE(c.ConsoleUI); }},
        {"web_addr: 'false'\ninspect_db_size: 1000\n",
         [](const Config& c) {
             EXPECT_EQ(c.WebAddr, "false");
             EXPECT_EQ(c.InspectDBSize, -2) << "nothing would show captures";
         }},
        {"web_addr: 'false'\nconsole_ui: true\n",
         [](const Config& c) {
             EXPECT_TRUE(c.ConsoleUI);
             EXPECT_EQ(c.InspectDBSize, 52428800);
         }},
        {"crash_report_url: 'false'\n", [](const Config& c) { EXPECT_EQ(c.CrashReportURL, ""); }},
        {"crash_report_url: 'true'\n",
         [](const Config& c) { EXPECT_EQ(c.CrashReportURL, defaults::crashReportURL); }},
        {"crash_report_url: https://crash.example/r\n",
         [](const Config& c) { EXPECT_EQ(c.CrashReportURL, "https://crash.example/r"); }},
        {"update: true\nupdate_channel: beta\n",
         [](const Config& c) {
             EXPECT_TRUE(c.Update);
             EXPECT_EQ(c.UpdateChannel, "beta");
         }},
        {"connect_timeout: -1s\n", [](const Config& c) { EXPECT_EQ(c.ConnectTimeout, -1s); }},
        {"dns_resolver_ips: ['1.1.1.1', '2606:4700::1111']\n",
         [](const Config& c) { EXPECT_EQ(c.DNSResolverIPs.size(), 2u); }},
        {"http_proxy: 'HTTPS://user:p%40ss@proxy:3128'\n",
         [](const Config& c) { EXPECT_EQ(c.HTTPProxy, "HTTPS://user:p%40ss@proxy:3128"); }},
        {"tunnels:\n  web: {proto: http, addr: 8080}\n  ssh: {proto: tcp, addr: 22}\n",
         [](const Config& c) {
             ASSERT_EQ(c.Tunnels.size(), 2u);
             EXPECT_EQ(c.Tunnels.at("web")->addr(), "localhost:8080");
             EXPECT_EQ(c.Tunnels.at("web")->name(), "web");
             EXPECT_TRUE(c.Tunnels.at("web")->inspect());
             EXPECT_EQ(c.Tunnels.at("ssh")->protoName(), "tcp");
         }},
        {"web_addr: 'false'\ntunnels:\n  web: {proto: http, addr: 8080, inspect: true}\n",
         [](const Config& c) {
             EXPECT_FALSE(c.Tunnels.at("web")->inspect()) << "inspection database is off";
         }},
    };
    for (const auto& c : cases) {
        Config cfg;
        auto r = scrub(c.doc, cfg);
        ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
        SCOPED_TRACE(c.doc);
        c.check(cfg);
    }
}

TEST_F(ScrubTest, HttpProxyComesFromTheEnvironmentWhenNotConfigured) {
    ::setenv("http_proxy", "http://env-proxy:3128", 1);
    Config c;
    ASSERT_TRUE(scrub("{}", c));
    EXPECT_EQ(c.HTTPProxy, "http://env-proxy:3128");
    Config d;
    ASSERT_TRUE(scrub("http_proxy: http://file-proxy:3128\n", d));
    EXPECT_EQ(d.HTTPProxy, "http://file-proxy:3128");
}

TEST_F(ScrubTest, FileTunnelReplacesTheCommandLineDefinition) {
    auto cli = std::make_shared<TCPConfig>();
    cli->Addr = "22";
    Config c;
    auto r = readConfig("tunnels:\n  command_line: {proto: http, addr: 9090}\n");
    ASSERT_TRUE(r);
    c = std::move(*r);
    c.Tunnels["command_line"] = cli;
    ASSERT_TRUE(c.Scrub());
    EXPECT_EQ(c.Tunnels.at("command_line")->addr(), "localhost:9090");
    EXPECT_EQ(c.Tunnels.at("command_line")->protoName(), "https");

    // Without a file entry the command line's definition is checked too.
    Config d;
    auto bad = std::make_shared<TCPConfig>();
    bad->Addr = "22";
    bad->Inspect = true;
    d.Tunnels["command_line"] = bad;
    auto e = d.Scrub();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "TCP tunnel 'command_line' cannot inspect traffic with proto 'tcp'");
}

// The client settings verify the server against the configured roots.
TEST_F(ScrubTest, ClientSettingsTrustExactlyTheConfiguredRoots) {
    auto server = testpki::issued("tunnel.test");
    std::string crt = dir.write("server.crt", server.certPem);
    std::string key = dir.write("server.key", server.keyPem);
    std::string roots = dir.write("roots.pem", server.caPem);
    auto serverCtx = loadServerKeyPair(crt, key);
    ASSERT_TRUE(serverCtx) << serverCtx.error().message();

    Config own;
    ASSERT_TRUE(scrub("server_addr: tunnel.test:443\nroot_cas: " + roots + "\n", own));
    EXPECT_EQ(testpki::handshake(own.TLSConfig.Context->native_handle(), (*serverCtx)->native_handle(),
                                 own.TLSConfig.ServerName),
              "");
    // The same roots do not vouch for another name.
    EXPECT_NE(testpki::handshake(own.TLSConfig.Context->native_handle(), (*serverCtx)->native_handle(),
                                 "other.test"),
              "");

    Config builtIn;
    ASSERT_TRUE(scrub("server_addr: tunnel.test:443\n", builtIn));
    EXPECT_NE(testpki::handshake(builtIn.TLSConfig.Context->native_handle(), (*serverCtx)->native_handle(),
                                 builtIn.TLSConfig.ServerName),
              "")
        << "the built-in root did not sign this certificate";
}
