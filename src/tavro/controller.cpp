/*
 * Turns the configuration into a list of components and runs them as one unit. Run builds the list
 * and hands it to runComponents, which starts one runOne task per component. The first to finish,
 * with or without an error, puts its result in RunState::stop; that wakes runComponents, which
 * posts a Stop to each component and waits until the running count is back to zero.
 */
#include "tavro/controller.h"

#include "tavro/console/console.h"
#include "tavro/dialer/overrides.h"
#include "tavro/dialer/session_dialer.h"
#include "tavro/pprof.h"
#include "tavro/signal_handler.h"
#include "tavro/storage/memory.h"
#include "tavro/tunnel/session.h"
#include "tavro/update/updater.h"
#include "tavro/web/web.h"

#include <fmt/format.h>

namespace tavro {

controller::controller(std::shared_ptr<const Config> cfg)
    : log_(log::New("obj", "controller")), cfg_(std::move(cfg)) {}

std::shared_ptr<controller> newController(std::shared_ptr<const Config> cfg) {
    return std::make_shared<controller>(std::move(cfg));
}

// The order follows the dependencies: the session takes the store, the web component also the
// session and the updater. A failure returns before any component has been run.
Result<std::vector<std::shared_ptr<Component>>> controller::buildComponents(const Executor& ex) {
    std::vector<std::shared_ptr<Component>> comps;

    std::shared_ptr<storage::Storage> store;
    if (cfg_->InspectDBSize > 0) {
        auto mem = storage::NewMemory(ex, cfg_->InspectDBSize);
        log_.Debug("init storage", "mem size", cfg_->InspectDBSize, "err",
                   mem ? std::optional<Error>{} : std::optional<Error>{mem.error()});
        if (!mem) return fail("Failed to initialize storage: " + mem.error().message());
        store = *mem;
        comps.push_back(*mem);
    } else {
        // The session and the displays still get a non-null store, but this one is not added to
        // the components.
        store = std::make_shared<storage::Discard>();
    }

    auto over = dialer::overridesFromEnv();
    if (!over) return fail(over.error());
    auto dialer = dialer::NewSessionDialer(*cfg_, log::New("obj", "dialer"), over->dialer);
    if (!dialer) return fail(dialer.error());
    tunnelSessionOptions opts;
    opts.dialer = dialer::dialFunc(*dialer);
    // A reference into opts, so the overrides must be written before opts is moved into the
    // session.
    auto& hb = opts.settings.heartbeat;
    if (over->heartbeatInterval) hb.Interval = *over->heartbeatInterval;
    if (over->heartbeatTolerance) hb.Tolerance = *over->heartbeatTolerance;
    dialer::applyBackoff(*over, opts.settings.backoffMin, opts.settings.backoffMax);
    auto session = newTunnelSession(ex, cfg_, store, std::move(opts));
    comps.push_back(session);

    auto updater = update::newUpdater(ex, cfg_->Update, cfg_->UpdateChannel);
    comps.push_back(updater);
    std::shared_ptr<web::web> webUI;
    if (cfg_->WebAddr != "false") {
        webUI = web::newWeb(ex, web::webDeps{cfg_, session, store, updater});
        comps.push_back(webUI);
    }
    if (cfg_->PprofAddr != "false") comps.push_back(newPprofService(ex, cfg_->PprofAddr));
    // The address is looked up at each call, not now, because the web component has not run yet.
    // webUI is null when WebAddr is "false", hence the check.
    if (cfg_->ConsoleUI)
        comps.push_back(console::newConsoleUI(ex, cfg_, session, store, updater, [webUI, cfg = cfg_] {
            // The address the web component bound, which may be a
            // fallback port; the configured one until it has bound.
            return webUI && !webUI->boundAddr().empty() ? webUI->boundAddr() : cfg->WebAddr;
        }));
    else
        comps.push_back(newSignalHandler(ex));
    return comps;
}

Task<Result<void>> controller::Run() {
    auto ex = co_await asio::this_coro::executor;
    auto comps = buildComponents(ex);
    if (!comps) co_return fail(comps.error());
    auto list = std::move(*comps);
    co_return co_await runComponents(std::move(list));
}

namespace {

struct RunState {
    RunState(const Executor& ex) : stop(ex, 1), running(ex) {}
    // Capacity 1, offered without waiting: the first result wins.
    Chan<std::optional<Error>> stop;
    WaitGroup running;
};

Task<void> runOne(std::shared_ptr<Component> c, std::shared_ptr<RunState> st, log::Logger lg) {
    lg.Info("run component", "comp", c->Name());
    auto r = co_await c->Run();
    std::optional<Error> err;
    if (!r) {
        lg.Info("component stopped", "comp", c->Name(), "err", r.error());
        err = Error(fmt::format("{} failed: {}", c->Name(), r.error().message()));
    } else {
        lg.Info("component stopped", "comp", c->Name(), "err", std::optional<Error>{});
    }
    // A later result may fill the slot again once the first has been taken, but nobody receives
    // it.
    trySend(st->stop, std::move(err));
    st->running.done();
}

} // namespace

Task<Result<void>> controller::runComponents(std::vector<std::shared_ptr<Component>> comps) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<RunState>(ex);
    for (const auto& c : comps) {
        // Counted before the task exists, so its done() always has a matching add().
        st->running.add();
        spawn(ex, runOne(c, st, log_), "component");
    }
    auto first = co_await recv(st->stop);

    log_.Info("requesting shutdown");
    // The component that ended first is in this list too, so its Stop is called after its Run has
    // returned.
    for (const auto& c : comps) {
        // Stop never waits; each in its own task so none can hold up another.
        asio::post(ex, [c] { c->Stop(); });
    }
    co_await st->running.wait();
    log_.Info("all component stopped");

    // The outer optional is the receive, the inner one the component's error. Errors from
    // components that end later are only logged.
    if (first && *first) co_return fail(**first);
    co_return Result<void>{};
}

} // namespace tavro
