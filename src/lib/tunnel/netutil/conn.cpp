/*
 * Keeps one process-wide logger, created on first use, and logs successful closes of wrapped
 * connections.
 */
#include "lib/tunnel/netutil/conn.h"

namespace tavro::netutil {

const log::Logger& Root() {
    static const log::Logger root;
    return root;
}

Result<void> logged::Close() {
    auto r = lower_->Close();
    if (r) log_.Debug("close", "err", nullptr);
    return {};
}

} // namespace tavro::netutil
