// Standard base64 with padding, for every text that carries bytes: the
// inspector's records and feed, proxy and basic-auth credentials, WebSocket
// keys, release signatures.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

std::string encodeBase64(std::string_view bytes);
void appendBase64(std::string& out, std::string_view bytes);

// The bytes of s, or nothing when s is empty, longer than maxText, not a
// multiple of four long or not base64.
std::optional<std::string> decodeBase64(std::string_view s, std::size_t maxText);

} // namespace tavro
