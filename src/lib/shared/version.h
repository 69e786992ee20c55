// The agent's version text. The major part doubles as the protocol version
// the agent offers when it authenticates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::shared {

inline constexpr std::string_view versionMajor = "2";
inline constexpr std::string_view versionMinor = "2.8";

// "2.2.8": the major part, a point, and the minor part.
std::string FullVersion();

// The protocol versions offered in an authentication: just the major part.
std::vector<std::string> ProtoVersions();

} // namespace tavro::shared
