// tavrod: the tunnel server for the tavro agent.
#include "log/log.h"
#include "tavrod/server.h"

#include <csignal>
#include <cstdio>
#include <functional>

using namespace tavro;
using namespace tavro::tavrod;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = ParseArgs(args);
    if (!parsed) {
        std::fprintf(stderr, "tavrod: %s\nRun 'tavrod --help' for usage.\n",
                     parsed.error().message().c_str());
        return 2;
    }
    if (parsed->help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    const Options& o = parsed->opts;
    auto handler = log::HandlerFor(o.log, o.logLevel, o.logFormat);
    if (!handler) {
        std::fprintf(stderr, "tavrod: %s\n", handler.error().message().c_str());
        return 2;
    }
    log::Root().SetHandler(*handler);
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context io(1);
    Server server(io.get_executor(), o);
    auto started = server.Start();
    if (!started) {
        std::fprintf(stderr, "tavrod: %s\n", started.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", server.ReadyLine().c_str());
    std::fflush(stdout);

    // SIGTERM (a service manager stopping us) drains: agents are told to go
    // away and public connections get --drain-timeout to finish. SIGINT, or
    // a second signal, stops at once. SIGHUP reads the authtokens again.
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    std::function<void(error_code, int)> onSignal = [&](error_code ec, int sig) {
        if (ec) return;
        if (sig == SIGHUP) {
            auto r = server.ReloadAuthtokens();
            if (!r) log::Error("authtokens not read again", "err", r.error());
        } else if (sig == SIGTERM && !server.draining()) {
            log::Info("signal received, draining", "signal", sig);
            server.Drain(nullptr);
        } else {
            log::Info("signal received, shutting down", "signal", sig);
            server.Shutdown();
        }
        if (!server.stopping()) signals.async_wait(onSignal);
    };
    signals.async_wait(onSignal);
    while (!server.stopping()) {
        if (io.run_one() == 0) break;
    }
    signals.cancel();
    // Agents were told to go away and every listener is closed; connections
    // still open get a moment to end on their own.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (io.run_one_until(until) > 0) {
    }
    return 0;
}
