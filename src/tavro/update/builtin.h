// The built-in release-service settings and the environment variables that
// override them (the configuration file has no keys for these).
#pragma once

#include "tavro/update/release.h"

#include <string_view>

namespace tavro::update {

// Our application's identifier at the release service.
inline constexpr std::string_view builtinAppId = "tavro-agent-v2";
inline constexpr std::string_view builtinServiceURL = "https://releases.tavro.dev";

// The public half of the release signing key (ECDSA, P-384).
inline constexpr std::string_view builtinPublicKeyPEM = R"(-----BEGIN PUBLIC KEY-----
MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEeTfFw5ayBQ1lY6I9I0K//p7tik73VXmE
0x15/ohUMWC3hdWV84wVlmqdLqcGHRpKJHONbNy5rOW3QTPDrXQr6WLOp3OMxcqT
Bzm0PoQFUKlaN/floJLpiOZbyXDL4D+s
-----END PUBLIC KEY-----
)";

// Overrides: the service's base URL, a PEM file with the public key, and a
// PEM file with extra certificates to trust for the service.
inline constexpr const char* envServiceURL = "TAVRO_UPDATE_URL";
inline constexpr const char* envPublicKeyFile = "TAVRO_UPDATE_KEY";
inline constexpr const char* envCAFile = "TAVRO_UPDATE_CA";

// Operating system and processor names of this build ("linux", "arm").
std::string_view buildOS();
std::string_view buildArch();

// The built-in options for channel with the environment's overrides applied.
ReleaseOptions defaultReleaseOptions(std::string channel);

} // namespace tavro::update
