// tunnelErrorf: messages of the tunnel checks. printf-style formats with %s
// placeholders only.
#pragma once

#include "lib/base/error.h"

#include <fmt/printf.h>
#include <string>
#include <string_view>

namespace tavro {

template <class... Args>
Error tunnelErrorf(std::string_view format, std::string_view name, const Args&... args) {
    std::string quoted = name.empty() ? std::string() : "'" + std::string(name) + "'";
    return Error(fmt::sprintf(std::string(format), quoted, args...));
}

} // namespace tavro
