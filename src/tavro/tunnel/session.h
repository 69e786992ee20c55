// The tunnel session: the agent's tunnel manager. It owns the reconnecting
// session to the tunnel server, authenticates on every (re)connection, starts
// the configured tunnels once the first authentication has succeeded, keeps
// the started tunnels by name, and publishes an immutable snapshot of its
// state for the console, the inspector and the API.
#pragma once

#include "lib/base/component.h"
#include "lib/tunnel/client/session.h"
#include "log/logger.h"
#include "tavro/bus/bus.h"
#include "tavro/config/config.h"
#include "tavro/metrics/tunnel_metrics.h"
#include "tavro/storage/storage.h"
#include "tavro/tunnel/tunnel.h"
#include "tavro/update/builtin.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavro {

// How the session reaches the tunnel server, and its intervals; tests
// shorten them.
struct tunnelSessionOptions {
    // Dials the tunnel server (a connection ready for the multiplexer).
    client::Dialer dialer;
    client::SessionSettings settings;
    // The published snapshot is rebuilt at most every publishMin and at
    // least every publishMax.
    std::chrono::milliseconds publishMin{50};
    std::chrono::milliseconds publishMax{1000};
};

class tunnelSession final : public Component, public std::enable_shared_from_this<tunnelSession> {
    struct Private {};

public:
    tunnelSession(Private, const Executor& ex, std::shared_ptr<const Config> config,
                  std::shared_ptr<storage::inspectStore> store, tunnelSessionOptions opts);

    std::string Name() const override { return "Tunnel session"; }
    // Connects, authenticates and starts the configured tunnels in the
    // background; returns the first stop reason.
    Task<Result<void>> Run() override;
    void Stop() override { sendStop(std::nullopt); }

    // The current published state; never waits.
    SessionStatePtr State() const { return state_; }

    Task<Result<TunnelPtr>> StartTunnel(TunnelConfigPtr definition);
    Result<TunnelPtr> Get(const std::string& name);
    Result<TunnelPtr> RemoveTunnel(const std::string& name);

    // Marks the state as changed; never waits. Notices pending together
    // collapse into one.
    void Notify();
    Task<bus::BitSub> Sub();
    Task<void> Unsub(bus::BitSub s);

    // For the proxy tunnels.
    const std::shared_ptr<metrics::tunnelMetrics>& metrics() const { return metrics_; }
    const std::shared_ptr<storage::inspectStore>& store() const { return store_; }
    const Config& config() const { return *config_; }
    const log::Logger& logger() const { return log_; }

    friend std::shared_ptr<tunnelSession> newTunnelSession(const Executor& ex,
                                                           std::shared_ptr<const Config> config,
                                                           std::shared_ptr<storage::inspectStore> store,
                                                           tunnelSessionOptions opts);

private:
    struct syncSessionState {
        sessionStatus status = sessionStatus::connecting;
        std::optional<Error> lastErr;
        std::string version;
        client::SessionPtr sess;
        std::map<std::string, TunnelPtr> tunnels;
        std::string planName;
        std::string accountName;
    };

    // Runs fn on the mutable record. fn cannot await, so no other task sees
    // the record half-changed: the loop's ordering is the lock.
    template <class F> auto sync(F&& fn) { return fn(sync_); }

    void sendStop(std::optional<Error> reason);
    // Creates the reconnecting session; it connects in the background.
    void start();
    static Task<Result<void>> onReconnect(std::weak_ptr<tunnelSession> weak, client::SessionPtr sess);
    Task<Result<void>> reconnect(client::SessionPtr sess);
    static Task<void> handleSessionUpdates(std::shared_ptr<tunnelSession> self,
                                           std::shared_ptr<client::StateChanges> q);
    static Task<void> startConfigured(std::shared_ptr<tunnelSession> self, TunnelConfigPtr def);
    static Task<void> notifier(std::shared_ptr<tunnelSession> self);
    Task<void> publish();
    Task<Result<void>> startTwin(const httpConfig& first, const client::TunnelPtr& bound);

    Executor ex_;
    std::shared_ptr<const Config> config_;
    std::shared_ptr<storage::inspectStore> store_;
    tunnelSessionOptions opts_;
    log::Logger log_;
    std::shared_ptr<metrics::tunnelMetrics> metrics_;
    std::shared_ptr<bus::Bitcast> changes_;

    // Everything below is touched on the loop only (the console's terminal
    // thread is handed finished cells and reads none of it), so the published
    // snapshot is replaced by a plain store and the record needs no mutex.
    SessionStatePtr state_;
    syncSessionState sync_;

    Chan<std::optional<Error>> stop_; // capacity 1: the first reason wins
    Signal notify_;                   // capacity 1: notices collapse
    bool running_ = false;            // the notifier runs while this holds
    bool closed_ = false;             // Run has ended

    // Sent on every authentication; the cookie of the last response is
    // carried into the next one.
    proto::AuthExtra authExtra_;
    bool startedOnce_ = false;
};

using TunnelSessionPtr = std::shared_ptr<tunnelSession>;

// Builds the session; starts nothing.
TunnelSessionPtr newTunnelSession(const Executor& ex, std::shared_ptr<const Config> config,
                                  std::shared_ptr<storage::inspectStore> store, tunnelSessionOptions opts);

// The session of the agent: the session dialer built from the configuration
// reaches the tunnel server. Fails only for settings the configuration check
// would have refused.
Result<TunnelSessionPtr> newTunnelSession(const Executor& ex, std::shared_ptr<const Config> config,
                                          std::shared_ptr<storage::inspectStore> store);

// The operating-system and processor names sent when authenticating are the
// ones the self-update asks releases for.
using update::buildArch;
using update::buildOS;

} // namespace tavro
