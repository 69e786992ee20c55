// The records the configuration code logs, in one place so the key names and
// texts stay exact.
#pragma once

#include "lib/base/error.h"

#include <optional>
#include <string>

namespace tavro::config_log {

// Info "open config file", logged whether or not the file opened.
void openConfigFile(const std::string& path, const std::optional<Error>& err);
// Warn when the user database could not tell the home directory.
void homeFallback(const Error& err, const std::string& home);
// Debug when neither the web interface nor the console would show captures.
void noDisplay();
// Warn when a tunnel asks for inspection that the configuration disabled.
void ignoringInspect(const std::string& name);

} // namespace tavro::config_log
