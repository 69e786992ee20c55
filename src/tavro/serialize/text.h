// Byte-level helpers of the serializers.
#pragma once

#include <string>
#include <string_view>

namespace tavro::serialize {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);
// Standard Base64 with padding.
std::string base64(std::string_view bytes);
void appendBase64(std::string& out, std::string_view bytes);
// canonicalHeaderKey(name), appended to out.
void appendCanonicalHeaderKey(std::string& out, std::string_view name);

} // namespace tavro::serialize
