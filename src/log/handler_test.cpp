/*
 * These tests run handlers against real files, descriptors and pseudo-terminals and compare the
 * bytes that arrive. They cover level parsing, the settings accepted by HandlerFor, file creation
 * and closing, write errors, whole lines under concurrent threads, terminal detection, and how
 * handlers combine. Each HandlerTest gets a fresh temporary directory and a fixed time zone, so
 * expected lines can be written out in full. Tests that change process-wide state, such as the
 * umask or a standard stream, put it back before they end.
 */
#include "log/log.h"
#include "log/log_testing.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pty.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavro::log {
namespace {

using testing::pairs;
using testing::record;

std::string readFile(const std::string& path) {
    // Binary mode, so that the comparison sees exactly the bytes written.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/log_test.XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points a standard stream's descriptor somewhere else for a while.
class Redirect {
public:
    Redirect(std::FILE* f, int target) : f_(f), fd_(::fileno(f)) {
        // Text still buffered belongs to the old target, so it is flushed before the descriptor
        // changes.
        std::fflush(f_);
        saved_ = ::dup(fd_);
        ::dup2(target, fd_);
    }
    ~Redirect() {
        // The reverse order applies here: what was written during the redirection must reach the
        // temporary target before the saved descriptor returns.
        std::fflush(f_);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    std::FILE* f_;
    int fd_;
    int saved_;
};

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override { testing::setZone("CET-1"); }
    // GoogleTest builds a new fixture object for each test, so no test sees files left by another.
    TempDir dir;
};

TEST_F(HandlerTest, LevelNamesAccepted) {
    struct LvlCase {
        const char* text;
        Lvl want;
    };
    for (auto c : std::vector<LvlCase>{{"crit", Lvl::Crit},
                                       {"eror", Lvl::Error},
                                       {"error", Lvl::Error},
                                       {"warn", Lvl::Warn},
                                       {"info", Lvl::Info},
                                       {"dbug", Lvl::Debug},
                                       {"debug", Lvl::Debug}}) {
        auto l = LvlFromString(c.text);
        ASSERT_TRUE(l.has_value()) << c.text;
        EXPECT_EQ(*l, c.want);
    }
    // Names are case-sensitive and matched whole, so "INFO" and "warning" are refused, and so is
    // the empty string.
    for (const char* bad : {"verbose", "INFO", "warning", ""}) {
        auto l = LvlFromString(bad);
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error().message(), std::string("Unknown level: ") + bad);
    }
}

TEST_F(HandlerTest, HandlerForErrors) {
    struct ErrCase {
        std::string target, level, format, want;
    };
    // The rows with two mistakes pin the order of the checks: level, then format, then opening the
    // file. The last row uses a directory, which exists but cannot be opened for writing.
    std::vector<ErrCase> cases = {
        {"stdout", "verbose", "json", "Invalid log level: Unknown level: verbose"},
        {"stdout", "info", "xml", "Invalid log format: xml"},
        {"stdout", "verbose", "xml", "Invalid log level: Unknown level: verbose"},
        {"/nonexistent-dir/x.log", "info", "xml", "Invalid log format: xml"},
        {"/nonexistent-dir/x.log", "info", "json",
         "Failed to open log file '/nonexistent-dir/x.log': open /nonexistent-dir/x.log: no such file or "
         "directory"},
        {"/tmp", "info", "logfmt", "Failed to open log file '/tmp': open /tmp: is a directory"},
    };
    for (const auto& c : cases) {
        auto h = HandlerFor(c.target, c.level, c.format);
        ASSERT_FALSE(h.has_value()) << c.want;
        EXPECT_EQ(h.error().message(), c.want);
    }
    // With target "false" nothing is opened, so this tests the format names alone.
    for (const char* f : {"json", "logfmt", "term", "terminal"}) {
        EXPECT_TRUE(HandlerFor("false", "dbug", f).has_value()) << f;
    }
}

TEST_F(HandlerTest, HandlerForFileAppendsFilteredLines) {
    // The file has content before the first handler opens it, so truncation instead of appending
    // would show.
    std::string path = dir.file("agent.log");
    { std::ofstream(path) << "earlier line\n"; }
    // Each round opens the file anew, and the handler closes it when h goes out of scope. The info
    // record falls below the warn level, so each round adds a single line.
    for (int round = 0; round < 2; round++) {
        auto h = HandlerFor(path, "warn", "json");
        ASSERT_TRUE(h.has_value()) << h.error().message();
        (void)(*h)->Log(record(Lvl::Info, "dropped", {}));
        (void)(*h)->Log(record(Lvl::Error, "kept", pairs("round", round)));
    }
    EXPECT_EQ(readFile(path),
              "earlier line\n"
              R"({"lvl":"eror","msg":"kept","round":0,"t":"2026-12-14T10:05:20.123456789+01:00"})"
              "\n"
              R"({"lvl":"eror","msg":"kept","round":1,"t":"2026-12-14T10:05:20.123456789+01:00"})"
              "\n");
}

TEST_F(HandlerTest, FileHandlerCreatesWithMode0600) {
    std::string path = dir.file("new.log");
    // With umask 022 a requested mode of 0644 would come through unchanged, so the 0600 expected
    // below must come from the open call itself. The umask belongs to the whole process and is
    // restored straight after the file is created.
    mode_t old = ::umask(022);
    auto h = FileHandler(path, LogfmtFormat());
    ::umask(old);
    ASSERT_TRUE(h.has_value());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // After Close, records fail instead of writing to a reused descriptor.
    ASSERT_TRUE((*h)->Close().has_value());
    // The error must come from the handler's own closed state, with the path in it, and the file
    // must stay empty.
    auto r = (*h)->Log(record(Lvl::Info, "late", {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "write " + path + ": file already closed");
    EXPECT_EQ(readFile(path), "");
}

TEST_F(HandlerTest, StreamWriteErrorIsReturned) {
    // A descriptor opened only for reading makes write(2) fail with EBADF on any system user, root
    // included. The expected message also shows the lower-cased first letter.
    int fd = ::open("/dev/null", O_RDONLY);
    auto h = StreamHandler(FdWriter(fd, "/dev/null"), LogfmtFormat());
    auto r = h->Log(record(Lvl::Info, "m", {}));
    ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "write /dev/null: bad file descriptor");
}

// Lines of one stream handler never interleave, whatever their length.
TEST_F(HandlerTest, StreamLinesStayWholeAcrossThreads) {
    std::string path = dir.file("threads.log");
    auto h = FileHandler(path, LogfmtFormat());
    ASSERT_TRUE(h.has_value());
    HandlerPtr handler = *h;
    constexpr int threads = 4, perThread = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            // Each thread writes a letter and a length of its own: thread 0 sends 5000 times "a",
            // thread 3 sends 8000 times "d". A line that mixes letters therefore proves that two
            // writes were interleaved.
            std::string big(5000 + t * 1000, static_cast<char>('a' + t));
            for (int i = 0; i < perThread; i++)
                (void)handler->Log(record(Lvl::Info, "m", pairs("v", big)));
        });
    }
    for (auto& t : ts)
        t.join();
    // Read only after all threads are joined, when each write has finished.
    std::istringstream in(readFile(path));
    std::string line;
    int n = 0;
    const std::string prefix = "t=2026-12-14T10:05:20+0100 lvl=info msg=m v=";
    while (std::getline(in, line)) {
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 80);
        std::string_view v(line);
        v.remove_prefix(prefix.size());
        ASSERT_GE(v.size(), 5000u);
        // The whole value must repeat its first character.
        ASSERT_EQ(v.find_first_not_of(v[0]), std::string_view::npos) << "interleaved line";
        n++;
    }
    // Four threads with 300 records each must give 1200 lines, so lost or merged lines are noticed
    // as well.
    EXPECT_EQ(n, threads * perThread);
}

TEST_F(HandlerTest, TermFormatOnlyOnATerminal) {
    // Standard output redirected to a file: logfmt.
    std::string path = dir.file("stdout.txt");
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The redirection holds its own duplicate of the file, so fd can be closed at once. The
        // inner block ends before the file is read, which flushes and restores standard output.
        Redirect r(stdout, fd);
        ::close(fd);
        // Built after the redirection because HandlerFor looks at the terminal when it is called.
        // StdoutHandler would not do here, as it keeps the choice made on its first use.
        auto h = HandlerFor("stdout", "info", "term");
        ASSERT_TRUE(h.has_value());
        (void)(*h)->Log(record(Lvl::Info, "m", pairs("k", 1)));
        (void)(*h)->Log(record(Lvl::Debug, "filtered", {}));
    }
    EXPECT_EQ(readFile(path), "t=2026-12-14T10:05:20+0100 lvl=info msg=m k=1\n");

    // Standard error on a terminal: colours.
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Raw mode turns off output processing; otherwise the terminal would turn the final "\n" into
    // "\r\n" and the comparison would fail.
    struct termios raw;
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    {
        Redirect r(stderr, slave);
        EXPECT_TRUE(IsTty(STDERR_FILENO));
        auto h = HandlerFor("stderr", "info", "terminal");
        ASSERT_TRUE(h.has_value());
        (void)(*h)->Log(record(Lvl::Warn, "m", {}));
        // The terminal test looks at the target, not at the other stream.
        auto other = HandlerFor("stdout", "info", "terminal");
        ASSERT_TRUE(other.has_value());
    }
    char buf[256];
    // What is written to the slave side can be read from the master. The slave is still open here,
    // so the read does not run into a hang-up.
    ssize_t n = ::read(master, buf, sizeof buf);
    ::close(slave);
    ::close(master);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "\x1b[33mWARN\x1b[0m[12-14|10:05:20] m \n");
}

TEST_F(HandlerTest, IsTty) {
    // A pipe is a valid descriptor that is not a terminal, and -1 is no descriptor at all; both
    // must give false, and only the pseudo-terminal gives true.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_FALSE(IsTty(p[0]));
    EXPECT_FALSE(IsTty(p[1]));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_FALSE(IsTty(-1));
    int master, slave;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(IsTty(slave));
    ::close(slave);
    ::close(master);
}

TEST_F(HandlerTest, Composition) {
    testing::Capture a, b;
    int failing = 0;
    auto bad = FuncHandler([&](const Record&) -> Result<void> {
        failing++;
        return fail("broken");
    });
    // Passes messages of odd length: "one" has 3 bytes and gets through, "four" has 4 and is
    // dropped.
    auto onlyOdd = FilterHandler([](const Record& r) { return r.msg.size() % 2 == 1; }, b.handler());
    // The failing handler stands before the filtered one, so the line counted in b shows that the
    // fan-out carried on after an error. Both calls still report success.
    auto multi = MultiHandler({a.handler(), bad, SyncHandler(onlyOdd), DiscardHandler()});
    EXPECT_TRUE(multi->Log(record(Lvl::Info, "one", {})).has_value());
    EXPECT_TRUE(multi->Log(record(Lvl::Info, "four", {})).has_value());
    EXPECT_EQ(a.lines.size(), 2u);
    EXPECT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(failing, 2);
}

TEST(RandId, HexOfTheRequestedLength) {
    std::regex hex("[0-9a-f]*");
    // The argument counts bytes, and each byte gives two hex digits, so 33 gives 66 characters and
    // 0 gives an empty string.
    for (int n : {0, 1, 4, 5, 8, 33}) {
        std::string id = RandId(n);
        EXPECT_EQ(id.size(), static_cast<std::size_t>(2 * n));
        EXPECT_TRUE(std::regex_match(id, hex)) << id;
    }
    // Eight bytes give 2^64 possible values, so a repeat among 100 random ids is too unlikely to
    // make the test flaky; a constant or badly seeded source would show.
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++)
        seen.insert(RandId(8));
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace tavro::log
