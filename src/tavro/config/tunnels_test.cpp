#include "tavro/config/test_pki.h"
#include "tavro/config/test_util.h"
#include "tavro/config/tunnels.h"

#include <boost/asio/ssl.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

using namespace tavro;
using testutil::replaceAll;
using testutil::TempDir;

namespace {

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = testpki::issued("app.test");
        client = testpki::issued("client.test");
        other = testpki::issued("other.test");
        dir.write("app.crt", server.certPem);
        dir.write("app.key", server.keyPem);
        dir.write("other.key", other.keyPem);
        dir.write("clients.pem", client.caPem);
        dir.write("empty.pem", "no certificates here\n");
    }

    // Parses a definition written in YAML ($DIR: the temporary directory).
    TunnelConfigPtr parse(const std::string& doc) {
        auto r = parseTunnelConfig(YAML::Load(replaceAll(doc, "$DIR", dir.path().string())));
        EXPECT_TRUE(r) << doc << ": " << r.error().message();
        return r ? *r : nullptr;
    }

    TempDir dir;
    testpki::KeyPair server, client, other;
};

} // namespace

TEST_F(TunnelTest, ParserPicksTheKindByProto) {
    struct Case {
        const char* doc;
        const char* want; // kind, or the error
    } cases[] = {
        {"{proto: http, addr: 80}", "http"},
        {"{proto: tcp, addr: 22}", "tcp"},
        {"{proto: tls, addr: 443}", "tls"},
        {"{proto: pg, addr: 5432}", "pg"},
        {"{addr: 80}", "Invalid protocol name ''"},
        {"{proto: udp, addr: 80}", "Invalid protocol name 'udp'"},
        {"{proto: HTTP, addr: 80}", "Invalid protocol name 'HTTP'"},
        {"~", "Invalid protocol name ''"},
        {"{proto: [http]}", "line 1, column 9: invalid value for 'proto': text expected, not a list"},
        {"{proto: http, inspect: maybe}",
         "line 1, column 24: invalid value for 'inspect': true or false expected, not \"maybe\""},
        {"{proto: tcp, speed: fast}",
         "line 1, column 21: invalid value for 'speed': an integer expected, not \"fast\""},
        {"[http]", "line 1, column 1: a tunnel definition must be a mapping"},
    };
    for (const auto& c : cases) {
        auto r = parseTunnelConfig(YAML::Load(c.doc));
        std::string got;
        if (!r)
            got = r.error().message();
        else if (dynamic_cast<pgConfig*>(r->get()))
            got = "pg";
        else if (dynamic_cast<TCPConfig*>(r->get()))
            got = "tcp";
        else if (dynamic_cast<tlsConfig*>(r->get()))
            got = "tls";
        else if (dynamic_cast<httpConfig*>(r->get()))
            got = "http";
        EXPECT_EQ(got, c.want) << c.doc;
    }
}

TEST_F(TunnelTest, EveryCheckRefusesWithItsMessage) {
    struct Case {
        const char* doc;
        std::int64_t inspectDBSize;
        std::string want;
    } cases[] = {
        {"{proto: http}", 1, "Tunnel 'web' must specify 'addr' to tunnel to"},
        {"{proto: http, addr: example}", 1,
         "Tunnel 'web' specifies invalid address 'example': missing port in address"},
        {"{proto: http, addr: 80, hostname: a.example, subdomain: a}", 1,
         "Tunnel 'web' must not specify both hostname and subdomain."},
        {"{proto: http, addr: 80, bind_tls: maybe}", 1,
         "HTTP tunnel 'web' specifies invalid 'bind_tls': maybe"},
        {"{proto: tcp, addr: 22, remote_addr: 1.2.3.4}", 1,
         "TCP tunnel 'web' specifies invalid 'remote_addr': 1.2.3.4"},
        {"{proto: pg, addr: 5432, remote_addr: 1.2.3.4}", 1,
         "TCP tunnel 'web' specifies invalid 'remote_addr': 1.2.3.4"},
        {"{proto: tcp, addr: 22, inspect: true}", 1,
         "TCP tunnel 'web' cannot inspect traffic with proto 'tcp'"},
        {"{proto: tcp, addr: 22, app_proto: ssh, inspect: true}", 1,
         "TCP tunnel 'web' cannot inspect traffic with proto 'ssh'"},
        {"{proto: pg, addr: 5432, inspect: true}", 1,
         "TCP tunnel 'web' cannot inspect traffic with proto 'tcp'"},
        {"{proto: pg, addr: 5432, crt: $DIR/app.crt}", 1,
         "TLS tunnel 'web' must supply both 'crt' and 'key' or neither"},
        {"{proto: tls, addr: 443, hostname: a.example, subdomain: a}", 1,
         "Tunnel 'web' must not specify both hostname and subdomain."},
        {"{proto: tls, addr: 443, key: $DIR/app.key}", 1,
         "TLS tunnel 'web' must supply both 'crt' and 'key' or neither"},
        {"{proto: tls, addr: 443, app_proto: http}", 1,
         "TLS tunnel 'web' may not define app_proto without terminating TLS traffic ('key' and 'crt' "
         "required)"},
        {"{proto: tls, addr: 443, inspect: true}", 1,
         "TLS tunnel 'web' cannot inspect traffic with proto 'tls'"},
        {"{proto: tls, addr: 443, client_cas: $DIR/clients.pem}", 1,
         "TLS tunnel 'web' specified client CA roots but no crt and key for TLS termination"},
        {"{proto: tls, addr: 443, crt: $DIR/app.crt, key: $DIR/app.key, client_cas: $DIR/none.pem}", 1,
         "TLS tunnel 'web' specified an invalid ClientCA PEM certificate file: open $DIR/none.pem: no such "
         "file or "
         "directory"},
        {"{proto: tls, addr: 443, crt: $DIR/app.crt, key: $DIR/app.key, client_cas: $DIR/empty.pem}", 1,
         "TLS tunnel 'web' specified an invalid ClientCA PEM certificate file: no valid certificates parsed"},
        {"{proto: tls, addr: 443, crt: $DIR/none.crt, key: $DIR/app.key}", 1,
         "open $DIR/none.crt: no such file or directory"},
        {"{proto: tls, addr: 443, crt: $DIR/app.key, key: $DIR/app.key}", 1,
         "tls: no valid certificate found in '$DIR/app.key'"},
        {"{proto: tls, addr: 443, crt: $DIR/app.crt, key: $DIR/app.crt}", 1,
         "tls: no valid private key found in '$DIR/app.crt'"},
        {"{proto: tls, addr: 443, crt: $DIR/app.crt, key: $DIR/other.key}", 1,
         "tls: private key in '$DIR/other.key' does not match the certificate in '$DIR/app.crt'"},
    };
    for (const auto& c : cases) {
        auto t = parse(c.doc);
        ASSERT_TRUE(t);
        auto r = t->scrub("web", c.inspectDBSize);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message(), replaceAll(c.want, "$DIR", dir.path().string())) << c.doc;
    }
}

TEST_F(TunnelTest, MessagesLeaveAnEmptyNameOut) {
    auto t = parse("{proto: http}");
    auto r = t->scrub("", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Tunnel  must specify 'addr' to tunnel to");
}

TEST_F(TunnelTest, ChecksFillDefaultsPerKind) {
    struct Case {
        const char* doc;
        std::int64_t inspectDBSize;
        const char* addr;
        const char* protoName;
        const char* appProto;
        bool inspect;
    } cases[] = {
        {"{proto: http, addr: 8080}", 52428800, "localhost:8080", "https", "http", true},
        {"{proto: http, addr: 8080, bind_tls: true}", 1, "localhost:8080", "https", "http", true},
        {"{proto: http, addr: 8080, bind_tls: false}", 1, "localhost:8080", "http", "http", true},
        {"{proto: http, addr: 8080, inspect: false}", 1, "localhost:8080", "https", "http", false},
        {"{proto: http, addr: 8080}", -1, "localhost:8080", "https", "http", false},
        {"{proto: http, addr: 8080, inspect: true}", -1, "localhost:8080", "https", "http", false},
        {"{proto: http, addr: 8080, inspect: true}", -2, "localhost:8080", "https", "http", false},
        {"{proto: http, addr: 'example.com:80'}", 1, "example.com:80", "https", "http", true},
        {"{proto: tcp, addr: 22}", 1, "localhost:22", "tcp", "tcp", false},
        {"{proto: tcp, addr: 22, remote_addr: '1.2.3.4:5000'}", 1, "localhost:22", "tcp", "tcp", false},
        {"{proto: tcp, addr: 80, app_proto: http, inspect: true}", 1, "localhost:80", "tcp", "http", true},
        {"{proto: tls, addr: 443}", 1, "localhost:443", "tls", "tls", false},
        {"{proto: tls, addr: 443, crt: $DIR/app.crt, key: $DIR/app.key, app_proto: http, inspect: true}", 1,
         "localhost:443", "tls", "http", true},
        {"{proto: pg, addr: 5432}", 1, "localhost:5432", "tcp", "pg", false},
        {"{proto: pg, addr: 5432, crt: $DIR/app.crt, key: $DIR/app.key}", 1, "localhost:5432", "tcp", "pg",
         false},
    };
    for (const auto& c : cases) {
        auto t = parse(c.doc);
        ASSERT_TRUE(t);
        auto r = t->scrub("web", c.inspectDBSize);
        ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
        EXPECT_EQ(t->name(), "web") << c.doc;
        EXPECT_EQ(t->addr(), c.addr) << c.doc;
        EXPECT_EQ(t->protoName(), c.protoName) << c.doc;
        EXPECT_EQ(t->appProto(), c.appProto) << c.doc;
        EXPECT_EQ(t->inspect(), c.inspect) << c.doc << " with store size " << c.inspectDBSize;
    }
}

TEST_F(TunnelTest, ANameGivenInTheDefinitionIsKept) {
    auto t = std::make_shared<httpConfig>();
    t->Name = "api";
    t->Addr = "80";
    ASSERT_TRUE(t->scrub("command_line", 1));
    EXPECT_EQ(t->name(), "api");
}

TEST_F(TunnelTest, HostHeaderResolution) {
    struct Case {
        const char* addr;
        const char* hostHeader;
        const char* want;
    } cases[] = {
        {"8080", "", ""},
        {"8080", "preserve", ""},
        {"80", "rewrite", "localhost"},
        {"localhost:80", "rewrite", "localhost"},
        {"8080", "rewrite", "localhost:8080"},
        {"example.com:80", "rewrite", "example.com"},
        {"[::1]:80", "rewrite", "[::1]"},
        {"[::1]:8080", "rewrite", "[::1]:8080"},
        {"8080", "api.example", "api.example"},
    };
    for (const auto& c : cases) {
        httpConfig t;
        t.Addr = c.addr;
        t.HostHeader = c.hostHeader;
        ASSERT_TRUE(t.scrub("web", 1));
        const httpHostHeader& h = t;
        EXPECT_EQ(h.hostHeader(), c.want) << c.addr << " " << c.hostHeader;
    }
}

TEST_F(TunnelTest, BindOptionsAndExtra) {
    auto http = parse("{proto: http, addr: 80, hostname: h.example, auth: 'u:p', balance: true}");
    ASSERT_TRUE(http->scrub("web", 1));
    EXPECT_EQ(std::get<proto::HTTPOptions>(http->tunnelOpts()),
              (proto::HTTPOptions{.Hostname = "h.example", .Auth = "u:p", .Subdomain = ""}));
    EXPECT_EQ(tunnelBindExtra(*http), (proto::BindExtra{.Balance = true, .Token = ""}));

    auto tcp = parse("{proto: tcp, addr: 22, remote_addr: '1.2.3.4:5000', speed: 7}");
    ASSERT_TRUE(tcp->scrub("ssh", 1));
    EXPECT_EQ(std::get<proto::TCPOptions>(tcp->tunnelOpts()).Addr, "1.2.3.4:5000");
    EXPECT_EQ(tcp->speed(), 7);
    EXPECT_FALSE(tunnelBindExtra(*tcp).Balance);

    auto tls = parse("{proto: tls, addr: 443, subdomain: s}");
    ASSERT_TRUE(tls->scrub("t", 1));
    EXPECT_EQ(std::get<proto::TLSOptions>(tls->tunnelOpts()),
              (proto::TLSOptions{.Hostname = "", .Subdomain = "s"}));
    EXPECT_EQ(dynamic_cast<hasTLSConfig&>(*tls).tlsServerConfig(), nullptr) << "passes TLS through";

    auto pg = parse("{proto: pg, addr: 5432, remote_addr: '1.2.3.4:5432'}");
    ASSERT_TRUE(pg->scrub("db", 1));
    EXPECT_EQ(std::get<proto::TCPOptions>(pg->tunnelOpts()).Addr, "1.2.3.4:5432");
}

TEST_F(TunnelTest, DefinitionsFromJsonBodies) {
    auto r = parseTunnelConfig(boost::json::parse(
        R"({"proto":"http","addr":8080,"inspect":false,"bind_tls":false,"name":"x","subdomain":"007"})"));
    ASSERT_TRUE(r) << r.error().message();
    auto& t = dynamic_cast<httpConfig&>(**r);
    EXPECT_EQ(t.Addr, "8080");
    EXPECT_EQ(t.Inspect, std::optional<bool>(false));
    EXPECT_EQ(t.BindTLS, "false");
    EXPECT_EQ(t.Subdomain, "007");
    EXPECT_EQ(t.Name, "") << "the API's name is not a definition key";

    auto noProto = parseTunnelConfig(boost::json::parse(R"({"addr":"80"})"));
    ASSERT_FALSE(noProto);
    EXPECT_EQ(noProto.error().message(), "Invalid protocol name ''");

    auto mistyped = parseTunnelConfig(boost::json::parse(R"({"proto":"http","inspect":"yes please"})"));
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(mistyped.error().message(),
              "invalid value for 'inspect': true or false expected, not \"yes please\"");
}

// The server settings terminate TLS with the key pair and, with client CAs,
// admit only clients holding a certificate from them.
TEST_F(TunnelTest, TerminationSettingsHandshake) {
    SSL_CTX* trustApp = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(trustApp, SSL_VERIFY_PEER, nullptr);
    BIO* b = BIO_new_mem_buf(server.caPem.data(), static_cast<int>(server.caPem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(trustApp), x);
    X509_free(x);
    BIO_free(b);

    auto plain = parse("{proto: tls, addr: 443, crt: $DIR/app.crt, key: $DIR/app.key}");
    ASSERT_TRUE(plain->scrub("t", 1));
    auto plainCtx = dynamic_cast<hasTLSConfig&>(*plain).tlsServerConfig();
    ASSERT_TRUE(plainCtx);
    EXPECT_EQ(testpki::handshake(trustApp, plainCtx->native_handle(), "app.test"), "");

    auto mutual =
        parse("{proto: pg, addr: 5432, crt: $DIR/app.crt, key: $DIR/app.key, client_cas: $DIR/clients.pem}");
    ASSERT_TRUE(mutual->scrub("db", 1));
    auto mutualCtx = dynamic_cast<hasTLSConfig&>(*mutual).tlsServerConfig();
    ASSERT_TRUE(mutualCtx);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(mutualCtx->native_handle()), TLS1_VERSION);
    EXPECT_EQ(testpki::handshake(trustApp, mutualCtx->native_handle(), "app.test", &client), "");
    EXPECT_NE(testpki::handshake(trustApp, mutualCtx->native_handle(), "app.test"), "")
        << "no client certificate";
    EXPECT_NE(testpki::handshake(trustApp, mutualCtx->native_handle(), "app.test", &other), "")
        << "a certificate from another authority";
    SSL_CTX_free(trustApp);
}
