// Multiplexer throughput and memory, against a plain TCP copy in the same run.
// Last line:
//   mux_single_ratio=R1 mux_many_ratio=R2 idle_stream_bytes=B
// R1: one stream moving 1 GiB / plain TCP copy; R2: 100 streams moving 16 MiB
// each at once / plain TCP copy; B: resident set growth per open idle stream
// (both ends of each stream live in this process), from 10,000 streams.
//
// Both ends share one event loop on one thread, pinned to one CPU: the
// ratios then count every system call and task switch of both ends, with no
// cross-CPU wake-ups in either figure. The same copies are then measured with
// each end on its own loop and CPU (as the agent and the tunnel server each
// run one loop), printed as two_loops_* figures: there, both the plain copy
// and the multiplexer pay a wake-up of the other thread for most reads.
// MUX_BENCH_PIN=0 leaves the threads to the scheduler.
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "mux/stream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

using namespace tavro;
using namespace tavro::mux;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t chunk = 64 * 1024;

std::size_t envSize(const char* name, std::size_t def) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : def;
}

long rssBytes() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
}

// The two ends' loops.
class Ends {
public:
    explicit Ends(bool oneLoop) : one_(oneLoop) {}
    Executor a() { return a_.get_executor(); }
    Executor b() { return one_ ? a_.get_executor() : b_.get_executor(); }

    // Runs the loops until both are out of work, each loop on a CPU of its
    // own where pinning is on and there are CPUs enough.
    void run(bool pinned) {
        std::vector<int> cpus = pinned ? allowedCpus() : std::vector<int>{};
        cpu_set_t before;
        pthread_getaffinity_np(pthread_self(), sizeof before, &before);
        if (!cpus.empty()) pin(cpus[0]);
        a_.restart();
        if (one_) {
            a_.run();
        } else {
            b_.restart();
            std::thread t([&] {
                if (cpus.size() >= 2) pin(cpus[1]);
                b_.run();
            });
            a_.run();
            t.join();
        }
        pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    }

private:
    static std::vector<int> allowedCpus() {
        cpu_set_t set;
        std::vector<int> out;
        if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return out;
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set)) out.push_back(i);
        return out;
    }
    static void pin(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }

    bool one_;
    asio::io_context a_{1}, b_{1};
};

// A connected loopback pair: the first end on loop a, the second on loop b.
std::pair<ConnPtr, ConnPtr> tcpPair(const Executor& a, const Executor& b) {
    auto loop = asio::ip::make_address("127.0.0.1");
    asio::ip::tcp::acceptor acc(b, {loop, 0});
    asio::ip::tcp::socket sa(a), sb(b);
    error_code ec;
    sa.connect(acc.local_endpoint(), ec);
    if (!ec) acc.accept(sb, ec);
    if (ec) die("loopback connection failed: " + ec.message());
    return {std::make_shared<TcpConn>(std::move(sa)), std::make_shared<TcpConn>(std::move(sb))};
}

// Counts finished readers; the last one notes the time and runs `then`.
struct Finish {
    int left = 0;
    Clock::time_point at{};
    std::function<void()> then;
    void one() {
        if (--left > 0) return;
        at = Clock::now();
        if (then) then();
    }
};

// What every writer sends: one shared chunk, so that starting 100 writers
// costs no buffer setup inside the measured time.
const std::vector<char>& payload() {
    static const std::vector<char> buf(chunk, 'x');
    return buf;
}

// Writes n bytes in chunks, then half-closes.
Task<void> pump(ConnPtr c, std::size_t n) {
    const std::vector<char>& buf = payload();
    std::size_t sent = 0;
    while (sent < n) {
        std::size_t k = std::min(chunk, n - sent);
        auto w = co_await c->Write(asio::buffer(buf.data(), k));
        if (!w) die("write failed: " + w.error().message());
        sent += k;
    }
    (void)co_await c->CloseWrite();
}

Task<void> pumpAndClose(ConnPtr c, std::size_t n) {
    co_await pump(c, n);
    (void)c->Close();
}

// Reads until n bytes arrived.
Task<void> drain(ConnPtr c, std::size_t n, Finish* fin) {
    // Not zeroed: reads overwrite it.
    auto buf = std::make_unique_for_overwrite<char[]>(chunk);
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await c->Read(asio::buffer(buf.get(), chunk));
        if (!r) die(fmt::format("read failed after {} bytes: {}", got, r.error().message()));
        got += *r;
    }
    fin->one();
}

double plainCopy(Ends& e, std::size_t n, bool pinned) {
    auto [a, b] = tcpPair(e.a(), e.b());
    Finish fin;
    fin.left = 1;
    fin.then = [b] { (void)b->Close(); };
    spawn(e.b(), drain(b, n, &fin));
    spawn(e.a(), pumpAndClose(a, n));
    auto t0 = Clock::now();
    e.run(pinned);
    return double(n) / std::chrono::duration<double>(fin.at - t0).count();
}

Task<void> acceptAndDrain(SessionPtr srv, int streams, std::size_t each, Finish* fin) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < streams; i++) {
        auto s = co_await srv->AcceptStream();
        if (!s) die("accept failed: " + s.error().message());
        spawn(ex, drain(*s, each, fin));
    }
}

// Aggregate bytes per second of `streams` streams moving `each` bytes at once.
// The server closes the session once everything arrived; the client's session
// then ends too, and with it the work of both loops.
double muxCopy(Ends& e, int streams, std::size_t each, bool pinned) {
    auto [a, b] = tcpPair(e.a(), e.b());
    auto cli = Client(e.a(), a);
    auto srv = Server(e.b(), b);
    Finish fin;
    fin.left = streams;
    fin.then = [srv] { (void)srv->Close(); };
    spawn(e.b(), acceptAndDrain(srv, streams, each, &fin));
    for (int i = 0; i < streams; i++) {
        auto s = cli->OpenStream();
        if (!s) die("open failed: " + s.error().message());
        spawn(e.a(), pump(*s, each));
    }
    auto t0 = Clock::now();
    e.run(pinned);
    return double(each) * streams / std::chrono::duration<double>(fin.at - t0).count();
}

// Resident set growth per open idle stream; both ends on one loop.
Task<double> idleStreams(int n) {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = tcpPair(ex, ex);
    auto cli = Client(ex, a);
    auto srv = Server(ex, b);
    std::vector<StreamPtr> cs, ss;
    cs.reserve(n);
    ss.reserve(n);
    long before = rssBytes();
    char one = 'x';
    for (int i = 0; i < n; i++) {
        auto s = cli->OpenStream();
        if (!s) die("open failed");
        auto w = co_await (*s)->Write(asio::buffer(&one, 1));
        auto acc = co_await srv->AcceptStream();
        if (!w || !acc) die("idle stream failed");
        char c;
        auto r = co_await (*acc)->Read(asio::buffer(&c, 1));
        if (!r) die("idle read failed");
        cs.push_back(std::move(*s));
        ss.push_back(std::move(*acc));
    }
    // Let the window updates of the last reads go out.
    co_await sleepFor(20ms);
    long after = rssBytes();
    cs.clear();
    ss.clear();
    (void)cli->Close();
    co_await cli->Wait();
    co_await srv->Wait();
    co_return double(after - before) / n;
}

} // namespace

struct Figures {
    double base = 0, one = 0, many = 0;
};

const double mib = 1024.0 * 1024.0;

int main() {
    const std::size_t single = envSize("MUX_BENCH_SINGLE_BYTES", std::size_t(1) << 30);
    const std::size_t each = envSize("MUX_BENCH_MANY_BYTES", std::size_t(16) << 20);
    const int manyStreams = 100;
    const int idle = 10000;
    const int rounds = static_cast<int>(envSize("MUX_BENCH_ROUNDS", 3));
    const bool pinned = envSize("MUX_BENCH_PIN", 1) != 0;
    // MUX_BENCH_LOOPS=1 or 2 measures only that arrangement.
    const std::size_t loops = envSize("MUX_BENCH_LOOPS", 0);

    // MUX_BENCH_ONLY=plain|single|many|idle runs one case (for profiling).
    const std::string only = std::getenv("MUX_BENCH_ONLY") ? std::getenv("MUX_BENCH_ONLY") : "";
    auto want = [&](const char* c) { return only.empty() || only == c; };
    (void)payload();

    double idleBytes = 0;
    if (want("idle")) {
        asio::io_context io(1);
        idleBytes = runAwait(io, idleStreams(idle));
    }
    auto measure = [&](bool oneLoop) {
        Ends ends(oneLoop);
        Figures f;
        // The machine is shared: the best of a few rounds, taken in turn.
        for (int r = 0; r < rounds; r++) {
            if (want("plain")) f.base = std::max(f.base, plainCopy(ends, single, pinned));
            if (want("single")) f.one = std::max(f.one, muxCopy(ends, 1, single, pinned));
            if (want("many")) f.many = std::max(f.many, muxCopy(ends, manyStreams, each, pinned));
        }
        return f;
    };
    Figures one, two;
    if (loops != 2) one = measure(true);
    if (loops != 1) {
        two = measure(false);
        std::printf("two_loops_plain_tcp_copy_mib_s=%.0f\n", two.base / mib);
        std::printf("two_loops_mux_single_stream_mib_s=%.0f\n", two.one / mib);
        std::printf("two_loops_mux_100_streams_mib_s=%.0f\n", two.many / mib);
        std::printf("two_loops_single_ratio=%.2f two_loops_many_ratio=%.2f\n", two.one / two.base,
                    two.many / two.base);
    }
    std::printf("plain_tcp_copy_mib_s=%.0f\n", one.base / mib);
    std::printf("mux_single_stream_mib_s=%.0f\n", one.one / mib);
    std::printf("mux_100_streams_mib_s=%.0f\n", one.many / mib);
    std::printf("idle_streams=%d rss_growth_per_stream_bytes=%.0f\n", idle, idleBytes);
    std::printf("mux_single_ratio=%.2f mux_many_ratio=%.2f idle_stream_bytes=%.0f\n", one.one / one.base,
                one.many / one.base, idleBytes);
    return 0;
}
