/*
 * Tests the configuration code from single addresses through reading, merging and rewriting files
 * to the records it logs. Most tests feed in a small document and compare the resulting fields,
 * file text or error message, often word for word, so a changed message has to be changed here
 * too. Tests that touch files work in a TempDir. Some tests change process-wide state, namely the
 * environment and the root logger's handler, so they must not run at the same time as others in
 * one process.
 */
#include "log/log_testing.h"
#include "tavro/config/address.h"
#include "tavro/config/config.h"
#include "tavro/config/test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tavro;
using namespace std::chrono_literals;
using testutil::TempDir;

// The failing cases each reach a different check or reach it another way. "-80" is not all digits,
// so it gets no colon and lacks a port. "::1" splits at its last colon, which leaves the host ":"
// with a colon still in it.
TEST(NormalizeAddress, BarePortsAndEmptyHostsBecomeLocalhost) {
    struct Case {
        const char* in;
        const char* want; // or the error
        // Chooses what want is compared with: the normalized address when true, the error message
        // when false.
        bool ok;
    } cases[] = {
        {"80", "localhost:80", true},
        {"8080", "localhost:8080", true},
        {":4040", "localhost:4040", true},
        {"127.0.0.1:4040", "127.0.0.1:4040", true},
        {"example:8080", "example:8080", true},
        {"[::1]:80", "[::1]:80", true},
        {"[::]:80", "[::]:80", true},
        {"localhost:http", "localhost:http", true},
        {"example", "invalid address 'example': missing port in address", false},
        {"", "invalid address '': missing port in address", false},
        {"::1", "invalid address '::1': too many colons in address", false},
        {"[::1]", "invalid address '[::1]': missing port in address", false},
        {"[::1:80", "invalid address '[::1:80': missing ']' in address", false},
        {"a]:80", "invalid address 'a]:80': unexpected ']' in address", false},
        {"-80", "invalid address '-80': missing port in address", false},
    };
    for (const auto& c : cases) {
        auto r = normalizeAddress(c.in);
        // Compares success first, because the next line reads either the value or the error and
        // only one of them exists.
        ASSERT_EQ(bool(r), c.ok) << c.in;
        EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
    }
}

// Several values look like another YAML type on purpose: 4443, 6060 and false go into text fields
// and must keep their spelling. The unknown key holds a list, so skipping it must not depend on
// its type.
TEST(ReadConfig, DecodesEveryKeyAndIgnoresUnknownOnes) {
    auto c = readConfig(R"(
http_proxy: http://proxy:3128
socks5_proxy: socks5://s:1080
server_addr: 4443
authtoken: tok
masquerade: true
region: eu
server_sni: sni.example
json_resolver_url: https://r.example/x.json
dns_resolver_ips: [1.1.1.1, "::1"]
pprof_addr: 6060
web_addr: false
root_cas: host
compress_conn: yes
connect_timeout: 1m30s
update_channel: beta
update: false
log: stderr
log_level: dbug
log_format: json
console_ui: true
console_ui_color: transparent
crash_report_url: "false"
inspect_db_size: -1
metadata: '{"a": 1}'
unknown_key: [whatever]
tunnels:
  web: {proto: http, addr: 8080}
  empty:
)");
    // Ends the test on failure, since the lines below dereference c.
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->HTTPProxy, "http://proxy:3128");
    EXPECT_EQ(c->SOCKS5Proxy, "socks5://s:1080");
    EXPECT_EQ(c->ServerAddr, "4443");
    EXPECT_EQ(c->Authtoken, "tok");
    EXPECT_TRUE(c->Masquerade);
    EXPECT_EQ(c->Region, "eu");
    EXPECT_EQ(c->ServerSNI, "sni.example");
    EXPECT_EQ(c->JsonResolverURL, "https://r.example/x.json");
    EXPECT_EQ(c->DNSResolverIPs, (std::vector<std::string>{"1.1.1.1", "::1"}));
    EXPECT_EQ(c->PprofAddr, "6060");
    EXPECT_EQ(c->WebAddr, "false");
    EXPECT_EQ(c->RootCAs, "host");
    // The document says yes, which is read as true just as the word true is.
    EXPECT_TRUE(c->CompressConn);
    EXPECT_EQ(c->ConnectTimeout, 90s);
    EXPECT_EQ(c->UpdateChannel, "beta");
    // An optional holding false differs from an empty one. This is what later lets a file switch
    // updates off.
    EXPECT_EQ(c->UpdatePtr, std::optional<bool>(false));
    EXPECT_EQ(c->LogTarget, "stderr");
    EXPECT_EQ(c->LogLevel, "dbug");
    EXPECT_EQ(c->LogFormat, "json");
    EXPECT_EQ(c->ConsoleUIStr, "true");
    EXPECT_EQ(c->ConsoleUIColor, "transparent");
    EXPECT_EQ(c->CrashReportURL, "false");
    EXPECT_EQ(c->InspectDBSize, -1);
    EXPECT_EQ(c->Metadata, R"({"a": 1})");
    // The count includes the tunnel without a definition. It is asserted first because at() throws
    // on a missing name.
    ASSERT_EQ(c->YAMLTunnels.size(), 2u);
    EXPECT_EQ(c->YAMLTunnels.at("web")["addr"].Scalar(), "8080");
    // A name without a definition is kept as a null node and not dropped, which leaves the
    // decision to the check.
    EXPECT_TRUE(c->YAMLTunnels.at("empty").IsNull());
    EXPECT_TRUE(c->Tunnels.empty()) << "tunnels are interpreted by the check, not when reading";
    EXPECT_EQ(c->WebAddrDefault, false);
}

// A bare number counts nanoseconds, so 5 means 5ns and not five seconds. A null value leaves the
// field at its zero default, and a negative duration is accepted at this stage.
TEST(ReadConfig, DurationsAndNullValues) {
    struct Case {
        const char* doc;
        std::chrono::nanoseconds want;
    } cases[] = {
        {"connect_timeout: 5", 5ns}, {"connect_timeout: 5s", 5s},   {"connect_timeout: 1m30s", 90s},
        {"connect_timeout:", 0ns},   {"connect_timeout: -2s", -2s},
    };
    for (const auto& c : cases) {
        auto r = readConfig(c.doc);
        ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
        EXPECT_EQ(r->ConnectTimeout, c.want) << c.doc;
    }
    // An empty file is a valid configuration and gives a record with nothing set.
    auto empty = readConfig("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Region.empty());
    // Covers null for a text, an optional, a list and a mapping, in three spellings: nothing, ~
    // and null.
    auto nulls = readConfig("region:\nupdate: ~\ndns_resolver_ips:\ntunnels: null\n");
    ASSERT_TRUE(nulls) << nulls.error().message();
    EXPECT_FALSE(nulls->UpdatePtr.has_value());
}

// Positions count from 1 and point at the value: in "region: [us]" the list starts at column 9,
// after eight characters. The quoted "5" fails for want of a unit, although a bare 5 is accepted
// as nanoseconds.
TEST(ReadConfig, RejectsTabsAndMalformedOrMistypedYaml) {
    const std::string tabMsg = "Config contains tab characters. YAML must use spaces for indentation.";
    struct Case {
        const char* doc;
        const char* want; // exact message, or a prefix ending in "..."
    } cases[] = {
        {"region: us\n# a\tcomment\n",
         "Config contains tab characters. YAML must use spaces for indentation."},
        {"region: \"u\ts\"\n", "Config contains tab characters. YAML must use spaces for indentation."},
        {"tunnels:\n\tweb: {}\n", "Config contains tab characters. YAML must use spaces for indentation."},
        {"region: [us]\n",
         "YAML parsing error: line 1, column 9: invalid value for 'region': text expected, not a list"},
        {"compress_conn: maybe\n", "YAML parsing error: line 1, column 16: invalid value for "
                                   "'compress_conn': true or false expected, not \"maybe\""},
        {"inspect_db_size: big\n", "YAML parsing error: line 1, column 18: invalid value for "
                                   "'inspect_db_size': an integer expected, not \"big\""},
        {"connect_timeout: \"5\"\n", "YAML parsing error: line 1, column 18: invalid value for "
                                     "'connect_timeout': invalid duration \"5\": missing unit"},
        {"dns_resolver_ips: 8.8.8.8\n", "YAML parsing error: line 1, column 19: invalid value for "
                                        "'dns_resolver_ips': a list expected, not \"8.8.8.8\""},
        {"tunnels:\n  web: 5\n",
         "YAML parsing error: line 2, column 8: invalid value for 'tunnels' entry 'web': a mapping expected"},
        {"- a\n- b\n", "YAML parsing error: line 1, column 1: the configuration must be a mapping"},
        {"region: us\n  bad: indentation\n", "YAML parsing error: line 2, column ..."},
        {"a: [1, 2\n", "YAML parsing error: line ..."},
    };
    for (const auto& c : cases) {
        auto r = readConfig(c.doc);
        ASSERT_FALSE(r) << c.doc;
        std::string want = c.want;
        if (want.ends_with("...")) {
            // Cuts off the three dots and compares the start only. rfind with position 0 can match
            // nowhere but at the beginning, so it gives 0 exactly when the message starts with the
            // prefix.
            EXPECT_EQ(r.error().message().rfind(want.substr(0, want.size() - 3), 0), 0u)
                << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), want) << c.doc;
        }
    }
}

// The second document sets nearly every key to a value that counts as unset, to show which of them
// still win. Only update can carry a false across, because it is an optional.
TEST(Merge, LaterValuesWinButBooleansOnlySwitchOn) {
    auto a = readConfig(R"(
region: ap
compress_conn: true
update: true
dns_resolver_ips: [1.1.1.1]
authtoken: first
tunnels:
  a: {proto: tcp, addr: 22}
  b: {proto: http, addr: 80, subdomain: first}
)");
    auto b = readConfig(R"(
region: eu
compress_conn: false
update: false
dns_resolver_ips: []
inspect_db_size: 0
tunnels:
  b: {proto: http, addr: 81}
)");
    ASSERT_TRUE(a && b);
    // Both records are merged into a third, empty one, so that a can be compared with its own
    // document at the end.
    Config c;
    c.Merge(*a);
    c.Merge(*b);
    EXPECT_EQ(c.Region, "eu");
    EXPECT_TRUE(c.CompressConn) << "a later false cannot switch a boolean off";
    EXPECT_EQ(c.UpdatePtr, std::optional<bool>(false)) << "update can be switched off";
    EXPECT_EQ(c.DNSResolverIPs, std::vector<std::string>{"1.1.1.1"}) << "an empty list replaces nothing";
    // The second document has no authtoken, and its empty text must not wipe the first one's.
    EXPECT_EQ(c.Authtoken, "first");
    ASSERT_EQ(c.YAMLTunnels.size(), 2u);
    EXPECT_EQ(c.YAMLTunnels.at("a")["addr"].Scalar(), "22");
    EXPECT_EQ(c.YAMLTunnels.at("b")["addr"].Scalar(), "81");
    EXPECT_FALSE(c.YAMLTunnels.at("b")["subdomain"].IsDefined()) << "a tunnel is replaced whole";
    // The first record is not changed through shared nodes.
    EXPECT_EQ(a->YAMLTunnels.at("b")["addr"].Scalar(), "80");
}

// GoogleTest builds a new fixture for each test, so each one has its own TempDir object.
class ReadFilesTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ReadFilesTest, MergesFilesInOrderAndRecordsAbsolutePaths) {
    std::string first = dir.write("one.yml", "region: ap\ntunnels:\n  web: {proto: http, addr: 80}\n");
    std::string second = dir.write("sub/two.yml", "region: eu\ntunnels:\n  ssh: {proto: tcp, addr: 22}\n");
    // A relative path with a detour is made absolute and clean.
    std::string rel = std::filesystem::relative(dir.path() / "sub" / ".." / "sub" / "two.yml").string();
    Config c;
    auto r = c.ReadFiles({first, rel});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.Region, "eu");
    // The files name different tunnels, so both stay, while the region of the later file wins.
    EXPECT_EQ(c.YAMLTunnels.size(), 2u);
    // The second file was passed as a relative path but must be recorded as the same absolute path
    // that dir.write returned.
    EXPECT_EQ(c.ConfigPaths, (std::vector<std::string>{first, second}));
}

TEST_F(ReadFilesTest, StopsAtTheFirstBadFileKeepingWhatWasRead) {
    std::string good = dir.write("good.yml", "region: ap\n");
    std::string tabbed = dir.write("tab.yml", "region:\teu\n");
    std::string missing = dir.file("none.yml");

    Config c;
    // The missing file comes before the tabbed one, so the error shows which was met first and
    // that reading went no further.
    auto r = c.ReadFiles({good, missing, tabbed});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Error reading configuration file '" + missing + "': open " + missing +
                                       ": no such file or directory");
    EXPECT_EQ(c.Region, "ap");
    // Only files that were read and merged are recorded; the path that failed is not.
    EXPECT_EQ(c.ConfigPaths, std::vector<std::string>{good});

    Config t;
    r = t.ReadFiles({tabbed});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Error reading configuration file '" + tabbed +
                  "': Config contains tab characters. YAML must use spaces for indentation.");

    Config d;
    // A directory can be opened but not read, so the message says "read" where the missing file's
    // said "open".
    r = d.ReadFiles({dir.path().string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Error reading configuration file '" + dir.path().string() + "': read " +
                                       dir.path().string() + ": is a directory");
}

class SaveAuthtokenTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(SaveAuthtokenTest, CreatesPrivateDirectoryAndFile) {
    std::string path = dir.file("home/.tavro2/tavro.yml");
    ASSERT_TRUE(saveAuthtoken(path, "T0k3n"));
    EXPECT_EQ(testutil::readFile(path), "authtoken: T0k3n\n");
    EXPECT_EQ(testutil::modeOf(path), 0600u);
    EXPECT_EQ(testutil::modeOf(dir.file("home/.tavro2")), 0700u);
    // Neither directory existed before, so this shows that the outer one is created with the
    // private mode too, not just the last.
    EXPECT_EQ(testutil::modeOf(dir.file("home")), 0700u);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("home/.tavro2")))
        ++entries;
    // The one entry is tavro.yml itself.
    EXPECT_EQ(entries, 1);
}

TEST_F(SaveAuthtokenTest, EmptyOrUnchangedTokenWritesNothing) {
    std::string path = dir.file("x/tavro.yml");
    ASSERT_TRUE(saveAuthtoken(path, ""));
    // Not even the parent directory is created, so an empty token must be dealt with before any
    // directory is made.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x")));

    path = dir.write("tavro.yml", "# my comment\nauthtoken: same\n");
    ::chmod(path.c_str(), 0644);
    // Sets the access and modification times far back, so that any write to the file would show as
    // a newer time.
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    ASSERT_TRUE(saveAuthtoken(path, "same"));
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    // A rewrite would have dropped the comment and set the mode to 0600, so the text and the 0644
    // mode confirm what the time shows.
    EXPECT_EQ(testutil::readFile(path), "# my comment\nauthtoken: same\n");
    EXPECT_EQ(testutil::modeOf(path), 0644u);
}

// A rewrite decodes the file into a record and encodes it again, so comments and unknown keys are
// lost and the known keys come out in table order. The input is out of order on purpose. Quoted
// values such as "123" must stay quoted, or they would read back as another type; single quotes
// become double ones.
TEST_F(SaveAuthtokenTest, RewritesKnownKeysInFieldOrderAndTunnelsSorted) {
    std::string path = dir.write("tavro.yml", R"(# comment dropped
tunnels:
  web:
    proto: http
    addr: 8080
    subdomain: "123"
    inspect: "false"
    auth: 'true'
  db:
    proto: tcp
    addr: 5432
update: false
connect_timeout: 90000000000
authtoken: old
region: eu
unknown: dropped
inspect_db_size: -1
dns_resolver_ips: [1.1.1.1]
)");
    ASSERT_TRUE(saveAuthtoken(path, "new"));
    EXPECT_EQ(testutil::readFile(path), R"(authtoken: new
region: eu
dns_resolver_ips:
  - 1.1.1.1
connect_timeout: 1m30s
update: false
inspect_db_size: -1
tunnels:
  db:
    addr: 5432
    proto: tcp
  web:
    addr: 8080
    auth: "true"
    inspect: "false"
    proto: http
    subdomain: "123"
)");
    // An existing file ends up with the private mode as well, not only a newly created one.
    EXPECT_EQ(testutil::modeOf(path), 0600u);
    // What was written reads back to the same record.
    auto back = readConfig(testutil::readFile(path));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->ConnectTimeout, 90s);
    EXPECT_EQ(back->YAMLTunnels.at("web")["subdomain"].Scalar(), "123");
    // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?", so this tells the text "123"
    // from the number 123.
    EXPECT_EQ(back->YAMLTunnels.at("web")["subdomain"].Tag(), "!");
}

TEST_F(SaveAuthtokenTest, LeavesFilesItCannotReadAsYamlUntouched) {
    const std::string broken = "authtoken: [unclosed\n";
    std::string path = dir.write("bad.yml", broken);
    auto r = saveAuthtoken(path, "T");
    ASSERT_FALSE(r);
    // Only the start is compared, because the rest is the position and the reason.
    EXPECT_EQ(r.error().message().rfind("YAML parsing error: line ", 0), 0u) << r.error().message();
    EXPECT_EQ(testutil::readFile(path), broken);

    // This one is valid YAML but has a list where text belongs. It must be refused like a syntax
    // error, since a rewrite would lose the value.
    std::string mistyped = dir.write("typed.yml", "region: [eu]\n");
    EXPECT_FALSE(saveAuthtoken(mistyped, "T"));
    EXPECT_EQ(testutil::readFile(mistyped), "region: [eu]\n");

    // Something that exists but cannot be read is not replaced either.
    std::filesystem::create_directories(dir.file("isdir.yml"));
    r = saveAuthtoken(dir.file("isdir.yml"), "T");
    ASSERT_FALSE(r);
    // The read error comes back without the prefix that ReadFiles adds to the same failure.
    EXPECT_EQ(r.error().message(), "read " + dir.file("isdir.yml") + ": is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("isdir.yml")));
}

TEST_F(SaveAuthtokenTest, WritesThroughASymbolicLinkToItsTarget) {
    std::string target = dir.write("real.yml", "region: eu\n");
    std::string link = dir.file("link.yml");
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(saveAuthtoken(link, "T"));
    // Putting a new file in place under the link's own name would have turned the link into a
    // regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The token comes first although region was already in the file, because the order is that of
    // the key table.
    EXPECT_EQ(testutil::readFile(target), "authtoken: T\nregion: eu\n");
}

TEST(DefaultConfigPath, UsesUserDatabaseElseHome) {
    // A lambda without captures converts to the plain function pointer HomeLookup, so a test can
    // replace the user database.
    EXPECT_EQ(computeDefaultConfigPath([]() -> Result<std::string> { return std::string("/home/pi"); }),
              "/home/pi/.tavro2/tavro.yml");

    const char* old = std::getenv("HOME");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    ::setenv("HOME", "/fallback/home", 1);
    EXPECT_EQ(computeDefaultConfigPath([]() -> Result<std::string> { return fail("user: no database"); }),
              "/fallback/home/.tavro2/tavro.yml");
    ::setenv("HOME", "", 1);
    // With HOME empty the path has no leading slash and is relative to the working directory, not
    // to the root.
    EXPECT_EQ(computeDefaultConfigPath([]() -> Result<std::string> { return fail("user: no database"); }),
              ".tavro2/tavro.yml");
    // A HOME that was absent is removed again and not set to empty, since the two can behave
    // differently in later tests.
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");

    // From here the real user database is asked, so the test needs an entry for the user who runs
    // it.
    auto home = userDatabaseHome();
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_EQ(defaultConfigPath(), *home + "/.tavro2/tavro.yml");
}

TEST(Regions, TableAndDefaultServerAddresses) {
    Config c;
    for (auto code : {"us", "eu", "ap", "au"}) {
        auto r = findRegion(code);
        ASSERT_TRUE(r) << code;
        EXPECT_TRUE(r->serverAddr.ends_with(":443"));
        EXPECT_TRUE(c.isDefaultServerAddr(r->serverAddr));
    }
    EXPECT_EQ(findRegion("eu")->displayName, "Europe");
    EXPECT_EQ(findRegion("ap")->displayName, "Asia Pacific");
    EXPECT_FALSE(findRegion("fr"));
    // The port matches the regions' addresses but the host does not, and the whole address is what
    // counts.
    EXPECT_FALSE(c.isDefaultServerAddr("localhost:443"));
}

namespace {
// Sends the root logger's records to a capture for the test's duration.
struct CaptureRoot {
    log::testing::Capture cap;
    // Members are initialized before the constructor's body runs, so this saves the earlier
    // handler before the capture replaces it.
    log::HandlerPtr old = log::Root().GetHandler();
    CaptureRoot() { log::Root().SetHandler(cap.handler()); }
    // The body of a destructor runs before the members are destroyed, so the logger has let go of
    // the capture by the time cap goes away.
    ~CaptureRoot() { log::Root().SetHandler(old); }
    // The line holding text, or "" (the time member is left out).
    std::string find(const std::string& text) {
        // The time comes before " lvl=" and differs on each run, so the line is cut there to allow
        // exact comparison. The first matching line wins, so text should be found in one record
        // only.
        for (const auto& l : cap.lines)
            if (l.find(text) != std::string::npos) return l.substr(l.find(" lvl="));
        return "";
    }
};
} // namespace

TEST(ConfigLogging, RecordsOpeningFilesFallbacksAndDroppedInspection) {
    TempDir dir;
    CaptureRoot logs;
    std::string good = dir.write("a.yml", "{}");
    std::string missing = dir.file("none.yml");
    Config c;
    // Reading must fail on the missing file, yet both attempts have to be logged. The good file
    // holds "{}", an empty mapping, which is a valid configuration.
    EXPECT_FALSE(c.ReadFiles({good, missing}));
    EXPECT_EQ(logs.find(good), " lvl=info msg=\"open config file\" path=" + good + " err=nil\n");
    EXPECT_EQ(logs.find(missing), " lvl=info msg=\"open config file\" path=" + missing + " err=\"open " +
                                      missing + ": no such file or directory\"\n");

    const char* home = std::getenv("HOME");
    std::string savedHome = home ? home : "";
    ::setenv("HOME", "/fallback/home", 1);
    // The returned path is ignored; the call is made for the warning it logs.
    computeDefaultConfigPath([]() -> Result<std::string> { return fail("user: no database"); });
    if (home)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_EQ(logs.find("home directory"),
              " lvl=warn msg=\"failed to get home directory, using $HOME instead\" "
              "err=\"user: no database\" $HOME=/fallback/home\n");

    // web_addr 'false' turns the web interface off and no console_ui is given, so the check finds
    // nowhere to show captures. The tunnel's inspect: true then has to draw the second record.
    auto r = readConfig("web_addr: 'false'\ntunnels:\n  web: {proto: http, addr: 80, inspect: true}\n");
    ASSERT_TRUE(r);
    ::unsetenv("http_proxy");
    // http_proxy is removed first because the checks fall back to it, and a value from the
    // surrounding environment could change the outcome.
    ASSERT_TRUE(r->Scrub());
    EXPECT_EQ(logs.find("no web"), " lvl=dbug msg=\"no web or console UI, disabling inspection database\"\n");
    EXPECT_EQ(logs.find("ignoring"),
              " lvl=warn msg=\"ignoring inspect: true because inspection database is disabled\" name=web\n");
}

// Each token would be misread if written plain or quoted carelessly: 123, true, ~ and null as
// other types, "#x" as a comment, "a: b" as a mapping, and outer spaces or line breaks would be
// lost.
TEST_F(SaveAuthtokenTest, AnyTokenReadsBackAsItWasSaved) {
    for (std::string token :
         {"2abcDEF_ghi", "a: b", "-x",  "@x",    "'q'",    "\"dq\"",  "#x",     "~",   "null",
          "123",         "true", "x y", " lead", "trail ", "a\\b",    "ünï",    "[x]", "{x}",
          "*x",          "&x",   "!x",  "%x",    "x#y",    "tab\tin", "cr\r\r", "nl\n"}) {
        std::string path = dir.file("round.yml");
        // Removes the previous round's file, so that each token is saved to a new one.
        std::filesystem::remove(path);
        ASSERT_TRUE(saveAuthtoken(path, token)) << token;
        // readConfig refuses raw tabs, so the token with a tab passes only if the tab was written
        // as an escape.
        auto back = readConfig(testutil::readFile(path));
        ASSERT_TRUE(back) << token << ": " << back.error().message();
        EXPECT_EQ(back->Authtoken, token) << testutil::readFile(path);
    }
}

// YAML allows a plain key of at most 1024 characters, escapes included: a
// tunnel name or definition key that is longer as written must still read
// back after a rewrite.
TEST_F(SaveAuthtokenTest, LongKeysReadBackAfterARewrite) {
    const std::string longName(1100, 'n');
    // Only 300 characters in memory but 1200 as written, so it is over the limit although its own
    // length is not.
    const std::string control(300, '\x1c'); // written as \x1c, four characters each
    // The input uses the explicit "? " form for the name, since 1100 characters are too many for a
    // plain key.
    std::string path = dir.write("long.yml", "tunnels:\n  ? " + longName +
                                                 "\n  : {proto: tcp, addr: 22}\n  t: {" + control + ": 1}\n");
    auto saved = saveAuthtoken(path, "T");
    ASSERT_TRUE(saved) << saved.error().message();
    auto back = readConfig(testutil::readFile(path));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Authtoken, "T");
    ASSERT_EQ(back->YAMLTunnels.count(longName), 1u);
    EXPECT_EQ(back->YAMLTunnels.at(longName)["addr"].Scalar(), "22");
    // Keys inside a definition need the same care as tunnel names, and this is the one that grows
    // only through its escapes.
    EXPECT_EQ(back->YAMLTunnels.at("t")[control].Scalar(), "1");
}

// A value or key with control characters in it (from escapes in the file)
// keeps them through a rewrite, and the rewritten file is still readable.
TEST_F(SaveAuthtokenTest, ControlCharactersSurviveARewrite) {
    std::string path =
        dir.write("ctl.yml", "tunnels:\n  t: {proto: tcp, addr: \"h\\r\\r\", \"k\\te\\x1by\": v}\n");
    auto saved = saveAuthtoken(path, "T");
    ASSERT_TRUE(saved) << saved.error().message();
    auto back = readConfig(testutil::readFile(path));
    ASSERT_TRUE(back) << back.error().message() << "\n" << testutil::readFile(path);
    const auto& t = back->YAMLTunnels.at("t");
    // Both carriage returns must come back. Written raw they would be line breaks to YAML and
    // would not survive as they are.
    EXPECT_EQ(t["addr"].Scalar(), "h\r\r");
    // The key is k, a tab, e, the escape character and y. The y is no hex digit, so it ends the
    // \x1b escape in the C++ literal.
    EXPECT_EQ(t["k\te\x1by"].Scalar(), "v");
}
