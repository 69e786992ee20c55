/*
 * Fills in the options for a release check from compiled-in values and then lets non-empty
 * environment variables replace some of them.
 */
#include "tavro/update/builtin.h"

#include "lib/base/version.h"

#include <cstdlib>

namespace tavro::update {

std::string_view buildOS() {
    return "linux";
}

// Decided at compile time: this names the processor the program was built for, not the one it runs
// on.
std::string_view buildArch() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#elif defined(__x86_64__)
    return "amd64";
#elif defined(__i386__)
    return "386";
#else
    return "unknown";
#endif
}

ReleaseOptions defaultReleaseOptions(std::string channel) {
    ReleaseOptions o;
    o.serviceURL = builtinServiceURL;
    o.appId = builtinAppId;
    o.channel = std::move(channel);
    o.currentVersion = versionText;
    o.os = buildOS();
    o.arch = buildArch();
    o.publicKeyPEM = builtinPublicKeyPEM;
    // A variable that is set but empty counts as unset.
    if (const char* v = std::getenv(envServiceURL); v && *v) o.serviceURL = v;
    if (const char* v = std::getenv(envPublicKeyFile); v && *v) o.publicKeyFile = v;
    if (const char* v = std::getenv(envCAFile); v && *v) o.caFile = v;
    return o;
}

} // namespace tavro::update
