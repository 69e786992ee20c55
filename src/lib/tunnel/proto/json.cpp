/*
 * Converts between bj::value, C++ members and text. The record templates pick these read, write
 * and writeTyped overloads member by member, and nested values recurse. Readers share one
 * DecodeState, which keeps the first mismatch while decoding goes on; writers only append to the
 * caller's string, so their pieces compose. Parsing lets invalid UTF-8 through, and coerceUtf8
 * repairs it when a string member is filled.
 */
#include "lib/tunnel/proto/json.h"

#include "lib/base/conn.h"
#include "lib/base/json_number.h"
#include "lib/base/json_string.h"
#include "lib/base/strings.h"

#include <cstdio>

namespace tavro::proto::json {

// Recurses once per nesting level, so stack use grows with the depth of the value.
void writeValue(std::string& out, const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        out += "null";
        break;
    case bj::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        break;
    case bj::kind::int64:
        out += std::to_string(v.get_int64());
        break;
    case bj::kind::uint64:
        out += std::to_string(v.get_uint64());
        break;
    case bj::kind::double_:
        // A double that appendJsonFloat turns down is written as null, which keeps the document
        // valid JSON.
        if (!appendJsonFloat(v.get_double(), false, out)) out += "null";
        break;
    case bj::kind::string:
        appendJsonString(out, v.get_string());
        break;
    case bj::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += ',';
            first = false;
            writeValue(out, e);
        }
        out += ']';
        break;
    }
    case bj::kind::object: {
        out += '{';
        bool first = true;
        for (const auto& kv : v.get_object()) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, kv.key());
            out += ':';
            writeValue(out, kv.value());
        }
        out += '}';
        break;
    }
    }
}

void write(std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, v[i]);
    }
    out += ']';
}

// After a bad byte the scan moves on by one byte only, so a valid sequence right behind it
// survives. The bytes 61 ff fe 62 become "a", two replacement characters and "b", 8 bytes in all;
// the reserved size is just a starting point.
std::string coerceUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = utf8Rune(s, i, cp);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view kindName(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        return "null";
    case bj::kind::bool_:
        return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
        return "number";
    case bj::kind::string:
        return "string";
    case bj::kind::array:
        return "array";
    case bj::kind::object:
        return "object";
    }
    return "value";
}

// Folds ASCII letters only, independent of locale: "url" matches "URL", while bytes outside A-Z
// and a-z must be identical.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// Null and a mismatch both leave dst as it was, but only the mismatch is recorded in st.
void read(const bj::value& v, std::string& dst, DecodeState& st, std::string_view where) {
    if (v.is_null()) return;
    if (!v.is_string()) return st.mismatch(v, where, "string");
    dst = coerceUtf8(v.get_string());
}

void read(const bj::value& v, bool& dst, DecodeState& st, std::string_view where) {
    if (v.is_null()) return;
    if (!v.is_bool()) return st.mismatch(v, where, "bool");
    dst = v.get_bool();
}

// Builds a fresh list and replaces dst as a whole, so old entries never mix with new ones. An
// element that is null or of the wrong type keeps its place as an empty string: ["a", 1, null]
// gives "a", "", "" and one recorded mismatch, for the number.
void read(const bj::value& v, std::vector<std::string>& dst, DecodeState& st, std::string_view where) {
    if (v.is_null()) return;
    if (!v.is_array()) return st.mismatch(v, where, "[]string");
    std::vector<std::string> out(v.get_array().size());
    for (std::size_t i = 0; i < out.size(); ++i)
        read(v.get_array()[i], out[i], st, where);
    dst = std::move(out);
}

void read(const bj::value& v, bj::value& dst, DecodeState& st, std::string_view where) {
    if (v.is_null()) return;
    dst = v;
}

namespace {

bj::parse_options parseOptions() {
    bj::parse_options o;
    o.allow_invalid_utf8 = true; // strings are made valid when they are read into members
    return o;
}

bool onlySpace(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

Result<bj::value> parseFirst(std::string_view s) {
    // Checked first because the parser would report blank input as incomplete, the same as a
    // cut-off value.
    if (onlySpace(s)) return fail(ErrEOF);
    bj::stream_parser p({}, parseOptions());
    bj::error_code ec;
    p.write_some(s.data(), s.size(), ec);
    // A bare number such as 12 could still gain digits, so the parser is not done until finish
    // says that no more input comes. For a cut-off value like {"a": the same call yields
    // incomplete.
    if (!ec && !p.done()) p.finish(ec);
    if (ec == bj::error::incomplete) return fail(ErrUnexpectedEOF);
    if (ec) return fail("json: " + ec.message());
    return p.release();
}

void writeTyped(std::string& out, const std::vector<std::string>& v) {
    out += "[]string{";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        appendQuotedText(out, v[i]);
    }
    out += '}';
}

// Each container carries its type and separates with a comma and a space, unlike writeValue:
// {"a":[1,null]} becomes map[string]interface {}{"a":[]interface {}{1, interface {}(nil)}}.
void writeTyped(std::string& out, const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        out += "interface {}(nil)";
        break;
    case bj::kind::string:
        appendQuotedText(out, v.get_string());
        break;
    case bj::kind::array: {
        out += "[]interface {}{";
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += ", ";
            first = false;
            writeTyped(out, e);
        }
        out += '}';
        break;
    }
    case bj::kind::object: {
        out += "map[string]interface {}{";
        bool first = true;
        for (const auto& kv : v.get_object()) {
            if (!first) out += ", ";
            first = false;
            appendQuotedText(out, kv.key());
            out += ':';
            writeTyped(out, kv.value());
        }
        out += '}';
        break;
    }
    // Booleans and numbers read the same in both forms, so the JSON writer serves for them.
    default:
        writeValue(out, v);
    }
}

} // namespace tavro::proto::json

namespace tavro::proto {

// Unlike parseFirst, bj::parse demands that the value be the whole text: anything but whitespace
// after it is an error.
Result<bj::value> parseDocument(std::string_view s) {
    bj::error_code ec;
    bj::value v = bj::parse(s, ec, {}, json::parseOptions());
    // Incomplete covers both blank and cut-off text; looking for a byte other than whitespace
    // tells them apart.
    if (ec == bj::error::incomplete)
        return fail(s.find_first_not_of(" \t\r\n") == s.npos ? Error(ErrEOF) : Error(ErrUnexpectedEOF));
    if (ec) return fail("json: " + ec.message());
    return v;
}

} // namespace tavro::proto
