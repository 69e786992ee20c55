// Reading the server name out of a TLS ClientHello without terminating TLS,
// so that TLS tunnels can be routed by name while the agent's side holds the
// keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::tavrod {

// Largest ClientHello accepted (post-quantum key shares make them a few KiB).
inline constexpr std::size_t maxClientHello = 64 * 1024;

struct HelloScan {
    enum class State { NeedMore, Done, Bad };
    State state = State::NeedMore;
    std::string serverName; // lower case; empty when the client sent none
};

// Looks at the bytes received so far (one or more handshake records).
HelloScan scanClientHello(std::string_view bytes);

// A fatal "unrecognized_name" alert, sent before closing a connection whose
// name is not served.
std::string_view unrecognizedNameAlert();

} // namespace tavro::tavrod
