// Which Host headers the local web server answers. The API can open tunnels to
// any local port and shows captured cookies and tokens, so a page on another
// site must not reach it through a name of its own that resolves to loopback
// (DNS rebinding): only this machine's own names for the server are taken.
#pragma once

#include <string_view>

namespace tavro::web {

// True for an absent Host, "localhost", a loopback IP, the host the server is
// bound to, and, when it is bound to every address, any IP literal. The port
// is not compared.
bool hostAllowed(std::string_view hostHeader, std::string_view boundHost);

} // namespace tavro::web
