#include "tavro/console/console.h"

#include "lib/base/version.h"
#include "tavro/storage/inspect_entry.h"

namespace tavro::console {

namespace {

// The request list shows this many of the newest round trips.
constexpr int requestRows = 10;

} // namespace

consoleUI::consoleUI(Private, const Executor& ex, std::shared_ptr<const Config> cfg, TunnelSessionPtr session,
                     storage::StoragePtr store, std::shared_ptr<update::defaultUpdater> updater,
                     WebAddrFn webAddr, consoleOptions opts)
    : cfg_(std::move(cfg)), session_(std::move(session)), store_(std::move(store)),
      updater_(std::move(updater)), webAddr_(std::move(webAddr)), opts_(std::move(opts)),
      log_(log::New("obj", "consoleui")), wake_(ex, 1), stop_(ex, 1) {
    auto bg = backgroundFor(cfg_->ConsoleUIColor);
    if (!bg) log_.Error("unsupported console color", "name", cfg_->ConsoleUIColor);
    background_ = bg.value_or(black);
}

std::shared_ptr<consoleUI> newConsoleUI(const Executor& ex, std::shared_ptr<const Config> cfg,
                                        TunnelSessionPtr session, storage::StoragePtr store,
                                        std::shared_ptr<update::defaultUpdater> updater, WebAddrFn webAddr,
                                        consoleOptions opts) {
    return std::make_shared<consoleUI>(consoleUI::Private{}, ex, std::move(cfg), std::move(session),
                                       std::move(store), std::move(updater), std::move(webAddr),
                                       std::move(opts));
}

void consoleUI::Stop() {
    finish(std::nullopt);
}

void consoleUI::finish(std::optional<Error> reason) {
    trySend(stop_, std::move(reason));
    trySend(wake_);
}

Task<Result<void>> consoleUI::Run() {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    TerminalPtr term = opts_.terminal(ex);
    Terminal::EventFn onEvent = [weak = weak_from_this()](TermEvent ev) {
        if (auto s = weak.lock()) s->onEvent(std::move(ev));
    };
    auto opened = co_await term->Open(std::move(onEvent));
    if (!opened) co_return fail("Failed to initialize terminal: " + opened.error().message());

    // Subscribed before the first frame, so no change after it is missed.
    auto sessionSub = co_await session_->Sub();
    auto updateSub = co_await updater_->Sub();
    auto entries = std::make_shared<Chan<storage::EntryPtr>>(ex, 0);
    co_await store_->Watch(entries);
    spawn(ex, forwardSignal(self, sessionSub), "console session changes");
    spawn(ex, forwardSignal(self, updateSub), "console update changes");
    spawn(ex, forwardEntries(self, entries), "console store entries");

    draw(*term);
    std::optional<Error> reason;
    while (true) {
        log_.Debug("waiting for update");
        bool woken = co_await recv(wake_);
        (void)woken; // the queue is ours and never closed
        std::optional<std::optional<Error>> stopped;
        stop_.try_receive([&stopped](error_code ec, std::optional<Error> r) {
            if (!ec) stopped = std::move(r);
        });
        if (stopped) {
            reason = std::move(*stopped);
            break;
        }
        draw(*term);
        co_await sleepFor(opts_.minFrameInterval);
    }

    co_await term->Close();
    co_await session_->Unsub(sessionSub);
    co_await updater_->Unsub(updateSub);
    co_await store_->Unwatch(entries);
    // A store that keeps nothing never closes the queue itself.
    entries->close();
    if (reason) co_return fail(std::move(*reason));
    co_return Result<void>{};
}

void consoleUI::onEvent(TermEvent ev) {
    if (inputDone_) return;
    switch (ev.kind) {
    case TermEvent::Kind::key:
        if (ev.key == keyCtrlC) {
            log_.Info("Got quit command");
            inputDone_ = true;
            finish(std::nullopt);
        } else if (ev.key == keyCtrlU) {
            log_.Info("Got update command");
            updater_->State()->Apply();
        }
        break;
    case TermEvent::Kind::resize:
        log_.Debug("Resize event, redrawing");
        trySend(wake_);
        break;
    case TermEvent::Kind::error: {
        Error err(ev.error);
        log_.Debug("terminal error event", "err", err);
        inputDone_ = true;
        finish(std::move(err));
        break;
    }
    }
}

Task<void> consoleUI::forwardSignal(std::shared_ptr<consoleUI> self, std::shared_ptr<Signal> sub) {
    while (true) {
        bool ok = co_await recv(*sub);
        if (!ok) co_return;
        trySend(self->wake_);
    }
}

Task<void> consoleUI::forwardEntries(std::shared_ptr<consoleUI> self, storage::WatchQueue q) {
    // Takes every entry at once, so the store never waits on the display;
    // only the wake-up is kept.
    while (true) {
        auto e = co_await recv(*q);
        if (!e) co_return;
        trySend(self->wake_);
    }
}

Snapshot consoleUI::snapshot(TermSize size) {
    Snapshot s;
    s.width = size.width;
    s.height = size.height;
    s.background = background_;

    auto st = session_->State();
    s.status = st->Status;
    if (st->LastError) s.lastError = st->LastError->message();
    s.accountName = st->AccountName;
    s.planName = st->PlanName;
    s.conns = st->Metrics.conns;
    for (const auto& [name, t] : st->Tunnels) {
        auto ts = t->State();
        s.tunnels.push_back({ts.URL, ts.Config ? ts.Config->addr() : std::string()});
    }

    s.updateText = updateText(*updater_->State());
    s.version = versionText;
    s.region = regionOf(*cfg_);
    std::string web = webAddr_ ? webAddr_() : cfg_->WebAddr;
    if (!web.empty() && web != "false") s.webAddr = std::move(web);

    auto fetched = storage::fetchInspectEntries(*store_, storage::InspectFilter{}, requestRows);
    if (!fetched) {
        log_.Error("failed to fetch http entries from store", "err", fetched.error());
    } else {
        for (const auto& e : *fetched)
            s.requests.push_back(requestRow(*e));
    }
    return s;
}

void consoleUI::draw(Terminal& term) {
    renders_++;
    term.Draw(render(snapshot(term.Size())));
}

} // namespace tavro::console
