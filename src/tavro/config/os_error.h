// Operating-system failures as error values: "OP PATH: reason", the reason in
// lower case like the rest of our messages.
#pragma once

#include "lib/base/error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace tavro {

inline std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = char(s[0] - 'A' + 'a');
    return s;
}

inline Error osError(std::string_view op, std::string_view path, int err) {
    return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

} // namespace tavro
