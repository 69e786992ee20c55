// What the reconnecting session shares with its tunnels: the current raw
// session, the tunnels by id and the lock that guards them.
#pragma once

#include "lib/base/sync.h"
#include "lib/tunnel/client/raw_session.h"
#include "log/log.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace tavro::client {

class tunnel;

struct sessionCore {
    // The current raw session, replaced after every new connection; an
    // operation keeps the one it started with. Empty until the first dial.
    RawSessionPtr raw;
    AsyncRWLock mu; // guards tunnels
    log::Logger log;
    std::unordered_map<std::string, std::shared_ptr<tunnel>> tunnels;
};

} // namespace tavro::client
