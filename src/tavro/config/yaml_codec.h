// Reading and writing our records as YAML: typed decoding of the keys a record
// knows (others are ignored, a value of the wrong kind is an error naming the
// key and its position), and writing values back with mapping keys in name
// order. Internal to the configuration library.
#pragma once

#include "lib/base/error.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <yaml-cpp/yaml.h>

namespace tavro::yamlcodec {

// "line L, column C: " when the node knows where it came from, else "".
std::string where(const YAML::Node& n);

// Parses one YAML document. Errors carry the position of the fault.
Result<YAML::Node> parseDocument(std::string_view text);

// A null value decodes as the zero value (and leaves an optional absent).
Result<void> decode(const YAML::Node& n, std::string_view key, std::string& out);
Result<void> decode(const YAML::Node& n, std::string_view key, bool& out);
Result<void> decode(const YAML::Node& n, std::string_view key, std::optional<bool>& out);
Result<void> decode(const YAML::Node& n, std::string_view key, std::int64_t& out);
Result<void> decode(const YAML::Node& n, std::string_view key, std::chrono::nanoseconds& out);
Result<void> decode(const YAML::Node& n, std::string_view key, std::vector<std::string>& out);
// A mapping of names to mappings (or nulls), kept uninterpreted.
Result<void> decode(const YAML::Node& n, std::string_view key, std::map<std::string, YAML::Node>& out);

// One YAML key of a record and the member it fills.
template <class Rec, class T> struct Key {
    std::string_view name;
    T Rec::*member;
};

// Decodes the keys listed in `keys` from the mapping `map` (null: nothing)
// into rec; `what` names the record in the error for a non-mapping.
template <class Rec, class... Ks>
Result<void> decodeKeys(const YAML::Node& map, Rec& rec, const std::tuple<Ks...>& keys,
                        std::string_view what) {
    if (map.IsNull()) return {};
    if (!map.IsMap()) return fail(where(map) + std::string(what) + " must be a mapping");
    // yaml-cpp iterators hand out pairs by value: copy, never keep references.
    for (const auto& kv : map) {
        const YAML::Node key = kv.first, value = kv.second;
        if (!key.IsScalar()) continue;
        const std::string name = key.Scalar();
        Result<void> r;
        std::apply(
            [&](const auto&... k) {
                ((r && k.name == name ? (r = decode(value, k.name, rec.*(k.member)), 0) : 0), ...);
            },
            keys);
        if (!r) return r;
    }
    return {};
}

// Writes any node; mappings with their keys in name order at every level,
// quoted texts kept quoted where they would otherwise read as another type.
void emitNode(YAML::Emitter& out, const YAML::Node& n);
// Writes a text so that it reads back as the same text.
void emitText(YAML::Emitter& out, const std::string& s);
// Writes the key of a mapping entry with emit(out): a long one in the
// explicit "? " form, as YAML limits an implicit key to 1024 characters (its
// escapes included).
template <class Emit> void emitKey(YAML::Emitter& out, Emit emit) {
    YAML::Emitter alone;
    emit(alone);
    if (alone.size() > 1000) out << YAML::LongKey;
    out << YAML::Key;
    emit(out);
}

} // namespace tavro::yamlcodec
