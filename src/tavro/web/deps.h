// What the web component serves from: the agent's configuration and its
// long-running parts.
#pragma once

#include "tavro/config/config.h"
#include "tavro/storage/storage.h"
#include "tavro/tunnel/session.h"
#include "tavro/update/updater.h"

#include <chrono>
#include <memory>

namespace tavro::web {

struct webDeps {
    std::shared_ptr<const Config> config;
    TunnelSessionPtr session;
    storage::StoragePtr store;
    std::shared_ptr<update::defaultUpdater> updater;
    // A replay whose local service never answers ends after this long.
    std::chrono::milliseconds replayLimit{60'000};
};

} // namespace tavro::web
