// The release client and the updater against a local HTTPS release service
// with a test certificate and a test signing key, replacing a stand-in
// executable in a temporary directory.
#include "lib/base/base64.h"
#include "lib/base/testing.h"
#include "lib/tls/testing.h"
#include "log/log_testing.h"
#include "tavro/update/builtin.h"
#include "tavro/update/updater.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;
using namespace tavro::update;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using PKey = std::shared_ptr<EVP_PKEY>;

PKey newKey(const char* curve) {
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free);
}

// Takes over the BIO. The text is copied out before BIO_free because data points into the BIO's
// own memory.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
}

std::string publicPEM(const PKey& k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k.get());
    return bioText(bio);
}

// Base64 of the DER signature of SHA-256(data).
std::string sign(const PKey& k, std::string_view data) {
    Sha256 h;
    h.Update(data);
    Digest d = h.Final();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(k.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    std::size_t len = 0;
    // With a null buffer this only asks for the largest possible length. The second call writes
    // the signature and sets len to the real one, which can be shorter because DER integers vary
    // in length; resize then cuts off the unused end.
    EVP_PKEY_sign(ctx.get(), nullptr, &len, d.data(), d.size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, d.data(), d.size());
    sig.resize(len);
    return encodeBase64(sig);
}

void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
    // The stream is a temporary, so the file is written and closed before chmod runs. The explicit
    // chmod gives exactly the wanted mode, whatever the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, which equals neither oldExe nor newExe
// and so fails the comparisons in the tests.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Leaving out the two standard entries lets a test demand exactly one name; a temporary
        // file left behind then shows up as an extra one.
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}

// What the release service answers for one path.
struct Route {
    unsigned status = 200;
    std::string body;
    std::string location;                     // for redirects
    std::optional<std::size_t> sendOnly;      // cut the body after this many bytes and drop the connection
    std::optional<std::size_t> contentLength; // announce this length instead of the body's
    bool noLength = false;                    // end the body by closing the connection
};

// A small HTTPS server that answers one request per connection from a table of routes. It runs as
// coroutines on the test's io_context and therefore moves only while the test drives that loop.
// Tests change routes and read hits between such runs, on the same thread, which is why neither
// has a lock.
class ReleaseServer {
public:
    ReleaseServer(asio::io_context& io, const PKey& key, const std::shared_ptr<X509>& cert)
        : tls_(asio::ssl::context::tls_server), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        SSL_CTX_use_certificate(tls_.native_handle(), cert.get());
        SSL_CTX_use_PrivateKey(tls_.native_handle(), key.get());
        spawn(io.get_executor(), acceptLoop(this), "release server");
    }
    ~ReleaseServer() {
        error_code ec;
        acceptor_.close(ec);
    }
    std::string url() const {
        // The acceptor was bound to port 0, so the system picked a free port and the real number
        // has to be read back.
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

    std::map<std::string, Route> routes;
    std::map<std::string, int> hits;

private:
    static Task<void> acceptLoop(ReleaseServer* self) {
        for (;;) {
            auto [ec, sock] = co_await self->acceptor_.async_accept(nothrow);
            if (ec) co_return;
            // A task for each connection keeps the acceptor free to take the next client while an
            // earlier one is still being answered.
            spawn(self->acceptor_.get_executor(), serve(self, std::move(sock)), "release request");
        }
    }

    static Task<void> serve(ReleaseServer* self, tcp::socket sock) {
        beast::ssl_stream<tcp::socket> s(std::move(sock), self->tls_);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
        if (hec) co_return;
        beast::flat_buffer buf;
        http::request<http::empty_body> req;
        auto [rec, rn] = co_await http::async_read(s, buf, req, nothrow);
        if (rec) co_return;
        std::string path(req.target());
        // Counted before the route is looked up, so requests for unknown paths count as well.
        self->hits[path]++;
        // The route is copied, so replacing the entry in routes does not disturb an answer already
        // under way.
        Route r;
        if (auto it = self->routes.find(path); it != self->routes.end())
            r = it->second;
        else
            r.status = 404, r.body = "not found";
        std::string head =
            "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Other") + "\r\n";
        if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
        // contentLength may announce a number that differs from the bytes sent. With noLength the
        // header is left out, and the client can tell the end of the body only from the connection
        // closing.
        if (!r.noLength)
            head += "Content-Length: " + std::to_string(r.contentLength.value_or(r.body.size())) + "\r\n";
        head += "Connection: close\r\n\r\n";
        std::string out = head + r.body.substr(0, r.sendOnly.value_or(r.body.size()));
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), nothrow);
        (void)wec;
        // A cut body also skips the TLS shutdown, so the client sees a connection that broke off.
        // With the shutdown, a body without a length counts as complete.
        if (!r.sendOnly) {
            auto [sec] = co_await s.async_shutdown(nothrow);
            (void)sec;
        }
        error_code ignored;
        beast::get_lowest_layer(s).close(ignored);
    }

    asio::ssl::context tls_;
    tcp::acceptor acceptor_;
};

const std::string oldExe = "#!/bin/sh\necho old 2.2.8\n";
// A runnable script whose tail is one long comment line. Its size is 10 + 15 + 200000 + 1 = 200026
// bytes, the number that the expected error texts spell out, so a change here must be carried over
// to them.
const std::string newExe = "#!/bin/sh\necho new 2.3.0\n" + std::string(200000, '#') + "\n";

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavro-update-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        exe = dir + "/tavro";
        // An uncommon mode, so that the checks after an update show whether the old permissions
        // were carried over; 0755 could just as well come from a default.
        writeFile(exe, oldExe, 0751);
        signingKey = newKey("P-384");
        tls::testing::Authority ca("release test");
        auto serverId = ca.issue({"127.0.0.1"});
        // Kept as a member because CheckFailures also offers its public half as a release key on
        // the wrong curve.
        serverKey = serverId.key;
        // The key files get a directory of their own beside dir, so that dir holds nothing but the
        // executable and the check for leftovers can be exact.
        keys = dir + "-keys";
        mkdir(keys.c_str(), 0700);
        caFile = keys + "/ca.pem";
        writeFile(caFile, ca.pem());
        keyFile = keys + "/release.pub";
        writeFile(keyFile, publicPEM(signingKey));
        server = std::make_unique<ReleaseServer>(io, serverKey, serverId.cert);
        out = std::tmpfile();
        log::Root().SetHandler(logs.handler());
    }
    void TearDown() override {
        // The handler writes into logs, which ends with this fixture, while the root logger lives
        // on.
        log::Root().SetHandler(nullptr);
        server.reset();
        std::fclose(out);
        std::system(("rm -rf '" + dir + "' '" + keys + "'").c_str());
    }

    ReleaseOptions options() {
        ReleaseOptions o;
        o.serviceURL = server->url();
        o.appId = "tavro-agent-v2";
        o.channel = "stable";
        o.currentVersion = "2.2.8";
        o.os = "linux";
        o.arch = "arm";
        o.publicKeyFile = keyFile;
        o.caFile = caFile;
        o.executable = exe;
        return o;
    }
    UpdaterOptions updaterOptions() {
        UpdaterOptions u;
        u.release = options();
        // Replaces the six hours between checks, so that several checks fit into one short test.
        u.interval = 10ms;
        u.out = out;
        return u;
    }

    // Must match what documentURL builds from options(): application id, channel, then os and arch
    // joined by a dash.
    static constexpr const char* docPath = "/tavro-agent-v2/stable/linux-arm.json";

    // Publishes a release document; the executable is served at /dl/tavro.
    void publish(std::string version, std::string body, std::string signature,
                 std::optional<std::size_t> size = {}, std::string url = "/dl/tavro") {
        // The text is joined without any escaping, so the arguments must not contain quotes or
        // backslashes. Without an explicit size, the true length of body is announced.
        std::string doc = R"({"version":")" + version + R"(","url":")" + url + R"(","size":)" +
                          std::to_string(size.value_or(body.size())) + R"(,"signature":")" + signature +
                          R"("})";
        server->routes[docPath] = Route{.body = doc};
        // A test that wants another download replaces this route after calling publish.
        server->routes["/dl/tavro"] = Route{.body = std::move(body)};
    }

    std::string printed() {
        std::fflush(out);
        // Reads everything from the start of the file, not just what was added since the last
        // call.
        std::rewind(out);
        std::string s;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, out))
            s.append(buf, n);
        return s;
    }

    Result<void> runConsole() {
        auto u = newUpdater(io.get_executor(), false, updaterOptions());
        return runAwait(io, u->RunConsole());
    }

    // The stand-in executable is whole, unchanged and alone in its directory.
    void expectUntouched() {
        EXPECT_EQ(readFile(exe), oldExe);
        struct stat st {};
        stat(exe.c_str(), &st);
        // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky,
        // and drops the file type that st_mode also holds.
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(listDir(dir), std::set<std::string>{"tavro"});
    }

    // Declared before server, whose acceptor is built on it, so that it is destroyed after the
    // server.
    asio::io_context io;
    std::string dir, exe, keys, caFile, keyFile;
    PKey signingKey, serverKey;
    std::unique_ptr<ReleaseServer> server;
    std::FILE* out = nullptr;
    log::testing::Capture logs;

    // The updater's log records, each as "level message".
    std::vector<std::string> records() {
        std::lock_guard lock(logs.mu);
        std::vector<std::string> out;
        for (const auto& line : logs.lines) {
            if (line.find("obj=updater") == std::string::npos) continue;
            auto lvl = line.find("lvl=");
            auto msg = line.find("msg=");
            std::string m = line.substr(msg + 4);
            // A quoted message runs to the closing quote and a bare one to the next space:
            // msg="update check" gives update check.
            m = m.front() == '"' ? m.substr(1, m.find('"', 1) - 1) : m.substr(0, m.find(' '));
            // The level lies between "lvl=" and the next space. With lvl at 0 and the space at 8,
            // the length is 8 - 0 - 4 = 4, which cuts out dbug.
            out.push_back(line.substr(lvl + 4, line.find(' ', lvl) - lvl - 4) + " " + m);
        }
        return out;
    }
};

std::string runProgram(const std::string& path) {
    // Executes the file itself, so this works only if the installed copy has kept its execute
    // permission as well as its contents.
    std::FILE* p = popen(path.c_str(), "r");
    std::string s;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        s.append(buf, n);
    pclose(p);
    return s;
}

// Waits on the loop, a bounded number of short steps, until cond holds.
template <class Cond> bool waitFor(asio::io_context& io, Cond cond) {
    // At most 1000 steps of 10 ms, so a condition that stays false ends the wait after roughly ten
    // seconds. Each runAwait is also what lets the server and the updater make progress; sleeping
    // without the loop would wait for nothing.
    for (int i = 0; i < 1000 && !cond(); ++i)
        runAwait(io, []() -> Task<void> { co_await sleepFor(10ms); }());
    return cond();
}

} // namespace

TEST_F(UpdateTest, UpToDate) {
    // An equal version, an older one, a shorter one, one whose large later parts must not outweigh
    // its smaller first part, and a pre-release of the version in use. None of them is newer than
    // 2.2.8.
    for (const char* version : {"2.2.8", "2.2.7", "2.2", "1.99.99", "2.2.8-rc.1"}) {
        publish(version, newExe, sign(signingKey, newExe));
        // Each version prints the same line, so writing from the start again replaces the previous
        // text exactly.
        std::rewind(out);
        auto r = runConsole();
        ASSERT_TRUE(r) << version << ": " << r.error().message();
        EXPECT_EQ(printed(), "No update available, this is the latest version.\n") << version;
        // A release that is not newer must not even be requested.
        EXPECT_EQ(server->hits["/dl/tavro"], 0);
        expectUntouched();
    }
}

TEST_F(UpdateTest, NewerSignedReleaseIsApplied) {
    // Through a redirect, to check that relative locations resolve.
    publish("2.10.0", newExe, sign(signingKey, newExe), {}, "/redirect");
    // The location has no leading slash; resolved against /redirect it becomes /dl/tavro.
    server->routes["/redirect"] = Route{.status = 302, .location = "dl/tavro"};
    server->routes["/dl/tavro"] = Route{.body = newExe};
    auto r = runConsole();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(printed(),
              "Update available! Updating to version 2.10.0 . . .\nUpdate to version 2.10.0 successful!\n");
    EXPECT_EQ(readFile(exe), newExe);
    struct stat st {};
    stat(exe.c_str(), &st);
    // The new file must have taken over the mode of the one it replaced.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(listDir(dir), std::set<std::string>{"tavro"});
    // The script prints its own fixed text, which has nothing to do with the version named in the
    // document.
    EXPECT_EQ(runProgram(exe), "new 2.3.0\n");
}

TEST_F(UpdateTest, BadDownloadsLeaveTheExecutable) {
    auto otherKey = newKey("P-384");
    std::string good = sign(signingKey, newExe);
    // docSize overrides the size in the document and download is what the server sends for the
    // executable. err is a part of the expected message; null marks the one case in which the
    // update must succeed.
    struct Case {
        const char* name;
        std::string signature;
        std::optional<std::size_t> docSize;
        Route download;
        const char* err;
    } cases[] = {
        {"signed for other bytes",
         sign(signingKey, oldExe),
         {},
         {.body = newExe},
         "signature does not match"},
        {"signed with another key", sign(otherKey, newExe), {}, {.body = newExe}, "signature does not match"},
        {"signature not DER", encodeBase64("garbage"), {}, {.body = newExe}, "signature does not match"},
        {"truncated", good, {}, {.body = newExe, .sendOnly = 1000}, "unexpected EOF"},
        {"truncated without length",
         good,
         {},
         {.body = newExe.substr(0, 5000), .noLength = true},
         "download is 5000 bytes, the release has"},
        {"oversized", good, {}, {.body = newExe + "tail"}, "larger than 200026 bytes"},
        {"oversized without length",
         good,
         {},
         {.body = newExe + "tail", .noLength = true},
         "larger than 200026 bytes"},
        {"length lies", good, {}, {.body = newExe + "tail", .contentLength = newExe.size()}, nullptr},
        {"document size wrong",
         good,
         newExe.size() + 1,
         {.body = newExe},
         "download is 200026 bytes, the release has 200027"},
        {"download missing", good, {}, {.status = 404}, "server answered 404"},
    };
    // The two truncated cases fail in different places. With 200026 bytes announced and 1000 sent,
    // the fetch itself reports the early end; with no length and 5000 bytes sent, the body ends
    // properly and only the byte count in Apply notices. The oversized bodies are 200030 bytes, 4
    // more than the document allows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish("2.3.0", newExe, c.signature, c.docSize);
        // Replaces the honest route that publish has just set up, while the document stays as
        // published.
        server->routes["/dl/tavro"] = c.download;
        std::FILE* fresh = std::tmpfile();
        // Each case writes to a new file, so printed() returns this case's output alone. After the
        // swap, fresh holds the previous file, which is then closed.
        std::swap(out, fresh);
        std::fclose(fresh);
        auto r = runConsole();
        if (!c.err) {
            // Extra bytes beyond the announced length are never read: the
            // file is whole and correctly signed, so it is applied.
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(readFile(exe), newExe);
            // Puts the old executable back with its mode, because the cases that follow expect to
            // find it untouched.
            writeFile(exe, oldExe, 0751);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
        std::string want =
            "Update available! Updating to version 2.3.0 . . .\nUpdate failed: " + r.error().message() + "\n";
        EXPECT_EQ(printed(), want);
        expectUntouched();
    }
}

TEST_F(UpdateTest, UnwritableDirectoryLeavesTheExecutable) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    publish("2.3.0", newExe, sign(signingKey, newExe));
    // Without write permission on the directory no temporary file can be created in it, so Apply
    // fails before it starts the download.
    chmod(dir.c_str(), 0555);
    auto r = runConsole();
    // Restored before the assertions, since a failed ASSERT leaves the test and TearDown still has
    // to empty the directory.
    chmod(dir.c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("creating a temporary file in"), std::string::npos)
        << r.error().message();
    expectUntouched();
}

TEST_F(UpdateTest, CheckFailures) {
    // setup runs after a valid release was published and may spoil the document, the options or
    // both. A null err marks the case in which the check passes and the failure comes from the
    // download.
    struct Case {
        const char* name;
        std::function<void(ReleaseOptions&)> setup;
        const char* err;
    } cases[] = {
        {"no document", [&](ReleaseOptions&) { server->routes.erase(docPath); }, "server answered 404"},
        {"not json", [&](ReleaseOptions&) { server->routes[docPath] = Route{.body = "{"}; },
         "release document:"},
        {"no signature",
         [&](ReleaseOptions&) {
             // The other three fields are valid, so parsing gets as far as the signature, which is
             // read last.
             server->routes[docPath] = Route{.body = R"({"version":"9","url":"/x","size":1})"};
         },
         "release document: \"signature\" missing or not a text"},
        {"bad version",
         [&](ReleaseOptions&) {
             // The parser takes any non-empty text as a version; it is the comparison in Check
             // that refuses this one.
             server->routes[docPath] =
                 Route{.body = R"({"version":"9.x","url":"/x","size":1,"signature":"AAAA"})"};
         },
         "invalid version \"9.x\""},
        {"huge size",
         [&](ReleaseOptions&) {
             // The number fits into an int64 but exceeds the default maxSize of 512 << 20 =
             // 536870912 bytes.
             server->routes[docPath] =
                 Route{.body = R"({"version":"9","url":"/x","size":99999999999999,"signature":"AAAA"})"};
         },
         "\"size\" out of range"},
        {"plain http download",
         [&](ReleaseOptions&) {
             // The document parses and the version is newer, so the update is announced before the
             // fetch in Apply refuses the scheme. This is why the output is not compared with the
             // check's failure line.
             server->routes[docPath] =
                 Route{.body = R"({"version":"9","url":"http://x/y","size":1,"signature":"AAAA"})"};
         },
         nullptr},
        {"untrusted certificate", [](ReleaseOptions& o) { o.caFile.clear(); },
         "failed to verify certificate"},
        {"plain http service", [&](ReleaseOptions& o) { o.serviceURL = "http://127.0.0.1:1"; },
         "only https is allowed"},
        {"key not P-384",
         [&](ReleaseOptions& o) {
             o.publicKeyFile = keys + "/p256.pub";
             writeFile(o.publicKeyFile, publicPEM(serverKey));
         },
         "invalid public key: the key is not an ECDSA key on the P-384 curve"},
        {"key not PEM",
         [&](ReleaseOptions& o) {
             o.publicKeyFile = keys + "/junk.pub";
             writeFile(o.publicKeyFile, "junk");
         },
         "invalid public key: no PEM public key found"},
        {"document too large",
         [&](ReleaseOptions&) { server->routes[docPath] = Route{.body = std::string(100000, ' ')}; },
         "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish("2.3.0", newExe, sign(signingKey, newExe));
        UpdaterOptions opts = updaterOptions();
        c.setup(opts.release);
        std::FILE* fresh = std::tmpfile();
        std::swap(out, fresh);
        std::fclose(fresh);
        // opts was filled while out still named the previous file, which has just been closed, so
        // the new one must be set here.
        opts.out = out;
        auto u = newUpdater(io.get_executor(), false, opts);
        auto r = runAwait(io, u->RunConsole());
        ASSERT_FALSE(r);
        if (c.err) {
            EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
            EXPECT_EQ(printed(), "Check for update failed: " + r.error().message() + "\n");
        } else {
            EXPECT_NE(r.error().message().find("only https is allowed"), std::string::npos)
                << r.error().message();
        }
        expectUntouched();
    }
}

TEST_F(UpdateTest, EnvironmentOverridesTheBuiltInService) {
    // The running test program is the executable here, so only the check runs.
    server->routes[std::string("/") + std::string(builtinAppId) + "/beta/linux-" + std::string(buildArch()) +
                   ".json"] = Route{.body = R"({"version":"2.2.8","url":"/x","size":1,"signature":"AAAA"})"};
    setenv(envServiceURL, server->url().c_str(), 1);
    setenv(envPublicKeyFile, keyFile.c_str(), 1);
    setenv(envCAFile, caFile.c_str(), 1);
    auto r = runAwait(io, RunConsole("beta"));
    // Unset before the assertion, because leaving the test early would let the overrides leak into
    // later tests and into the check of the defaults below.
    unsetenv(envServiceURL);
    unsetenv(envPublicKeyFile);
    unsetenv(envCAFile);
    ASSERT_TRUE(r) << r.error().message();

    auto o = defaultReleaseOptions("stable");
    EXPECT_EQ(o.serviceURL, builtinServiceURL);
    EXPECT_TRUE(o.publicKeyFile.empty());
    EXPECT_EQ(builtinAppId.size(), 14u);
    EXPECT_TRUE(PublicKey::FromPEM(builtinPublicKeyPEM));
}

TEST_F(UpdateTest, ComponentAppliesAutomatically) {
    publish("2.3.0", newExe, sign(signingKey, newExe));
    auto u = newUpdater(io.get_executor(), true, updaterOptions());
    EXPECT_EQ(u->Name(), "updater");
    auto sub = runAwait(io, u->Sub());
    bool done = false;
    // The lambda captures nothing because the coroutine outlives the lambda object. Parameters are
    // copied into the coroutine's frame, and the shared pointer there keeps the updater alive
    // until Run returns.
    spawn(io.get_executor(), [](std::shared_ptr<defaultUpdater> u, bool* done) -> Task<void> {
        auto r = co_await u->Run();
        EXPECT_TRUE(r);
        *done = true;
    }(u, &done));
    ASSERT_TRUE(waitFor(io, [&] { return u->State()->status == UpdateStatus::applied; }));
    // Applying and applied were both announced, but the signal holds one notice, so a subscriber
    // has to read State for the newest status and cannot count changes.
    EXPECT_TRUE(sub->try_receive([](error_code) {}));
    auto st = u->State();
    EXPECT_EQ(st->version, "2.3.0");
    EXPECT_FALSE(st->apply);
    EXPECT_FALSE(st->err);
    EXPECT_EQ(readFile(exe), newExe);
    EXPECT_EQ(records(), (std::vector<std::string>{"dbug update check", "info update available",
                                                   "info update applied"}));
    // No further checks after an application.
    int checks = server->hits[docPath];
    runAwait(io, []() -> Task<void> { co_await sleepFor(50ms); }());
    EXPECT_EQ(server->hits[docPath], checks);
    // Run goes on waiting for Stop after its check loop has ended.
    EXPECT_FALSE(done);
    u->Stop();
    // A second stop must do no harm, even though the first has not been processed yet.
    u->Stop();
    ASSERT_TRUE(waitFor(io, [&] { return done; }));
}

TEST_F(UpdateTest, ComponentWaitsForTheUser) {
    publish("2.3.0", newExe, sign(signingKey, newExe));
    auto u = newUpdater(io.get_executor(), false, updaterOptions());
    // Asking before anything is known does nothing.
    u->State()->Apply();
    bool done = false;
    spawn(io.get_executor(), [](std::shared_ptr<defaultUpdater> u, bool* done) -> Task<void> {
        co_await u->Run();
        *done = true;
    }(u, &done));
    ASSERT_TRUE(waitFor(io, [&] { return u->State()->status == UpdateStatus::available; }));
    auto st = u->State();
    EXPECT_EQ(st->version, "2.3.0");
    ASSERT_TRUE(st->apply);
    // Three check intervals go by, time enough for a download that nobody asked for to show up in
    // hits.
    runAwait(io, []() -> Task<void> { co_await sleepFor(30ms); }());
    EXPECT_EQ(server->hits["/dl/tavro"], 0);
    EXPECT_EQ(readFile(exe), oldExe);
    // The request goes through the snapshot held in st, whose signal is the one the updater is
    // waiting on.
    st->Apply();
    st->Apply(); // pressed twice: one request
    ASSERT_TRUE(waitFor(io, [&] { return u->State()->status == UpdateStatus::applied; }));
    EXPECT_EQ(server->hits["/dl/tavro"], 1);
    EXPECT_EQ(runProgram(exe), "new 2.3.0\n");
    u->Stop();
    ASSERT_TRUE(waitFor(io, [&] { return done; }));
}

TEST_F(UpdateTest, ComponentReportsAFailedApplication) {
    // The signature covers oldExe while newExe is served. The sizes agree, so it is the signature
    // check that fails, after a complete download.
    publish("2.3.0", newExe, sign(signingKey, oldExe));
    auto u = newUpdater(io.get_executor(), true, updaterOptions());
    bool done = false;
    spawn(io.get_executor(), [](std::shared_ptr<defaultUpdater> u, bool* done) -> Task<void> {
        co_await u->Run();
        *done = true;
    }(u, &done));
    ASSERT_TRUE(waitFor(io, [&] { return u->State()->status == UpdateStatus::failed; }));
    auto st = u->State();
    ASSERT_TRUE(st->err);
    EXPECT_NE(st->err->message().find("signature does not match"), std::string::npos);
    auto recs = records();
    ASSERT_FALSE(recs.empty());
    // The log writes levels as four letters, hence eror here and dbug elsewhere.
    EXPECT_EQ(recs.back(), "eror failed to update");
    expectUntouched();
    u->Stop();
    ASSERT_TRUE(waitFor(io, [&] { return done; }));
}

TEST_F(UpdateTest, ComponentKeepsCheckingAndStops) {
    publish("2.2.8", newExe, sign(signingKey, newExe));
    auto u = newUpdater(io.get_executor(), true, updaterOptions());
    auto sub = runAwait(io, u->Sub());
    bool done = false;
    spawn(io.get_executor(), [](std::shared_ptr<defaultUpdater> u, bool* done) -> Task<void> {
        co_await u->Run();
        *done = true;
    }(u, &done));
    ASSERT_TRUE(waitFor(io, [&] { return server->hits[docPath] >= 3; }));
    EXPECT_EQ(u->State()->status, UpdateStatus::none);
    EXPECT_FALSE(sub->try_receive([](error_code) {})); // nothing to tell
    auto recs = records();
    // A third request means that two checks have run to their end with two records each, which
    // makes at least four.
    ASSERT_GE(recs.size(), 4u);
    EXPECT_EQ(recs[0], "dbug update check");
    EXPECT_EQ(recs[1], "dbug no update available");
    u->Stop();
    ASSERT_TRUE(waitFor(io, [&] { return done; }));
    runAwait(io, u->Unsub(sub));
}

TEST_F(UpdateTest, StopEndsEveryWait) {
    // Stopped before it runs.
    auto early = newUpdater(io.get_executor(), true, updaterOptions());
    // Sets the flag that Run looks at first, so Run returns at once without making a request.
    early->Stop();
    EXPECT_TRUE(runAwait(io, early->Run()));

    // Stopped while waiting for the user.
    publish("2.3.0", newExe, sign(signingKey, newExe));
    auto u = newUpdater(io.get_executor(), false, updaterOptions());
    bool done = false;
    spawn(io.get_executor(), [](std::shared_ptr<defaultUpdater> u, bool* done) -> Task<void> {
        co_await u->Run();
        *done = true;
    }(u, &done));
    ASSERT_TRUE(waitFor(io, [&] { return u->State()->status == UpdateStatus::available; }));
    // Ends the wait for the user's request; the loop then returns without applying anything.
    u->Stop();
    ASSERT_TRUE(waitFor(io, [&] { return done; }));

    // Stopped in the middle of a download that never ends.
    server->routes["/dl/tavro"] = Route{.body = newExe, .sendOnly = 1000, .contentLength = newExe.size()};
    auto stalled = newUpdater(io.get_executor(), true, updaterOptions());
    done = false;
    spawn(io.get_executor(), [](std::shared_ptr<defaultUpdater> u, bool* done) -> Task<void> {
        co_await u->Run();
        *done = true;
    }(stalled, &done));
    ASSERT_TRUE(waitFor(io, [&] { return stalled->State()->status == UpdateStatus::applying; }));
    stalled->Stop();
    ASSERT_TRUE(waitFor(io, [&] { return done; }));
    expectUntouched();
}
