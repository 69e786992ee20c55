// "consoleui": the full-screen terminal display. It redraws the session
// status, tunnels, metrics and latest requests whenever the session, the
// store, the update state or the screen size changes, and handles the keys:
// Ctrl+C ends the agent, Ctrl+U applies an available update.
#pragma once

#include "lib/base/async.h"
#include "lib/base/component.h"
#include "log/logger.h"
#include "tavro/config/config.h"
#include "tavro/console/render.h"
#include "tavro/console/terminal.h"
#include "tavro/storage/storage.h"
#include "tavro/tunnel/session.h"
#include "tavro/update/updater.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::console {

// The web interface's address as bound, or "false" when there is none.
using WebAddrFn = std::function<std::string()>;

struct consoleOptions {
    TerminalFactory terminal = newNcursesTerminal;
    // Bursts of changes (a flood of requests, a resize storm) redraw at most
    // once per interval; a change after a quiet spell redraws at once.
    std::chrono::milliseconds minFrameInterval{50};
};

class consoleUI final : public Component, public std::enable_shared_from_this<consoleUI> {
    struct Private {};

public:
    consoleUI(Private, const Executor& ex, std::shared_ptr<const Config> cfg, TunnelSessionPtr session,
              storage::StoragePtr store, std::shared_ptr<update::defaultUpdater> updater, WebAddrFn webAddr,
              consoleOptions opts);

    std::string Name() const override { return "consoleui"; }
    // Owns the terminal until it returns; the terminal is restored on every
    // way out.
    Task<Result<void>> Run() override;
    void Stop() override;

    // Frames rendered so far.
    std::size_t renders() const { return renders_; }

    friend std::shared_ptr<consoleUI> newConsoleUI(const Executor& ex, std::shared_ptr<const Config> cfg,
                                                   TunnelSessionPtr session, storage::StoragePtr store,
                                                   std::shared_ptr<update::defaultUpdater> updater,
                                                   WebAddrFn webAddr, consoleOptions opts);

private:
    void onEvent(TermEvent ev);
    void finish(std::optional<Error> reason);
    Snapshot snapshot(TermSize size);
    void draw(Terminal& term);
    static Task<void> forwardSignal(std::shared_ptr<consoleUI> self, std::shared_ptr<Signal> sub);
    static Task<void> forwardEntries(std::shared_ptr<consoleUI> self, storage::WatchQueue q);

    std::shared_ptr<const Config> cfg_;
    TunnelSessionPtr session_;
    storage::StoragePtr store_;
    std::shared_ptr<update::defaultUpdater> updater_;
    WebAddrFn webAddr_;
    consoleOptions opts_;
    log::Logger log_;
    Color background_;

    // Every reason to redraw (own changes such as a resize, the session,
    // the store, the updater) collapses into this one pending signal.
    Signal wake_;
    Chan<std::optional<Error>> stop_; // capacity 1: the first reason wins
    bool inputDone_ = false;          // after a quit or a terminal error
    std::size_t renders_ = 0;
};

std::shared_ptr<consoleUI> newConsoleUI(const Executor& ex, std::shared_ptr<const Config> cfg,
                                        TunnelSessionPtr session, storage::StoragePtr store,
                                        std::shared_ptr<update::defaultUpdater> updater, WebAddrFn webAddr,
                                        consoleOptions opts = {});

} // namespace tavro::console
