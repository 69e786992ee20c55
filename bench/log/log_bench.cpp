// Logger throughput: records per second written to a file in each format, and
// records dropped by the level filter, each as a ratio against writing the
// same line with plain fprintf (the time formatted with localtime_r and
// strftime, the rest by the format string).
//
// Two baselines: fprintf on a default (fully buffered) stdio stream, and
// fprintf followed by fflush, which makes one write per line as the logger's
// file handler does. Runs alternate between the cases and the best run of
// each counts, since the machine is shared.
#include "log/log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace lg = tavro::log;
using Clock = std::chrono::steady_clock;

constexpr auto maxRunTime = 1s;
constexpr int runs = 5;

// The record every case writes.
constexpr const char* msg = "request served";
constexpr const char* obj = "tunnels";
constexpr const char* id = "3f2a9c1b";
constexpr int status = 200;
constexpr int bytes = 1532;
constexpr auto dur = 1500us;
constexpr const char* durText = "1.5ms";

void logRecord(const lg::Logger& l, lg::Lvl lvl) {
    l.Log(lvl, msg, "obj", obj, "id", id, "status", status, "bytes", bytes, "dur", dur);
}

// The baselines: the same bytes as each format, by fprintf.
void fprintfLogfmt(std::FILE* f, const timespec& ts) {
    std::tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char t[40];
    std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::fprintf(f, "t=%s lvl=info msg=\"%s\" obj=%s id=%s status=%d bytes=%d dur=%s\n", t, msg, obj, id,
                 status, bytes, durText);
}

void fprintfTerminal(std::FILE* f, const timespec& ts) {
    std::tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char t[40];
    std::strftime(t, sizeof t, "%m-%d|%H:%M:%S", &tm);
    std::fprintf(f,
                 "\x1b[32mINFO\x1b[0m[%s] %-40s \x1b[32mobj\x1b[0m=%s \x1b[32mid\x1b[0m=%s "
                 "\x1b[32mstatus\x1b[0m=%d \x1b[32mbytes\x1b[0m=%d \x1b[32mdur\x1b[0m=%s\n",
                 t, msg, obj, id, status, bytes, durText);
}

void fprintfJson(std::FILE* f, const timespec& ts) {
    std::tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char t[40], z[8];
    std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(z, sizeof z, "%z", &tm);
    // Nanoseconds without trailing zeros, the zone as Z or +hh:mm.
    char frac[16] = "";
    if (ts.tv_nsec != 0) {
        std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
        std::size_t n = std::strlen(frac);
        while (n > 1 && frac[n - 1] == '0')
            frac[--n] = 0;
    }
    char zone[8] = "Z";
    if (tm.tm_gmtoff != 0) std::snprintf(zone, sizeof zone, "%.3s:%.2s", z, z + 3);
    std::fprintf(f,
                 "{\"bytes\":%d,\"dur\":\"%s\",\"id\":\"%s\",\"lvl\":\"info\",\"msg\":\"%s\",\"obj\":\"%s\","
                 "\"status\":%d,\"t\":\"%s%s%s\"}\n",
                 bytes, durText, id, msg, obj, status, t, frac, zone);
}

timespec now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Runs body up to count times or for maxRunTime; records per second.
double measure(long count, const std::function<void()>& body) {
    auto start = Clock::now();
    long done = 0;
    while (done < count) {
        for (int i = 0; i < 1000 && done < count; i++, done++)
            body();
        if (Clock::now() - start > maxRunTime) break;
    }
    std::chrono::duration<double> secs = Clock::now() - start;
    return static_cast<double>(done) / secs.count();
}

class NullWriter final : public lg::Writer {
public:
    tavro::Result<void> Write(std::string_view b) override {
        sink_ += b.size();
        return {};
    }

private:
    std::size_t sink_ = 0;
};

struct Case {
    std::string name;
    std::function<double(long)> run; // one run: records per second
    std::string baseline;            // name of the fprintf case it is compared with
};

// Checks that the logger and the baseline write the same bytes for one
// record at a fixed time.
bool sameLine(const lg::Format& f, void (*base)(std::FILE*, const timespec&), const char* name) {
    timespec ts{1797239120, 123456789}; // a fixed instant
    auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                    std::chrono::nanoseconds(ts.tv_nsec));
    auto vals = lg::detail::pairsOf("obj", obj, "id", id, "status", status, "bytes", bytes, "dur", dur);
    lg::Record r{tp, lg::Lvl::Info, msg, lg::Context({}, vals), {}};
    std::string want = f(r);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    base(mem, ts);
    std::fclose(mem);
    std::string got(buf, len);
    std::free(buf);
    if (got != want) {
        std::fprintf(stderr, "%s: baseline line differs\n logger:   %s baseline: %s", name, want.c_str(),
                     got.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 200000;
    if (count <= 0) count = 200000;

    char tmpl[] = "/tmp/log_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    auto path = [&](const std::string& name) { return dir + "/" + name; };

    bool ok = sameLine(lg::LogfmtFormat(), fprintfLogfmt, "logfmt") &&
              sameLine(lg::TerminalFormat(), fprintfTerminal, "terminal") &&
              sameLine(lg::JsonFormat(), fprintfJson, "json");
    if (!ok) return 1;

    // A logger (a child of the root, as components use) on a fresh file.
    auto fileLogger = [&](const std::string& name, lg::Format f, lg::Lvl filter) {
        std::filesystem::remove(path(name));
        auto h = lg::FileHandler(path(name), std::move(f));
        if (!h) {
            std::fprintf(stderr, "%s\n", h.error().message().c_str());
            std::exit(1);
        }
        lg::Logger l = lg::New();
        l.SetHandler(lg::LvlFilterHandler(filter, *h));
        return l;
    };
    auto loggerCase = [&](std::string name, lg::Format (*f)(), lg::Lvl lvl, std::string base) {
        return Case{name,
                    [=](long n) {
                        lg::Logger l = fileLogger(name + ".log", f(), lg::Lvl::Info);
                        return measure(n, [&] { logRecord(l, lvl); });
                    },
                    base};
    };
    auto fprintfCase = [&](std::string name, void (*write)(std::FILE*, const timespec&), bool flush) {
        return Case{name,
                    [=](long n) {
                        std::filesystem::remove(path(name + ".log"));
                        std::FILE* f = std::fopen(path(name + ".log").c_str(), "a");
                        double rate = measure(n, [&] {
                            write(f, now());
                            if (flush) std::fflush(f);
                        });
                        std::fclose(f);
                        return rate;
                    },
                    ""};
    };
    // Dropped records through a grandchild of the root: two slot levels.
    auto droppedChild = Case{"dropped by level, grandchild logger",
                             [=](long n) {
                                 lg::Logger l =
                                     fileLogger("dropped-child.log", lg::LogfmtFormat(), lg::Lvl::Info);
                                 lg::Logger c = l.New("conn", 7);
                                 return measure(n, [&] { logRecord(c, lg::Lvl::Debug); });
                             },
                             "logfmt"};

    // Formatting alone: the logger writing into a writer that drops the
    // bytes, against fprintf on a buffered /dev/null stream.
    auto formatOnlyCase = [&](std::string name, lg::Format (*f)(), std::string base) {
        return Case{name,
                    [=](long n) {
                        lg::Logger l = lg::New();
                        l.SetHandler(lg::StreamHandler(std::make_shared<NullWriter>(), f()));
                        return measure(n, [&] { logRecord(l, lg::Lvl::Info); });
                    },
                    base};
    };
    auto devNullCase = [&](std::string name, void (*write)(std::FILE*, const timespec&)) {
        return Case{name,
                    [=](long n) {
                        std::FILE* f = std::fopen("/dev/null", "w");
                        double rate = measure(n, [&] { write(f, now()); });
                        std::fclose(f);
                        return rate;
                    },
                    ""};
    };

    std::vector<Case> cases = {
        fprintfCase("fprintf terminal", fprintfTerminal, false),
        fprintfCase("fprintf logfmt", fprintfLogfmt, false),
        fprintfCase("fprintf json", fprintfJson, false),
        fprintfCase("fprintf+fflush terminal", fprintfTerminal, true),
        fprintfCase("fprintf+fflush logfmt", fprintfLogfmt, true),
        fprintfCase("fprintf+fflush json", fprintfJson, true),
        loggerCase("terminal", lg::TerminalFormat, lg::Lvl::Info, "terminal"),
        loggerCase("logfmt", lg::LogfmtFormat, lg::Lvl::Info, "logfmt"),
        loggerCase("json", lg::JsonFormat, lg::Lvl::Info, "json"),
        loggerCase("dropped by level", lg::LogfmtFormat, lg::Lvl::Debug, "logfmt"),
        droppedChild,
        devNullCase("fprintf /dev/null terminal", fprintfTerminal),
        devNullCase("fprintf /dev/null logfmt", fprintfLogfmt),
        devNullCase("fprintf /dev/null json", fprintfJson),
        formatOnlyCase("format only terminal", lg::TerminalFormat, "/dev/null terminal"),
        formatOnlyCase("format only logfmt", lg::LogfmtFormat, "/dev/null logfmt"),
        formatOnlyCase("format only json", lg::JsonFormat, "/dev/null json"),
    };

    std::map<std::string, double> best;
    for (int r = 0; r < runs; r++) {
        for (const auto& c : cases)
            best[c.name] = std::max(best[c.name], c.run(count));
    }
    std::filesystem::remove_all(dir);

    std::printf(
        "logger benchmark: best of %d runs of up to %ld records (max %lld ms each), one file per case\n",
        runs, count, static_cast<long long>(std::chrono::milliseconds(maxRunTime).count()));
    std::printf("%-38s %14s %14s %18s\n", "case", "records/s", "vs fprintf", "vs fprintf+fflush");
    for (const auto& c : cases) {
        double rate = best[c.name];
        if (c.baseline.empty()) {
            std::printf("%-38s %14.0f\n", c.name.c_str(), rate);
        } else if (c.baseline.starts_with("/dev/null")) {
            std::printf("%-38s %14.0f %13.2fx  (fprintf %s)\n", c.name.c_str(), rate,
                        rate / best["fprintf " + c.baseline], c.baseline.c_str());
        } else {
            std::printf("%-38s %14.0f %13.2fx %17.2fx\n", c.name.c_str(), rate,
                        rate / best["fprintf " + c.baseline], rate / best["fprintf+fflush " + c.baseline]);
        }
    }
    return 0;
}
