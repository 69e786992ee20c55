// The local JSON API under "/api": tunnels (list, start, show, stop) and
// captured HTTP requests (list, show, replay, clear).
#pragma once

#include "api/router.h"
#include "tavro/web/deps.h"

namespace tavro::web {

void setupAPI(api::Router& router, const webDeps& deps);

} // namespace tavro::web
