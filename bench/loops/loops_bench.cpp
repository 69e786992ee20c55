// What it costs to hand work from one event loop to another (asio::post to an
// io_context run by another thread), against a hand-over within one loop, in
// the same run. It prices the designs that split the agent's work over more
// loops: each crossing of a request's bytes, a write's completion or a
// captured entry costs what is measured here, on both threads.
//
// Printed, per hand-over: wall time, and CPU time of the sending and the
// receiving thread (CLOCK_THREAD_CPUTIME_ID), for
//   same_loop   a chain of posts on one loop (the baseline);
//   ping_pong   a chain bouncing between two loops: every hand-over finds the
//               other loop asleep in epoll, so it pays the wake-up (the case of
//               a lightly loaded second loop);
//   stream      one loop hands the other a stream of owned 300-byte messages
//               (a small request's size), at most 256 unacknowledged, with one
//               acknowledgement per 64 (the case of two busy loops).
//   wake_sleeping  the post call alone, made by a thread that is not a loop,
//               when the receiving loop sleeps: the sender's share of a wake-up.
// Last line: ping_pong_vs_same=R1 stream_vs_same=R2 ping_pong_cpu_ns=C1 stream_cpu_ns=C2
//   R1, R2: wall time per hand-over over that of same_loop; C1, C2: CPU time of
//   both threads together per hand-over, in nanoseconds.
// The loops run on the first two CPUs the process may use; LOOPS_BENCH_PIN=0
// leaves them to the scheduler.
#include "lib/base/asio.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

using namespace tavro;

namespace {

using WallClock = std::chrono::steady_clock;

double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

std::vector<int> allowedCpus() {
    cpu_set_t set;
    std::vector<int> out;
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return out;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) out.push_back(i);
    return out;
}

void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One loop on a thread of its own, kept running until stop().
class Loop {
public:
    explicit Loop(int cpu) : guard_(asio::make_work_guard(io_)) {
        // A pending timer gives the loop its reactor, as the agent's loops
        // have (sockets, timers): an idle loop then sleeps in epoll_wait and a
        // post wakes it through the reactor's eventfd, not a condition variable.
        timer_.expires_after(std::chrono::hours(24));
        timer_.async_wait([](error_code) {});
        thread_ = std::thread([this, cpu] {
            if (cpu >= 0) pin(cpu);
            io_.run();
        });
    }
    ~Loop() {
        asio::post(io_, [this] { timer_.cancel(); });
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context::executor_type ex() { return io_.get_executor(); }

    // Runs f on this loop and waits for it (outside any measured span).
    template <class F> void sync(F f) {
        std::atomic<bool> done{false};
        asio::post(io_, [&] {
            f();
            done.store(true, std::memory_order_release);
        });
        while (!done.load(std::memory_order_acquire))
            std::this_thread::yield();
    }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::steady_timer timer_{io_};
    std::thread thread_;
};

struct Figure {
    double wallNs = 0, cpuANs = 0, cpuBNs = 0;
    double cpuNs() const { return cpuANs + cpuBNs; }
};

// Waits until flag is set by the measured work.
void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A chain of n posts on one loop.
Figure sameLoop(Loop& a, long n) {
    std::atomic<bool> done{false};
    double c0 = 0, c1 = 0;
    long left = n;
    std::function<void()> step;
    step = [&] {
        if (--left == 0) {
            c1 = threadCpuNs();
            done.store(true, std::memory_order_release);
            return;
        }
        asio::post(a.ex(), [&step] { step(); });
    };
    auto w0 = WallClock::now();
    asio::post(a.ex(), [&] {
        c0 = threadCpuNs();
        asio::post(a.ex(), [&step] { step(); });
    });
    waitFor(done);
    double wall = std::chrono::duration<double, std::nano>(WallClock::now() - w0).count();
    return {wall / double(n), (c1 - c0) / double(n), 0};
}

// A chain of n hand-overs bouncing between a and b.
Figure pingPong(Loop& a, Loop& b, long n) {
    std::atomic<bool> done{false};
    double a0 = 0, b0 = 0;
    a.sync([&] { a0 = threadCpuNs(); });
    b.sync([&] { b0 = threadCpuNs(); });
    long left = n;
    std::function<void()> onA, onB;
    onA = [&] {
        if ((left -= 1) <= 0) {
            done.store(true, std::memory_order_release);
            return;
        }
        asio::post(b.ex(), [&onB] { onB(); });
    };
    onB = [&] {
        left -= 1;
        asio::post(a.ex(), [&onA] { onA(); });
    };
    auto w0 = WallClock::now();
    asio::post(b.ex(), [&onB] { onB(); });
    waitFor(done);
    double wall = std::chrono::duration<double, std::nano>(WallClock::now() - w0).count();
    double a1 = 0, b1 = 0;
    a.sync([&] { a1 = threadCpuNs(); });
    b.sync([&] { b1 = threadCpuNs(); });
    return {wall / double(n), (a1 - a0) / double(n), (b1 - b0) / double(n)};
}

// a hands b n owned messages; b acknowledges every ackEvery, a keeps at most
// window unacknowledged. All counters are touched by one loop only.
Figure stream(Loop& a, Loop& b, long n) {
    constexpr long window = 256, ackEvery = 64;
    constexpr std::size_t size = 300;
    std::atomic<bool> done{false};
    double a0 = 0, b0 = 0;
    a.sync([&] { a0 = threadCpuNs(); });
    b.sync([&] { b0 = threadCpuNs(); });
    long sent = 0, acked = 0;   // a's
    long got = 0, sinceAck = 0; // b's
    std::size_t sink = 0;       // b's
    std::function<void()> send;
    std::function<void(long)> onAck;
    send = [&] {
        while (sent < n && sent - acked < window) {
            std::string msg(size, char('a' + sent % 26));
            ++sent;
            asio::post(b.ex(), [&, msg = std::move(msg)] {
                sink += std::size_t(msg[0]) + msg.size();
                ++got;
                if (++sinceAck == ackEvery || got == n) {
                    long k = sinceAck;
                    sinceAck = 0;
                    asio::post(a.ex(), [&, k] { onAck(k); });
                }
            });
        }
    };
    onAck = [&](long k) {
        acked += k;
        if (acked == n) {
            done.store(true, std::memory_order_release);
            return;
        }
        send();
    };
    auto w0 = WallClock::now();
    asio::post(a.ex(), [&send] { send(); });
    waitFor(done);
    double wall = std::chrono::duration<double, std::nano>(WallClock::now() - w0).count();
    double a1 = 0, b1 = 0;
    a.sync([&] { a1 = threadCpuNs(); });
    b.sync([&] { b1 = threadCpuNs(); });
    if (sink == 0) std::fprintf(stderr, "nothing received\n");
    return {wall / double(n), (a1 - a0) / double(n), (b1 - b0) / double(n)};
}

// The sender's side of waking a sleeping loop: how long the post call itself
// takes when the other loop has gone to sleep before each post (n posts, each
// after a pause long enough for the receiver to block).
Figure wakeCall(Loop& b, long n) {
    std::atomic<long> got{0};
    double total = 0;
    for (long i = 0; i < n; i++) {
        auto t0 = WallClock::now();
        asio::post(b.ex(), [&got] { got.fetch_add(1, std::memory_order_release); });
        total += std::chrono::duration<double, std::nano>(WallClock::now() - t0).count();
        while (got.load(std::memory_order_acquire) <= i)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return {total / double(n), total / double(n), 0};
}

void print(const char* name, const Figure& f) {
    std::printf("%s.wall %.0f ns\n%s.cpu_sender %.0f ns\n%s.cpu_receiver %.0f ns\n", name, f.wallNs, name,
                f.cpuANs, name, f.cpuBNs);
    std::fflush(stdout);
}

template <class F> Figure bestOf(int reps, F f) {
    Figure best;
    for (int i = 0; i < reps; i++) {
        Figure x = f();
        if (i == 0 || x.wallNs < best.wallNs) best = x;
    }
    return best;
}

} // namespace

int main() {
    const char* pinEnv = std::getenv("LOOPS_BENCH_PIN");
    bool pinned = !(pinEnv && std::strcmp(pinEnv, "0") == 0);
    std::vector<int> cpus = pinned ? allowedCpus() : std::vector<int>{};
    int cpuA = cpus.size() >= 1 ? cpus[0] : -1;
    int cpuB = cpus.size() >= 2 ? cpus[1] : -1;
    Loop a(cpuA), b(cpuB);
    // Repetitions keep the best: the machine is shared and noise only adds.
    constexpr int reps = 5;
    Figure same = bestOf(reps, [&] { return sameLoop(a, 1'000'000); });
    print("same_loop", same);
    Figure pp = bestOf(reps, [&] { return pingPong(a, b, 200'000); });
    print("ping_pong", pp);
    Figure st = bestOf(reps, [&] { return stream(a, b, 1'000'000); });
    print("stream", st);
    Figure wake = bestOf(reps, [&] { return wakeCall(b, 2'000); });
    std::printf("wake_sleeping.post_call %.0f ns\n", wake.wallNs);
    std::printf("ping_pong_vs_same=%.1f stream_vs_same=%.1f ping_pong_cpu_ns=%.0f stream_cpu_ns=%.0f\n",
                pp.wallNs / same.wallNs, st.wallNs / same.wallNs, pp.cpuNs(), st.cpuNs());
    return 0;
}
