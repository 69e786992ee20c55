// Byte-level helpers of the serializers.
#pragma once

#include <string>
#include <string_view>

namespace tavro::serialize {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);
// canonicalHeaderKey(name), appended to out.
void appendCanonicalHeaderKey(std::string& out, std::string_view name);

} // namespace tavro::serialize
