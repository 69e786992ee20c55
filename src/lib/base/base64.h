// Standard base64 (with padding) for the texts that carry it on the wire:
// proxy and basic-auth credentials, release signatures.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

std::string encodeBase64(std::string_view bytes);

// The bytes of s, or nothing when s is empty, longer than maxText, not a
// multiple of four long or not base64.
std::optional<std::string> decodeBase64(std::string_view s, std::size_t maxText);

} // namespace tavro
