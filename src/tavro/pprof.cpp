#include "tavro/pprof.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cxxabi.h>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/base/tcp_conn.h"

#if TAVRO_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

namespace tavro {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::shared_ptr<pprofService> newPprofService(const Executor& ex, std::string addr) {
    return std::make_shared<pprofService>(ex, std::move(addr));
}

namespace {

Response textResponse(const Request& req, http::status st, std::string body,
                      std::string type = "text/plain; charset=utf-8") {
    Response res{st, req.version()};
    res.set(http::field::content_type, type);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::string readWhole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string queryParam(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto kv = rest.substr(0, amp);
        auto eq = kv.find('=');
        if (kv.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return "";
}

// Only one CPU profile can run at a time in a process.
bool cpuProfileRunning = false;

Task<Response> cpuProfile(const Request& req) {
    int seconds = std::atoi(queryParam(req.target(), "seconds").c_str());
    if (seconds <= 0) seconds = 30;
    if (cpuProfileRunning)
        co_return textResponse(req, http::status::internal_server_error,
                               "Could not enable CPU profiling: cpu profiling already in use\n");
    std::string path = fmt::format("/tmp/tavro-cpu-{}.prof", ::getpid());
    if (!ProfilerStart(path.c_str()))
        co_return textResponse(req, http::status::internal_server_error, "Could not enable CPU profiling\n");
    cpuProfileRunning = true;
    co_await sleepFor(std::chrono::seconds(seconds));
    ProfilerStop();
    cpuProfileRunning = false;
    std::string data = readWhole(path);
    ::unlink(path.c_str());
    auto res = textResponse(req, http::status::ok, std::move(data), "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    co_return res;
}

Response heapProfile(const Request& req) {
#if TAVRO_HAVE_TCMALLOC
    if (!IsHeapProfilerRunning()) HeapProfilerStart("/tmp/tavro-heap");
    char* p = GetHeapProfile();
    std::string data = p ? p : "";
    std::free(p);
    auto res = textResponse(req, http::status::ok, std::move(data), "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"heap\"");
    return res;
#else
    return textResponse(req, http::status::not_implemented,
                        "heap profiles need a build linked with tcmalloc (the release build)\n");
#endif
}

std::string cmdline() {
    std::string raw = readWhole("/proc/self/cmdline");
    if (!raw.empty() && raw.back() == '\0') raw.pop_back();
    return raw;
}

// The symbol lookup pprof uses for remote symbolisation: POST a list of
// "0x..." addresses joined by "+", get "ADDRESS NAME" lines back.
std::string symbols(const Request& req) {
    std::string out = "num_symbols: 1\n";
    if (req.method() != http::verb::post) return out;
    std::string_view body = req.body();
    while (!body.empty()) {
        auto plus = body.find('+');
        std::string tok(body.substr(0, plus));
        unsigned long long addr = std::strtoull(tok.c_str(), nullptr, 0);
        Dl_info info{};
        if (addr && dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) {
            int status = 0;
            char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            out += fmt::format("{:#x} {}\n", addr, status == 0 && dem ? dem : info.dli_sname);
            std::free(dem);
        }
        if (plus == std::string_view::npos) break;
        body.remove_prefix(plus + 1);
    }
    return out;
}

const char* indexPage = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles of this process, in the pprof format:<br>
<table>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile; ?seconds=N sets the duration (default 30)</td></tr>
<tr><td><a href="heap">heap</a></td><td>heap profile of allocations since the first request (tcmalloc builds)</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>the command line, arguments separated by NUL bytes</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>address to symbol lookup for pprof</td></tr>
<tr><td><a href="trace">trace</a></td><td>execution traces (not available in this program)</td></tr>
</table>
<p>Use: <code>pprof http://HOST:PORT/debug/pprof/profile</code></p>
</body>
</html>
)";

Task<Response> route(const Request& req) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/debug/pprof/cmdline") co_return textResponse(req, http::status::ok, cmdline());
    if (path == "/debug/pprof/profile") {
        auto res = co_await cpuProfile(req);
        co_return res;
    }
    if (path == "/debug/pprof/symbol") co_return textResponse(req, http::status::ok, symbols(req));
    if (path == "/debug/pprof/trace")
        co_return textResponse(req, http::status::not_implemented, "execution traces are not available\n");
    if (path == "/debug/pprof/heap") co_return heapProfile(req);
    if (path == "/debug/pprof/" || path == "/debug/pprof")
        co_return textResponse(req, http::status::ok, indexPage, "text/html; charset=utf-8");
    if (path.starts_with("/debug/pprof/"))
        co_return textResponse(req, http::status::not_found, "Unknown profile\n");
    co_return textResponse(req, http::status::not_found, "404 page not found\n");
}

Task<void> serveConn(asio::ip::tcp::socket sock) {
    beast::flat_buffer buf;
    while (true) {
        Request req;
        auto [ec, n] = co_await http::async_read(sock, buf, req, nothrow);
        if (ec) co_return;
        auto res = co_await route(req);
        auto [wec, wn] = co_await http::async_write(sock, res, nothrow);
        if (wec || !res.keep_alive()) co_return;
    }
}

Task<void> acceptLoop(asio::ip::tcp::acceptor* acc) {
    while (true) {
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        if (ec) co_return;
        error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        spawn(acc->get_executor(), serveConn(std::move(sock)), "pprof connection");
    }
}

}  // namespace

Task<Result<void>> pprofService::Run() {
    auto ex = co_await asio::this_coro::executor;
    auto acc = listenTcp(ex, addr_);
    if (!acc) co_return fail(acc.error());
    bound_ = endpointText(acc->local_endpoint());
    co_await (acceptLoop(&*acc) || stop_.async_receive(nothrow));
    error_code ec;
    acc->close(ec);
    co_return Result<void>{};
}

}  // namespace tavro
