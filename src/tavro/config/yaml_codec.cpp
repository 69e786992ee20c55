#include "tavro/config/yaml_codec.h"

#include "lib/base/duration.h"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace tavro::yamlcodec {
namespace {

std::string_view kindName(const YAML::Node& n) {
    switch (n.Type()) {
    case YAML::NodeType::Sequence:
        return "a list";
    case YAML::NodeType::Map:
        return "a mapping";
    default:
        return "a value";
    }
}

Result<void> wrongKind(const YAML::Node& n, std::string_view key, std::string_view expected) {
    if (n.IsScalar())
        return fail(fmt::format("{}invalid value for '{}': {} expected, not \"{}\"", where(n), key, expected,
                                n.Scalar()));
    return fail(
        fmt::format("{}invalid value for '{}': {} expected, not {}", where(n), key, expected, kindName(n)));
}

bool quotedOrTagged(const YAML::Node& n) {
    return n.Tag() != "?";
}

bool isNullText(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Whether a plain scalar with this text would be read as something other
// than a text (null, boolean or number).
bool readsAsOtherType(const std::string& s) {
    if (isNullText(s)) return true;
    YAML::Node n(s);
    bool b;
    double d;
    return YAML::convert<bool>::decode(n, b) || YAML::convert<double>::decode(n, d);
}

// Control characters (a tab, a carriage return) only survive in a
// double-quoted text, as escapes: written plainly, a tab makes the file one
// the reader refuses and a carriage return reads back as a line break.
bool hasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace

std::string where(const YAML::Node& n) {
    YAML::Mark m = n.Mark();
    if (m.is_null()) return "";
    return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

Result<YAML::Node> parseDocument(std::string_view text) {
    try {
        return YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return fail(e.msg);
        return fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<void> decode(const YAML::Node& n, std::string_view key, std::string& out) {
    if (n.IsNull()) {
        out.clear();
        return {};
    }
    if (!n.IsScalar()) return wrongKind(n, key, "text");
    out = n.Scalar();
    return {};
}

Result<void> decode(const YAML::Node& n, std::string_view key, bool& out) {
    if (n.IsNull()) {
        out = false;
        return {};
    }
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, out)) return wrongKind(n, key, "true or false");
    return {};
}

Result<void> decode(const YAML::Node& n, std::string_view key, std::optional<bool>& out) {
    if (n.IsNull()) {
        out.reset();
        return {};
    }
    bool b = false;
    auto r = decode(n, key, b);
    if (!r) return r;
    out = b;
    return {};
}

Result<void> decode(const YAML::Node& n, std::string_view key, std::int64_t& out) {
    if (n.IsNull()) {
        out = 0;
        return {};
    }
    long long v = 0;
    if (!n.IsScalar() || !YAML::convert<long long>::decode(n, v)) return wrongKind(n, key, "an integer");
    out = v;
    return {};
}

Result<void> decode(const YAML::Node& n, std::string_view key, std::chrono::nanoseconds& out) {
    if (n.IsNull()) {
        out = {};
        return {};
    }
    if (!n.IsScalar()) return wrongKind(n, key, "a duration");
    // A plain integer counts nanoseconds; anything else is duration notation.
    long long v = 0;
    if (!quotedOrTagged(n) && YAML::convert<long long>::decode(n, v)) {
        out = std::chrono::nanoseconds(v);
        return {};
    }
    auto d = parseDuration(n.Scalar());
    if (!d) return fail(fmt::format("{}invalid value for '{}': {}", where(n), key, d.error().message()));
    out = *d;
    return {};
}

Result<void> decode(const YAML::Node& n, std::string_view key, std::vector<std::string>& out) {
    out.clear();
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return wrongKind(n, key, "a list");
    for (const auto& item : n) {
        std::string s;
        auto r = decode(item, key, s);
        if (!r) return r;
        out.push_back(std::move(s));
    }
    return {};
}

Result<void> decode(const YAML::Node& n, std::string_view key, std::map<std::string, YAML::Node>& out) {
    out.clear();
    if (n.IsNull()) return {};
    if (!n.IsMap()) return wrongKind(n, key, "a mapping");
    for (const auto& kv : n) {
        const YAML::Node name = kv.first, v = kv.second;
        if (!name.IsScalar()) return fail(where(name) + "invalid name in '" + std::string(key) + "'");
        if (!v.IsMap() && !v.IsNull()) {
            return fail(fmt::format("{}invalid value for '{}' entry '{}': a mapping expected", where(v), key,
                                    name.Scalar()));
        }
        // A deep copy: the record must not share nodes with the parsed document.
        out.erase(name.Scalar());
        out.emplace(name.Scalar(), YAML::Clone(v));
    }
    return {};
}

void emitText(YAML::Emitter& out, const std::string& s) {
    if (isNullText(s) || hasControl(s))
        out << YAML::DoubleQuoted << s;
    else
        out << s;
}

void emitNode(YAML::Emitter& out, const YAML::Node& n) {
    switch (n.Type()) {
    case YAML::NodeType::Scalar:
        if ((quotedOrTagged(n) && readsAsOtherType(n.Scalar())) || hasControl(n.Scalar()))
            out << YAML::DoubleQuoted << n.Scalar();
        else
            out << n.Scalar();
        break;
    case YAML::NodeType::Sequence:
        out << YAML::BeginSeq;
        for (const auto& item : n)
            emitNode(out, item);
        out << YAML::EndSeq;
        break;
    case YAML::NodeType::Map: {
        // Nodes are only ever copy-constructed here: assigning a yaml-cpp node
        // rewrites the node it aliases, so they are sorted through indices.
        std::vector<YAML::Node> keys, values;
        std::vector<std::pair<std::string, std::size_t>> order;
        for (const auto& kv : n) {
            keys.push_back(kv.first);
            values.push_back(kv.second);
            const YAML::Node& k = keys.back();
            order.emplace_back(k.IsScalar() ? k.Scalar() : YAML::Dump(k), order.size());
        }
        std::stable_sort(order.begin(), order.end());
        out << YAML::BeginMap;
        for (const auto& [sortKey, i] : order) {
            emitKey(out, [&](YAML::Emitter& e) { emitNode(e, keys[i]); });
            out << YAML::Value;
            emitNode(out, values[i]);
        }
        out << YAML::EndMap;
        break;
    }
    default:
        out << YAML::Null;
        break;
    }
}

} // namespace tavro::yamlcodec
