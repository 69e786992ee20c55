// The JSON form of the tunnel protocol's records. Records are described with
// Boost.Describe; writing emits their members in declaration order and escapes
// like the peer's standard encoder (HTML-safe: "<", ">", "&" as \u003c etc.);
// reading matches keys to members without regard to case, ignores unknown keys
// and leaves a member unchanged when its value is null.
#pragma once

#include "lib/base/error.h"
#include "lib/base/json_string.h"
#include "lib/base/strings.h"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavro::proto {

namespace bj = boost::json;

// Declares a record: its members (in wire order) for the codec and its name
// for error texts and TypedText.
#define TAVRO_PROTO_RECORD(T, ...)                                                                           \
    BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                                              \
    inline constexpr std::string_view recordName(const T*) {                                                 \
        return #T;                                                                                           \
    }

// Records whose member ClientId travels under the key "Id"; their member Id,
// if any, stays local and is never sent or read.
template <class T> inline constexpr bool clientIdAsId = false;

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

namespace json {

// Appends an open-ended value, its texts escaped by appendJsonString; members
// in their order.
void writeValue(std::string& out, const bj::value& v);
// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string coerceUtf8(std::string_view s);
// "string", "number", "bool", "array", "object" or "null".
std::string_view kindName(const bj::value& v);
bool equalFold(std::string_view a, std::string_view b);
// Text of the first value of s (leading whitespace skipped, the rest
// ignored). Nothing but whitespace is ErrEOF, a cut-off value "unexpected EOF".
Result<bj::value> parseFirst(std::string_view s);

// Collects the first type mismatch; decoding goes on with the other members.
struct DecodeState {
    std::optional<Error> err;
    void mismatch(const bj::value& v, std::string_view where, std::string_view type) {
        if (err) return;
        err = Error("json: cannot unmarshal " + std::string(kindName(v)) + " into " + std::string(where) +
                    " of type " + std::string(type));
    }
};

template <class T> constexpr std::string_view wireKey(std::string_view member) {
    if constexpr (clientIdAsId<T>) {
        if (member == "Id") return {};
        if (member == "ClientId") return "Id";
    }
    return member;
}

// Encoding. All overloads are declared before any is defined so that records
// nested in records find them.
inline void write(std::string& out, const std::string& s) {
    appendJsonString(out, s);
}
inline void write(std::string& out, bool b) {
    out += b ? "true" : "false";
}
inline void write(std::string& out, const bj::value& v) {
    writeValue(out, v);
}
void write(std::string& out, const std::vector<std::string>& v);
template <Record T> void write(std::string& out, const T& rec);
template <class... A> void write(std::string& out, const std::variant<A...>& v);

template <Record T> void write(std::string& out, const T& rec) {
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        constexpr std::string_view key = wireKey<T>(d.name);
        if (key.empty()) return;
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        write(out, rec.*d.pointer);
    });
    out += '}';
}

template <class... A> void write(std::string& out, const std::variant<A...>& v) {
    std::visit([&](const auto& x) { write(out, x); }, v);
}

// Decoding. `where` names the member for error texts ("BindResp.URL").
void read(const bj::value& v, std::string& dst, DecodeState& st, std::string_view where);
void read(const bj::value& v, bool& dst, DecodeState& st, std::string_view where);
void read(const bj::value& v, std::vector<std::string>& dst, DecodeState& st, std::string_view where);
void read(const bj::value& v, bj::value& dst, DecodeState& st, std::string_view where);
template <Record T> void read(const bj::value& v, T& dst, DecodeState& st, std::string_view where);
// An open-ended member that may hold a typed record: reading stores the value
// as it came (untyped); typing it is the caller's business.
template <class... A>
void read(const bj::value& v, std::variant<bj::value, A...>& dst, DecodeState& st, std::string_view where);

template <Record T> void read(const bj::value& v, T& dst, DecodeState& st, std::string_view where) {
    if (v.is_null()) return;
    const std::string_view name = recordName(static_cast<const T*>(nullptr));
    if (!v.is_object()) {
        std::string want = "proto.";
        want += name;
        st.mismatch(v, where, want);
        return;
    }
    for (const auto& kv : v.get_object()) {
        std::string_view k = kv.key();
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
            [&](auto d) {
                constexpr std::string_view key = wireKey<T>(d.name);
                if (key.empty() || !equalFold(key, k)) return;
                std::string field = std::string(name) + "." + d.name;
                read(kv.value(), dst.*d.pointer, st, field);
            });
    }
}

template <class... A>
void read(const bj::value& v, std::variant<bj::value, A...>& dst, DecodeState& st, std::string_view where) {
    if (v.is_null()) return;
    dst = v;
}

// The "%#v" text of records and their members: type, member names, values.
inline void writeTyped(std::string& out, const std::string& s) {
    appendQuotedText(out, s);
}
inline void writeTyped(std::string& out, bool b) {
    out += b ? "true" : "false";
}
void writeTyped(std::string& out, const std::vector<std::string>& v);
void writeTyped(std::string& out, const bj::value& v);
template <Record T> void writeTyped(std::string& out, const T& rec);
template <class... A> void writeTyped(std::string& out, const std::variant<A...>& v);

template <Record T> void writeTyped(std::string& out, const T& rec) {
    out += "proto.";
    out += recordName(static_cast<const T*>(nullptr));
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        if (!first) out += ", ";
        first = false;
        out += d.name;
        out += ':';
        writeTyped(out, rec.*d.pointer);
    });
    out += '}';
}

template <class... A> void writeTyped(std::string& out, const std::variant<A...>& v) {
    std::visit([&](const auto& x) { writeTyped(out, x); }, v);
}

} // namespace json

// The JSON document of a record or value (no trailing newline).
template <class T> std::string Encode(const T& v) {
    std::string out;
    json::write(out, v);
    return out;
}

// Decodes a parsed document into dst; the first type mismatch is the error,
// the other members are still filled.
template <class T> Result<void> FromJSON(const bj::value& v, T& dst) {
    json::DecodeState st;
    json::read(v, dst, st, "value");
    if (st.err) return fail(*st.err);
    return {};
}

// Decodes the JSON text s, which must hold exactly one document.
Result<bj::value> parseDocument(std::string_view s);
template <class T> Result<void> Decode(std::string_view s, T& dst) {
    auto v = parseDocument(s);
    if (!v) return fail(v.error());
    return FromJSON(*v, dst);
}

// "%#v" of a record: its type and members, strings quoted.
template <class T> std::string TypedText(const T& v) {
    std::string out;
    json::writeTyped(out, v);
    return out;
}

} // namespace tavro::proto
