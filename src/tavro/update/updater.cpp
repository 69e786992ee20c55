/*
 * Drives the release client either as a background component or as one console run that prints its
 * outcome. Run races the check loop against the stop signal; the loop edits a private working
 * state, and publish stores a copy of it before notifying subscribers. With autoApply off, the
 * published state carries a signal that brings the user's request back to the waiting loop. After
 * one release has been applied or has failed, the loop ends and Run waits for Stop alone.
 */
#include "tavro/update/updater.h"

#include "tavro/update/builtin.h"

#include <cstdlib>
#include <fmt/format.h>

namespace tavro::update {

void updateState::Apply() const {
    if (apply) trySend(*apply);
}

defaultUpdater::defaultUpdater(Executor ex, bool autoApply, UpdaterOptions opts)
    : log_(log::New("obj", "updater")), ex_(ex), autoApply_(autoApply), opts_(std::move(opts)),
      client_(opts_.release), stop_(ex, 1), state_(std::make_shared<const updateState>()) {}

void defaultUpdater::Stop() {
    // The flag covers a stop that comes before Run, and one whose signal the race in Run has
    // swallowed.
    stopRequested_ = true;
    trySend(stop_);
}

Task<Result<void>> defaultUpdater::Run() {
    if (stopRequested_) co_return Result<void>{};
    // The || cancels the losing side and waits for it to end, so no check is running afterwards.
    // Index 0 means the checks finished first.
    auto r = co_await (checkLoop() || recv(stop_));
    // When the checks end at the moment a stop arrives, the losing side may
    // have taken the stop signal; the flag still tells.
    while (r.index() == 0 && !stopRequested_) {
        bool open = co_await recv(stop_);
        if (!open) break;
    }
    co_return Result<void>{};
}

Task<void> defaultUpdater::checkLoop() {
    // Stop cancels this task; awaits then report errors instead of throwing,
    // and the task notices between steps.
    co_await asio::this_coro::throw_if_cancelled(false);
    Release found;
    for (;;) {
        log_.Debug("update check");
        auto rel = co_await client_.Check();
        // Asked before rel is examined, since a cancelled check also returns an error and would be
        // logged as a failed one.
        bool stop = co_await fetch::cancelled();
        if (stop) co_return;
        if (rel) {
            found = std::move(*rel);
            break;
        }
        if (rel.error().is(ErrNoUpdateAvailable))
            log_.Debug("no update available");
        else
            log_.Warn("failed to check for update", "err", rel.error());
        bool slept = co_await sleepFor(opts_.interval);
        if (!slept) co_return;
    }

    log_.Info("update available");
    work_.version = found.version;
    if (!autoApply_) {
        log_.Info("wait to update manually");
        // Must exist before publish copies work_, or the snapshot would offer no way to ask. Its
        // one slot holds a single request.
        work_.apply = std::make_shared<Signal>(ex_, 1);
        co_await publish(UpdateStatus::available);
        bool asked = co_await recv(*work_.apply);
        // Cleared so that later snapshots carry no request.
        work_.apply.reset();
        if (!asked) co_return;
    }

    co_await publish(UpdateStatus::applying);
    auto applied = co_await client_.Apply(std::move(found));
    if (!applied) {
        log_.Error("failed to update", "err", applied.error());
        work_.err = applied.error();
        co_await publish(UpdateStatus::failed);
        co_return;
    }
    log_.Info("update applied");
    co_await publish(UpdateStatus::applied);
}

void defaultUpdater::print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), opts_.out);
    std::fflush(opts_.out);
}

Task<Result<void>> defaultUpdater::RunConsole() {
    auto rel = co_await client_.Check();
    if (!rel) {
        if (rel.error().is(ErrNoUpdateAvailable)) {
            print("No update available, this is the latest version.\n");
            co_return Result<void>{};
        }
        print(fmt::format("Check for update failed: {}\n", rel.error().message()));
        co_return fail(rel.error());
    }
    print(fmt::format("Update available! Updating to version {} . . .\n", rel->version));
    // Kept aside because rel is moved into Apply before the success message needs the version.
    std::string version = rel->version;
    auto applied = co_await client_.Apply(std::move(*rel));
    if (!applied) {
        print(fmt::format("Update failed: {}\n", applied.error().message()));
        co_return fail(applied.error());
    }
    print(fmt::format("Update to version {} successful!\n", version));
    co_return Result<void>{};
}

Task<std::shared_ptr<Signal>> defaultUpdater::Sub() {
    auto s = std::make_shared<Signal>(ex_, 1);
    subs_.push_back(s);
    co_return s;
}

Task<void> defaultUpdater::Unsub(std::shared_ptr<Signal> s) {
    std::erase(subs_, s);
    // Closing ends a wait still pending on this signal.
    s->close();
    co_return;
}

Task<void> defaultUpdater::Notify() {
    for (auto& s : subs_)
        trySend(*s);
    co_return;
}

Task<void> defaultUpdater::publish(UpdateStatus status) {
    work_.status = status;
    // Stored before Notify, so a subscriber that wakes finds the new snapshot. Readers keep their
    // copy while work_ goes on changing.
    state_.store(std::make_shared<const updateState>(work_));
    co_await Notify();
}

std::shared_ptr<defaultUpdater> newUpdater(Executor ex, bool autoApply, UpdaterOptions opts) {
    return std::make_shared<defaultUpdater>(ex, autoApply, std::move(opts));
}

std::shared_ptr<defaultUpdater> newUpdater(Executor ex, bool autoApply, std::string channel) {
    // The built-in key is part of the program: if it does not parse, the
    // build is broken.
    if (auto k = PublicKey::FromPEM(builtinPublicKeyPEM); !k) {
        std::fprintf(stderr, "invalid public key: %s\n", k.error().message().c_str());
        std::abort();
    }
    UpdaterOptions opts;
    opts.release = defaultReleaseOptions(std::move(channel));
    return newUpdater(ex, autoApply, std::move(opts));
}

Task<Result<void>> RunConsole(std::string channel) {
    auto ex = co_await asio::this_coro::executor;
    // autoApply matters only to Run's check loop, so its value has no effect here.
    auto u = newUpdater(ex, false, std::move(channel));
    auto r = co_await u->RunConsole();
    co_return r;
}

} // namespace tavro::update
