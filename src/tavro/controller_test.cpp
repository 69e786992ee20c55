#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "tavro/controller.h"
#include "tavro/pprof.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// A component that runs until stopped, or fails after a delay.
class fakeComponent final : public Component {
public:
    fakeComponent(const Executor& ex, std::string name,
                  std::optional<std::chrono::milliseconds> failAfter = {})
        : name_(std::move(name)), failAfter_(failAfter), stop_(ex, 1) {}
    std::string Name() const override { return name_; }
    Task<Result<void>> Run() override {
        if (failAfter_) {
            auto r = co_await (sleepFor(*failAfter_) || stop_.async_receive(nothrow));
            if (r.index() == 0) co_return fail("boom " + name_);
            co_return Result<void>{};
        }
        co_await stop_.async_receive(nothrow);
        stopped = true;
        co_return Result<void>{};
    }
    void Stop() override {
        stops++;
        trySend(stop_);
    }
    bool stopped = false;
    int stops = 0;

private:
    std::string name_;
    std::optional<std::chrono::milliseconds> failAfter_;
    Signal stop_;
};

} // namespace

TEST(Controller, FirstFailureEndsTheRunAndStopsEveryone) {
    asio::io_context io;
    auto ex = io.get_executor();
    auto quiet = std::make_shared<fakeComponent>(ex, "quiet");
    auto first = std::make_shared<fakeComponent>(ex, "first", 10ms);
    auto second = std::make_shared<fakeComponent>(ex, "second", 12ms);
    controller ctl(std::make_shared<Config>());
    std::vector<std::shared_ptr<Component>> comps{quiet, first, second};
    auto r = runAwait(io, ctl.runComponents(comps));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "first failed: boom first");
    EXPECT_TRUE(quiet->stopped);
    EXPECT_EQ(quiet->stops, 1);
    EXPECT_EQ(second->stops, 1);
}

TEST(Controller, CleanEndOfOneComponentIsNoError) {
    asio::io_context io;
    auto ex = io.get_executor();
    auto a = std::make_shared<fakeComponent>(ex, "a");
    auto b = std::make_shared<fakeComponent>(ex, "b");
    b->Stop(); // Stop before Run: Run returns at once, without error
    controller ctl(std::make_shared<Config>());
    auto r = runAwait(io, ctl.runComponents({a, b}));
    EXPECT_TRUE(r);
    EXPECT_TRUE(a->stopped);
}

TEST(Pprof, PortInUseFailsTheRunWithTheListenError) {
    asio::io_context io;
    auto ex = io.get_executor();
    asio::ip::tcp::acceptor taken(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto addr = endpointText(taken.local_endpoint());
    auto other = std::make_shared<fakeComponent>(ex, "other");
    controller ctl(std::make_shared<Config>());
    auto r = runAwait(io, ctl.runComponents({newPprofService(ex, addr), other}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "pprof handler failed: listen tcp " + addr + ": bind: Address already in use");
    EXPECT_TRUE(other->stopped);
}

TEST(Pprof, ServesTheProfilingPaths) {
    namespace http = boost::beast::http;
    asio::io_context io;
    auto ex = io.get_executor();
    auto svc = newPprofService(ex, "127.0.0.1:0");
    spawn(ex, [](std::shared_ptr<pprofService> s) -> Task<void> { co_await s->Run(); }(svc));
    runAwait(io, [](std::shared_ptr<pprofService> svc) -> Task<void> {
        while (svc->boundAddr().empty())
            co_await sleepFor(1ms);
        struct Case {
            std::string target;
            unsigned status;
            std::string contains;
        } cases[] = {
            {"/debug/pprof/", 200, "profile"},
            {"/debug/pprof/cmdline", 200, "agent_test"},
            {"/debug/pprof/profile?seconds=1", 200, ""},
            {"/debug/pprof/symbol", 200, "num_symbols: 1"},
            {"/debug/pprof/nope", 404, "Unknown profile"},
        };
        for (const auto& c : cases) {
            auto conn = co_await dialTcp(svc->boundAddr());
            EXPECT_TRUE(conn);
            auto& sock = static_cast<TcpConn&>(**conn).socket();
            http::request<http::string_body> req{http::verb::get, c.target, 11};
            req.set(http::field::host, "x");
            auto [wec, wn] = co_await http::async_write(sock, req, nothrow);
            EXPECT_FALSE(wec);
            boost::beast::flat_buffer buf;
            http::response<http::string_body> res;
            auto [rec, rn] = co_await http::async_read(sock, buf, res, nothrow);
            EXPECT_FALSE(rec);
            EXPECT_EQ(res.result_int(), c.status) << c.target;
            EXPECT_NE(res.body().find(c.contains), std::string::npos) << c.target;
            if (c.target.starts_with("/debug/pprof/profile")) {
                EXPECT_GT(res.body().size(), 0u);
            }
        }
        svc->Stop();
    }(svc));
}
