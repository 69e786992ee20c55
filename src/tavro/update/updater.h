// The self-update component: checks the release service every six hours,
// publishes what it found as an immutable state snapshot with a change
// signal, and applies a found release automatically or when the user asks.
#pragma once

#include "lib/base/async.h"
#include "lib/base/component.h"
#include "log/logger.h"
#include "tavro/update/release.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::update {

enum class UpdateStatus : int { none = 0, available = 1, applying = 2, applied = 3, failed = 4 };

struct updateState {
    UpdateStatus status = UpdateStatus::none;
    std::string version; // of the release found
    // The user's apply request; present only while status is available and
    // the component waits for it.
    std::shared_ptr<Signal> apply;
    std::optional<Error> err; // of a failed application

    // Asks the component to apply the release shown; does nothing when no
    // request is awaited, and a second request while one is pending is
    // dropped. Call on the loop.
    void Apply() const;
};

using StatePtr = std::shared_ptr<const updateState>;

struct UpdaterOptions {
    ReleaseOptions release;
    std::chrono::milliseconds interval = std::chrono::hours(6);
    std::FILE* out = stdout; // where RunConsole prints
};

class defaultUpdater final : public Component {
public:
    defaultUpdater(Executor ex, bool autoApply, UpdaterOptions opts);

    std::string Name() const override { return "updater"; }
    // Checks until a release is found and applied (or failed), then waits for
    // Stop. Stop also ends a wait between checks, a wait for the user's apply
    // request and an application in progress (which then leaves the
    // executable as it was). Returns no error.
    Task<Result<void>> Run() override;
    void Stop() override;

    // The current snapshot; safe to call from any thread.
    StatePtr State() const { return state_.load(); }

    // Change signal: one pending notice per subscriber, raised after every
    // new snapshot.
    Task<std::shared_ptr<Signal>> Sub();
    Task<void> Unsub(std::shared_ptr<Signal> s);
    Task<void> Notify();

    // The `update` command: one check and, if there is a newer release, its
    // application, reported on the output.
    Task<Result<void>> RunConsole();

    ReleaseClient& client() { return client_; }

private:
    Task<void> checkLoop();
    Task<void> publish(UpdateStatus status);
    void print(std::string_view text);

    log::Logger log_;
    Executor ex_;
    bool autoApply_;
    UpdaterOptions opts_;
    ReleaseClient client_;
    Signal stop_;
    bool stopRequested_ = false;
    updateState work_; // the checking task's working copy
    std::atomic<StatePtr> state_;
    std::vector<std::shared_ptr<Signal>> subs_;
};

// The component with the built-in release service, key and version, and the
// overrides from the environment (TAVRO_UPDATE_URL, TAVRO_UPDATE_KEY,
// TAVRO_UPDATE_CA). Stops the program if the built-in key is unusable.
std::shared_ptr<defaultUpdater> newUpdater(Executor ex, bool autoApply, std::string channel);
std::shared_ptr<defaultUpdater> newUpdater(Executor ex, bool autoApply, UpdaterOptions opts);

// `tavro update --channel=<channel>`: prints the outcome on standard output;
// an error means exit status 1.
Task<Result<void>> RunConsole(std::string channel);

} // namespace tavro::update
