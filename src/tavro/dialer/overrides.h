// Connection settings the configuration file has no keys for, and the
// environment variables that override their built-in values: the fallback
// resolvers' own service and trust, the heartbeat and the reconnect back-off.
// They let a lab or a test run the agent against servers of its own and
// shorten intervals that are long on purpose in the field.
#pragma once

#include "lib/base/error.h"
#include "tavro/dialer/session_dialer.h"

#include <chrono>
#include <functional>
#include <optional>

namespace tavro::dialer {

// The resolve endpoint of the DNS-over-HTTPS service (an https URL).
inline constexpr const char* envDoHURL = "TAVRO_DOH_URL";
// A PEM file of certificates trusted, besides the host's roots, for the
// DNS-over-HTTPS service and the JSON document server.
inline constexpr const char* envResolverCA = "TAVRO_RESOLVER_CA";
// Durations as in the configuration file ("10s", "250ms").
inline constexpr const char* envHeartbeatInterval = "TAVRO_HEARTBEAT_INTERVAL";
inline constexpr const char* envHeartbeatTolerance = "TAVRO_HEARTBEAT_TOLERANCE";
inline constexpr const char* envReconnectMin = "TAVRO_RECONNECT_MIN";
inline constexpr const char* envReconnectMax = "TAVRO_RECONNECT_MAX";

struct Overrides {
    // The dialer's settings; built-in values where nothing is overridden.
    Options dialer;
    // Set only where overridden.
    std::optional<std::chrono::nanoseconds> heartbeatInterval, heartbeatTolerance;
    std::optional<std::chrono::nanoseconds> reconnectMin, reconnectMax;
};

// The value of an environment variable, or null when it is not set.
using Getenv = std::function<const char*(const char*)>;

// Reads the overrides. Empty variables count as unset. A malformed value, a
// duration that is not positive, a minimum back-off above the maximum, or a
// certificate file that cannot be loaded is an error naming the variable.
Result<Overrides> overridesFromEnv(const Getenv& getenv);
Result<Overrides> overridesFromEnv();

// Applies the back-off overrides to the bounds min and max. When only one
// bound is given and it crosses the other's built-in value, the other follows
// it.
void applyBackoff(const Overrides& o, std::chrono::nanoseconds& min, std::chrono::nanoseconds& max);

} // namespace tavro::dialer
