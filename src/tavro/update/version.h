// Release versions: dot-separated numbers compared number by number, with an
// optional pre-release suffix ("2.3.0-beta.1") that sorts before the release.
#pragma once

#include "lib/base/error.h"

#include <string_view>

namespace tavro::update {

// <0, 0 or >0 as a is older than, the same as or newer than b. Missing
// trailing numbers count as 0 ("2.3" equals "2.3.0"); a leading "v" is
// allowed. Anything else is the error "invalid version %q".
Result<int> compareVersions(std::string_view a, std::string_view b);

} // namespace tavro::update
