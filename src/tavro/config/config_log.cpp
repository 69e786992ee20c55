#include "tavro/config/config_log.h"

namespace tavro::config_log {

void openConfigFile(const std::string&, const std::optional<Error>&) {}
void homeFallback(const Error&, const std::string&) {}
void noDisplay() {}
void ignoringInspect(const std::string&) {}

} // namespace tavro::config_log
