/*
 * Builds both results from the same two constants, so a new major part changes the protocol offer
 * too.
 */
#include "lib/shared/version.h"

#include <fmt/format.h>

namespace tavro::shared {

std::string FullVersion() {
    return fmt::format("{}.{}", versionMajor, versionMinor);
}

std::vector<std::string> ProtoVersions() {
    return {std::string(versionMajor)};
}

} // namespace tavro::shared
