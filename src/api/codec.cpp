/*
 * Picks a response encoder from an Accept header and turns values into JSON or XML and request
 * text back into values. On the way out, negotiate scores the encoders and the chosen one writes a
 * Body. On the way in, a decoder yields a loose JSON value, which bindFields then narrows to the
 * fields of a record. XML is written by two functions that call each other, and read through expat
 * callbacks that share one XMLBuild. No state is kept between calls, and bad input comes back as a
 * failed Result.
 */
#include "api/codec.h"

#include "lib/tunnel/proto/json.h"

#include <boost/json/parse.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <expat.h>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace tavro::api {

namespace json = boost::json;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Keeps empty pieces and returns at least one, so "" gives one empty piece and callers may read
// element 0 unchecked. The pieces are views into s and live no longer than its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

// Splits at the first separator, so "a=b=c" gives "a" and "b=c". Without a separator the second
// part is empty, which callers cannot tell from "a=".
std::pair<std::string_view, std::string_view> cut(std::string_view s, char sep) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) return {s, {}};
    return {s.substr(0, i), s.substr(i + 1)};
}

// The whole text must be a number: "0.5x" and surrounding blanks are refused, so callers trim
// first.
std::optional<double> parseNumber(std::string_view s) {
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return d;
}

} // namespace

double acceptScore(std::string_view accept, std::string_view mediaType) {
    if (accept == mediaType || accept == "*/*" || accept.empty()) return 1;
    auto [ttype, tsub] = cut(mediaType, '/');
    double best = 0;
    for (auto entry : split(accept, ',')) {
        auto parts = split(entry, ';');
        auto range = trim(parts[0]);
        auto [rtype, rsub] = cut(range, '/');
        if (!(rsub == tsub || rsub == "*")) continue;
        if (!(rtype == ttype || range == "*/*")) continue;
        std::optional<double> q;
        // Part 0 is the range itself, so parameters start at 1. The first q decides and later ones
        // are not read.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            auto [name, value] = cut(trim(parts[i]), '=');
            if (trim(name) != "q") continue;
            q = parseNumber(trim(value));
            // An unreadable q counts as full acceptance and ends the search, whatever the
            // remaining ranges say.
            if (!q) return 1;
            break;
        }
        if (!q) return 1;
        best = std::max(best, *q);
    }
    return best;
}

int negotiate(std::string_view accept, const std::vector<Encoder>& encoders) {
    int best = -1;
    double bestScore = 0;
    for (std::size_t i = 0; i < encoders.size(); ++i) {
        double s = acceptScore(accept, encoders[i].mediaType);
        // The strict comparison does two jobs: a tie keeps the earlier encoder, and a score of 0
        // cannot be chosen because bestScore starts there.
        if (s > bestScore) {
            bestScore = s;
            best = static_cast<int>(i);
        }
    }
    return best;
}

namespace {

// Decides whether a key can serve as a tag. Digits, hyphens and dots are refused in first place, a
// colon is refused everywhere because it would mark a namespace prefix, and names starting with
// xml in either case are reserved by the XML standard. Bytes from 0x80 up pass without being
// decoded.
bool validXMLName(std::string_view n) {
    if (n.empty()) return false;
    auto ok = [](unsigned char c, bool first) {
        if (c >= 0x80 || std::isalpha(c) || c == '_') return true;
        return !first && (std::isdigit(c) || c == '-' || c == '.');
    };
    for (std::size_t i = 0; i < n.size(); ++i)
        if (!ok(static_cast<unsigned char>(n[i]), i == 0)) return false;
    return !(n.size() >= 3 && (n[0] == 'x' || n[0] == 'X') && (n[1] == 'm' || n[1] == 'M') &&
             (n[2] == 'l' || n[2] == 'L'));
}

// Serves both element text and the quoted key attribute, which is why quotes are escaped as well.
void appendXMLText(std::string_view text, std::string& out) {
    // Invalid UTF-8 becomes U+FFFD first; only ASCII needs escaping then.
    const std::string valid = proto::json::coerceUtf8(text);
    std::string_view s = valid;
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s[0]);
        // Bytes of a multi-byte character can be copied one at a time, since the text is valid
        // UTF-8 by now.
        if (c >= 0x80) {
            out.push_back(static_cast<char>(c));
            s.remove_prefix(1);
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        // Written raw, a tab or line break in an attribute would be read back as a space, and a
        // carriage return as a line feed; references keep them.
        case '\t':
            out += "&#x9;";
            break;
        case '\n':
            out += "&#xA;";
            break;
        case '\r':
            out += "&#xD;";
            break;
        default:
            // XML 1.0 does not allow the other control characters, not even as references, so they
            // are replaced.
            if (c < 0x20)
                out += "\uFFFD";
            else
                out.push_back(static_cast<char>(c));
        }
        s.remove_prefix(1);
    }
}

// Declared ahead because the two functions call each other: one wraps a value in its tags, the
// other writes what stands between them.
void appendXMLElement(std::string_view name, const json::value& v, std::string& out);

void appendXMLContent(const json::value& v, std::string& out) {
    switch (v.kind()) {
    case json::kind::null:
        break;
    case json::kind::string:
        appendXMLText(v.get_string(), out);
        break;
    case json::kind::object:
        for (const auto& kv : v.get_object())
            appendXMLElement(kv.key(), kv.value(), out);
        break;
    case json::kind::array:
        for (const auto& e : v.get_array())
            appendXMLElement("item", e, out);
        break;
    // Numbers and booleans look the same in JSON and contain nothing that needs escaping.
    default:
        proto::json::writeValue(out, v);
    }
}

void appendXMLElement(std::string_view name, const json::value& v, std::string& out) {
    if (v.is_null()) return;
    // The array has no element of its own: {"list":["x","y"]} gives two list elements and an empty
    // array gives none. Nested arrays flatten into the same name.
    if (v.is_array()) {
        for (const auto& e : v.get_array())
            appendXMLElement(name, e, out);
        return;
    }
    // Keys that are not XML names (header names may be anything) keep their
    // text in an attribute.
    std::string open, close;
    if (validXMLName(name)) {
        open = fmt::format("<{}>", name);
        close = fmt::format("</{}>", name);
    } else {
        open = "<entry key=\"";
        // The key may hold quotes or angle brackets, so it goes through the same escaping as text.
        appendXMLText(name, open);
        open += "\">";
        close = "</entry>";
    }
    out += open;
    appendXMLContent(v, out);
    out += close;
}

} // namespace

std::string encodeJSON(const json::value& v) {
    std::string out;
    proto::json::writeValue(out, v);
    out.push_back('\n');
    return out;
}

// A null value gives an empty text, and an array gives one element per non-null member rather than
// a single root.
std::string encodeXML(const Body& b) {
    std::string out;
    appendXMLElement(b.xmlName, b.value, out);
    return out;
}

std::vector<Encoder> defaultEncoders() {
    auto js = [](const Body& b) -> Result<std::string> { return encodeJSON(b.value); };
    auto xml = [](const Body& b) -> Result<std::string> { return encodeXML(b); };
    return {{"application/json", js}, {"text/xml", xml}, {"application/xml", xml}};
}

std::map<std::string, Decoder> defaultDecoders() {
    return {{"application/json", decodeJSON},
            {"text/xml", decodeXML},
            {"application/xml", decodeXML},
            {std::string(formMediaType), decodeForm}};
}

// The parser's own message becomes the error text, and the API tests expect it in the answer to
// the client.
Result<json::value> decodeJSON(std::string_view body) {
    boost::system::error_code ec;
    auto v = json::parse(body, ec);
    if (ec) return fail(ec.message());
    return v;
}

namespace {

// State shared by the expat callbacks. stack holds the open elements from the root inwards, with
// the members gathered so far, and texts holds their character data. Both grow and shrink
// together, so their last entries belong to the same element. root is set when the outermost
// element closes.
struct XMLBuild {
    std::vector<std::pair<std::string, json::object>> stack;
    std::vector<std::string> texts;
    std::optional<json::object> root;
    bool sawChild = false;
};

// The first value is stored as it is, the second turns it into an array of two, and further ones
// are appended. Decoded elements are texts or objects, so an array found here stands for a
// repeated name.
void addMember(json::object& o, const std::string& name, json::value v) {
    auto it = o.find(name);
    if (it == o.end()) {
        o[name] = std::move(v);
    } else if (it->value().is_array()) {
        it->value().get_array().push_back(std::move(v));
    } else {
        json::array a{it->value(), std::move(v)};
        it->value() = std::move(a);
    }
}

// The unnamed last parameter holds the attributes, which are not taken over.
void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<XMLBuild*>(ud);
    b->stack.emplace_back(name, json::object{});
    b->texts.emplace_back();
}

// Closes the innermost element and hands its value to the parent, so values are built from the
// leaves up.
void XMLCALL onEnd(void* ud, const XML_Char*) {
    auto* b = static_cast<XMLBuild*>(ud);
    auto [name, obj] = std::move(b->stack.back());
    std::string text = std::move(b->texts.back());
    b->stack.pop_back();
    b->texts.pop_back();
    // The outermost element gives its members as the result; its name and its own text are
    // dropped.
    if (b->stack.empty()) {
        b->root = std::move(obj);
        return;
    }
    // An element with children loses its own text, which also discards the whitespace between
    // them. Without children the text stands as it is, so <a/> becomes an empty string.
    json::value v = obj.empty() ? json::value(text) : json::value(std::move(obj));
    addMember(b->stack.back().second, name, std::move(v));
}

// Expat may deliver one run of text in several calls, so pieces are appended. s has no terminator,
// which makes len necessary.
void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<XMLBuild*>(ud);
    if (!b->texts.empty()) b->texts.back().append(s, static_cast<std::size_t>(len));
}

} // namespace

Result<json::value> decodeXML(std::string_view body) {
    // Naming the encoding here overrides what the document declares.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) return fail("xml: out of memory");
    XMLBuild b;
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    // Bodies are small and never carry a document type: refuse entity
    // definitions rather than expand them.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    // The final 1 marks this as the whole document, so elements left open are an error rather than
    // a wait for more input.
    auto st = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1);
    std::optional<Error> err;
    if (st != XML_STATUS_OK) {
        // Line and message are read from the parser, so this must happen before it is freed.
        err = Error(fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p),
                                XML_ErrorString(XML_GetErrorCode(p))));
    }
    XML_ParserFree(p);
    if (err) return fail(*err);
    if (!b.root) return fail("EOF");
    return json::value(std::move(*b.root));
}

// Splitting comes before unescaping, so an escaped & or = stays part of its value: a=x%26y gives
// "x&y". A key without = gets an empty text.
Result<json::value> decodeForm(std::string_view body) {
    json::object o;
    if (body.empty()) return json::value(std::move(o));
    for (auto pair : split(body, '&')) {
        if (pair.empty()) continue;
        auto [k, v] = cut(pair, '=');
        auto key = queryUnescape(k);
        if (!key) return fail(key.error());
        auto val = queryUnescape(v);
        if (!val) return fail(val.error());
        // The value has been unescaped by now, so a broken escape fails the form even under a key
        // that is ignored as a repeat.
        if (!o.contains(*key)) o[*key] = *val;
    }
    return json::value(std::move(o));
}

namespace {

// from_chars accepts a minus but no plus, so a leading plus is removed first. Trailing characters
// and values outside 64 bits give nullopt.
std::optional<std::int64_t> parseInt(std::string_view s) {
    std::int64_t n = 0;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return n;
}

std::optional<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
}

std::string_view kindName(FieldKind k) {
    switch (k) {
    case FieldKind::Text:
        return "a string";
    case FieldKind::Integer:
        return "an integer";
    case FieldKind::Boolean:
        return "a boolean";
    }
    return "";
}

// Returns the value in the wanted kind or fails. The empty message is enough, because bindFields
// writes its own with the field's name.
Result<json::value> bindOne(const json::value& v, FieldKind kind, bool lenient) {
    switch (kind) {
    case FieldKind::Text:
        if (v.is_string()) return v;
        break;
    case FieldKind::Integer:
        if (v.is_int64()) return v;
        // An unsigned value is accepted while it fits a signed one, so integers leave here in one
        // representation. Doubles are refused, even 3.0.
        if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return json::value(static_cast<std::int64_t>(v.get_uint64()));
        if (lenient && v.is_string()) {
            if (auto n = parseInt(v.get_string())) return json::value(*n);
        }
        break;
    case FieldKind::Boolean:
        if (v.is_bool()) return v;
        if (lenient && v.is_string()) {
            if (auto b = parseBool(v.get_string())) return json::value(*b);
        }
        break;
    }
    return fail("");
}

} // namespace

Result<json::value> bindFields(const json::value& v, const std::vector<Field>& fields, bool lenient) {
    if (!v.is_object()) return fail("expected an object");
    json::object out;
    const auto& in = v.get_object();
    // Looping over the fields rather than the input drops unknown members and puts the result in
    // field order.
    for (const auto& f : fields) {
        auto it = in.find(f.name);
        // An explicit null is treated like a missing member: the field is left out and no error is
        // raised.
        if (it == in.end() || it->value().is_null()) continue;
        auto bound = bindOne(it->value(), f.kind, lenient);
        if (!bound) {
            std::string shown;
            // The value is shown as JSON, so a text keeps its quotes: field "limit": "x" is not an
            // integer.
            proto::json::writeValue(shown, it->value());
            return fail(fmt::format("field \"{}\": {} is not {}", f.name, shown, kindName(f.kind)));
        }
        out[f.name] = std::move(*bound);
    }
    return json::value(std::move(out));
}

} // namespace tavro::api
