/*
 * Serves profiles of the running process over HTTP for as long as pprofService::Run is active. Run
 * binds the address, gives the listener to a server with the routes of profileRoutes, and closes
 * that server once Stop has signalled. Handlers that answer at once are plain functions wrapped by
 * answerWith, while the CPU profile is a coroutine because it has to wait out its sampling time.
 * cpuProfileRunning is shared by the whole process and turns away a second CPU profile while one
 * is being taken.
 */
#include "tavro/pprof.h"

#include "api/router.h"
#include "api/server.h"
#include "lib/base/tcp_conn.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <fstream>
#include <gperftools/profiler.h>
#include <sstream>
#include <unistd.h>

#if TAVRO_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

namespace tavro {

namespace http = boost::beast::http;
using api::Request;
using api::Response;

std::shared_ptr<pprofService> newPprofService(const Executor& ex, std::string addr) {
    return std::make_shared<pprofService>(ex, std::move(addr));
}

namespace {

Response textResponse(const Request&, http::status st, std::string body,
                      std::string type = "text/plain; charset=utf-8") {
    auto res = api::textResponse(st, std::move(body), type);
    // Keeps browsers to the declared content type instead of guessing one from the body.
    res.msg.set("X-Content-Type-Options", "nosniff");
    return res;
}

// Reads until the stream ends and not by file size, since files under /proc report size 0. A file
// that cannot be opened gives an empty string, not an error.
std::string readWhole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns the first match as written, without percent-decoding: "/x?seconds=5&a=1" with key
// "seconds" gives "5". A missing key and a key without a value both give "".
std::string queryParam(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto kv = rest.substr(0, amp);
        auto eq = kv.find('=');
        if (kv.substr(0, eq) == key)
            return eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return "";
}

// Only one CPU profile can run at a time in a process.
bool cpuProfileRunning = false;

Task<Response> cpuProfile(const Request& req) {
    // A missing or non-numeric value reads as 0, so it takes the default of 30 just as a negative
    // one does.
    int seconds = std::atoi(queryParam(req.msg.target(), "seconds").c_str());
    if (seconds <= 0) seconds = 30;
    if (cpuProfileRunning)
        co_return textResponse(req, http::status::internal_server_error,
                               "Could not enable CPU profiling: cpu profiling already in use\n");
    // The process id keeps two processes on one machine from writing to the same file.
    std::string path = fmt::format("/tmp/tavro-cpu-{}.prof", ::getpid());
    if (!ProfilerStart(path.c_str()))
        co_return textResponse(req, http::status::internal_server_error, "Could not enable CPU profiling\n");
    // Set only after a successful start, so a failed one does not block later requests. It stays
    // set across the sleep, during which other requests can arrive.
    cpuProfileRunning = true;
    co_await sleepFor(std::chrono::seconds(seconds));
    // Stopping writes out the buffered samples, so the file is complete only after this call and
    // must not be read before it.
    ProfilerStop();
    cpuProfileRunning = false;
    std::string data = readWhole(path);
    ::unlink(path.c_str());
    auto res = textResponse(req, http::status::ok, std::move(data), "application/octet-stream");
    res.msg.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    co_return res;
}

Response heapProfile(const Request& req) {
#if TAVRO_HAVE_TCMALLOC
    // The profiler is started by the first request and left running, so later requests cover the
    // allocations made since then.
    if (!IsHeapProfilerRunning()) HeapProfilerStart("/tmp/tavro-heap");
    // The returned text is allocated with malloc and belongs to the caller, hence the copy and the
    // free.
    char* p = GetHeapProfile();
    std::string data = p ? p : "";
    std::free(p);
    auto res = textResponse(req, http::status::ok, std::move(data), "application/octet-stream");
    res.msg.set(http::field::content_disposition, "attachment; filename=\"heap\"");
    return res;
#else
    return textResponse(req, http::status::not_implemented,
                        "heap profiles need a build linked with tcmalloc (the release build)\n");
#endif
}

std::string cmdline() {
    std::string raw = readWhole("/proc/self/cmdline");
    // The kernel ends every argument with a NUL. Only the last one is dropped, so "a\0b\0" becomes
    // "a\0b" and the separators stay.
    if (!raw.empty() && raw.back() == '\0') raw.pop_back();
    return raw;
}

// The symbol lookup pprof uses for remote symbolisation: POST a list of
// "0x..." addresses joined by "+", get "ADDRESS NAME" lines back.
std::string symbols(const Request& req) {
    // A count above zero tells pprof that symbols can be looked up here; a request other than POST
    // gets just this line.
    std::string out = "num_symbols: 1\n";
    if (req.msg.method() != http::verb::post) return out;
    std::string_view body = req.msg.body();
    while (!body.empty()) {
        auto plus = body.find('+');
        // Copied into a string because strtoull needs a terminating NUL, which a view into the
        // body does not have.
        std::string tok(body.substr(0, plus));
        unsigned long long addr = std::strtoull(tok.c_str(), nullptr, 0);
        Dl_info info{};
        // A token that does not parse reads as 0 and is skipped, as is an address without a known
        // symbol, so there can be fewer lines than addresses.
        if (addr && dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) {
            int status = 0;
            // Fails for names that are not mangled C++, such as "main"; the raw name is printed
            // then. The result comes from malloc, and freeing null does nothing.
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

Response index(const Request& req) {
    return textResponse(req, http::status::ok, indexPage, "text/html; charset=utf-8");
}

// Takes the request by value so that this coroutine's frame owns it while cpuProfile, which holds
// only a reference, sleeps.
Task<Response> serveCPU(Request req) {
    auto res = co_await cpuProfile(req);
    co_return res;
}

// A plain answer as a handler. The coroutine takes what it needs as
// parameters: a capturing coroutine lambda would read its captures through
// the lambda object, which need not outlive the call.
Task<Response> answerWith(Response (*fn)(const Request&), Request req) {
    co_return fn(req);
}

std::shared_ptr<api::Router> profileRoutes() {
    auto r = api::Router::make();
    // Takes a function pointer, so the lambdas passed below must not capture anything.
    auto sync = [](Response (*fn)(const Request&)) {
        return [fn](Request req) { return answerWith(fn, std::move(req)); };
    };
    r->add("", "/debug/pprof/cmdline",
           sync([](const Request& req) { return textResponse(req, http::status::ok, cmdline()); }));
    r->add("", "/debug/pprof/profile", serveCPU);
    r->add("", "/debug/pprof/symbol",
           sync([](const Request& req) { return textResponse(req, http::status::ok, symbols(req)); }));
    r->add("", "/debug/pprof/trace", sync([](const Request& req) {
               return textResponse(req, http::status::not_implemented,
                                   "execution traces are not available\n");
           }));
    r->add("", "/debug/pprof/heap", sync(heapProfile));
    r->add("", "/debug/pprof/", sync(index));
    r->add("", "/debug/pprof", sync(index));
    r->add("", "/debug/pprof/.+", sync([](const Request& req) {
               return textResponse(req, http::status::not_found, "Unknown profile\n");
           }));
    // A coroutine lambda is fine here because it has no captures to outlive.
    r->notFound([](Request req) -> Task<Response> {
        co_return textResponse(req, http::status::not_found, "404 page not found\n");
    });
    return r;
}

} // namespace

Task<Result<void>> pprofService::Run() {
    auto ex = co_await asio::this_coro::executor;
    auto acc = listenTcp(ex, addr_);
    if (!acc) co_return fail(acc.error());
    // Recorded after binding, so that with port 0 it shows the port the system chose.
    bound_ = endpointText(acc->local_endpoint());
    auto server = api::Server::make(std::move(*acc), profileRoutes()->handler());
    // Spawned separately, so that this coroutine is free to wait for the stop signal.
    spawn(ex, server->Run(), "pprof server");
    co_await recv(stop_);
    server->Close();
    co_return Result<void>{};
}

} // namespace tavro
