/*
 * Writes the configuration code's log records, each a fixed message followed by alternating names
 * and values, so an added field must be passed as a pair.
 */
#include "tavro/config/config_log.h"

#include "log/log.h"

namespace tavro::config_log {

void openConfigFile(const std::string& path, const std::optional<Error>& err) {
    log::Info("open config file", "path", path, "err", err);
}

void homeFallback(const Error& err, const std::string& home) {
    log::Warn("failed to get home directory, using $HOME instead", "err", err, "$HOME", home);
}

void noDisplay() {
    log::Debug("no web or console UI, disabling inspection database");
}

void ignoringInspect(const std::string& name) {
    log::Warn("ignoring inspect: true because inspection database is disabled", "name", name);
}

} // namespace tavro::config_log
