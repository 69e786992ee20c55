/*
 * Turns a log record into text in one of three forms: a coloured line for terminals, a line of
 * key=value pairs, or a JSON object. Each form appends to the caller's string, keeps what is
 * already there and ends with a newline. The two line forms write their own head and then share
 * appendPairs for the context. The JSON form first collects all members, sorts them and drops
 * repeated keys, and only then writes. The functions at the end hand the forms out as Format
 * values.
 */
#include "log/format.h"

#include "lib/base/json_number.h"
#include "lib/base/json_string.h"
#include "log/text.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <span>

namespace tavro::log {

namespace {

// Message width, in bytes, up to which terminal lines are padded so that their pairs line up.
constexpr std::size_t termMsgJust = 40;

// Terminal escape codes for the text colour: magenta, red, yellow, green and cyan, from Crit down
// to Debug.
int colorOf(Lvl l) {
    switch (l) {
    case Lvl::Crit:
        return 35;
    case Lvl::Error:
        return 31;
    case Lvl::Warn:
        return 33;
    case Lvl::Info:
        return 32;
    case Lvl::Debug:
        return 36;
    }
    // Reached only by a value outside the enumeration; appendPairs takes 0 as no colour.
    return 0;
}

void appendLogfmtValue(const Value& v, std::string& out) {
    using K = Value::Kind;
    switch (v.kind()) {
    case K::Nil:
    case K::NilRef:
        out += "nil";
        break;
    case K::Time:
        text::appendLocalTime(v.integer(), out);
        break;
    case K::Bool:
        out += v.boolean() ? "true" : "false";
        break;
    case K::Float32:
        text::appendFixed3(v.float32(), out);
        break;
    case K::Float64:
        text::appendFixed3(v.float64(), out);
        break;
    case K::Int:
        text::appendInt(v.integer(), out);
        break;
    case K::Uint:
        text::appendUint(v.uinteger(), out);
        break;
    case K::String:
        text::appendEscaped(v.str(), out);
        break;
    case K::Duration:
        appendDurationText(v.integer(), out);
        break;
    case K::Error:
        text::appendEscaped(v.error().message(), out);
        break;
    case K::Custom: {
        // The custom text is written straight into out and only this tail is escaped afterwards,
        // which saves a temporary string. The position must be taken before the write.
        std::size_t from = out.size();
        v.appendCustomText(out);
        text::escapeTail(out, from);
        break;
    }
    }
}

// key=value pairs separated by spaces, then the newline. A colour other than
// zero wraps each key in that colour.
void appendPairs(const Context& ctx, int color, std::string& out, bool first = true) {
    ctx.forEachPair([&](const Value& k, const Value& v) {
        // first is false from the start when a pair already stands on the line, as in
        // logfmtFormat; terminalFormat has written its own space and passes true.
        if (!first) out += ' ';
        first = false;
        bool textKey = k.isString();
        std::string_view key = textKey ? k.str() : errorKey;
        if (color > 0) {
            out += "\x1b[";
            text::appendInt(color, out);
            out += 'm';
            out += key;
            // The colour is reset before the equals sign, so only the key is coloured.
            out += "\x1b[0m=";
        } else {
            out += key;
            out += '=';
        }
        // A key that is not a text loses its value.
        if (textKey) appendLogfmtValue(v, out);
    });
    out += '\n';
}

void terminalFormat(const Record& r, std::string& out) {
    int color = colorOf(r.lvl);
    out += "\x1b[";
    text::appendInt(color, out);
    out += 'm';
    out += LvlUpperName(r.lvl);
    out += "\x1b[0m[";
    text::appendTermTime(r.unixNanos(), out);
    out += "] ";
    out += r.msg;
    out += ' ';
    // A 10-byte message gets 30 more spaces after the one above. Without context there is nothing
    // to line up, so no padding is added.
    if (!r.ctx.empty() && r.msg.size() < termMsgJust) out.append(termMsgJust - r.msg.size(), ' ');
    appendPairs(r.ctx, color, out);
}

void logfmtFormat(const Record& r, std::string& out) {
    out += r.keyNames.Time;
    out += '=';
    text::appendLocalTime(r.unixNanos(), out);
    out += ' ';
    out += r.keyNames.Lvl;
    out += '=';
    text::appendEscaped(LvlName(r.lvl), out);
    out += ' ';
    out += r.keyNames.Msg;
    out += '=';
    text::appendEscaped(r.msg, out);
    appendPairs(r.ctx, 0, out, false);
}

// One member of the JSON object: either a context value or a text.
struct Member {
    // key and text are views, so the strings behind them must live until the object is written.
    std::string_view key;
    // Null means that the member's value is in text, or is the record's time.
    const Value* val = nullptr;
    std::string_view text;
    bool isTime = false; // the record's time, written when the member is
};

// Appends a JSON string of the text a value writes at the end of out, without
// a copy when the text needs no escapes.
template <class F> void appendJsonStringOf(std::string& out, F&& write) {
    out += '"';
    // Start of the raw text, one past the opening quote.
    std::size_t from = out.size();
    write(out);
    bool plain = true;
    for (std::size_t i = from; i < out.size(); i++) {
        auto c = static_cast<unsigned char>(out[i]);
        // Control characters, bytes outside ASCII and the characters JSON output escapes all lead
        // to the slow path.
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        return;
    }
    // The copy comes first because the text lies in out itself. Cutting at from - 1 also removes
    // the opening quote, since appendJsonString writes its own pair.
    std::string copy(out, from);
    out.resize(from - 1);
    appendJsonString(out, copy);
}

// Appends the JSON form of a context value; false for a float JSON cannot
// hold, with the encoder's error text in err.
bool appendJsonValue(const Value& v, std::string& out, std::string& err) {
    using K = Value::Kind;
    // Only numbers stay bare. Everything else becomes a JSON string, so true is written as "true"
    // in quotes and Nil as "<nil>".
    switch (v.kind()) {
    case K::Int:
        text::appendInt(v.integer(), out);
        break;
    case K::Uint:
        text::appendUint(v.uinteger(), out);
        break;
    case K::Float32:
    case K::Float64: {
        // Tells the encoder that d was widened from a float: 0.1f as a double is about
        // 0.10000000149, digits the float never had.
        bool is32 = v.kind() == K::Float32;
        double d = is32 ? v.float32() : v.float64();
        if (appendJsonFloat(d, is32, out)) break;
        err = "json: unsupported value: ";
        err += text::specialFloatName(d);
        return false;
    }
    case K::String:
        appendJsonString(out, v.str());
        break;
    case K::Nil:
        out += "\"<nil>\"";
        break;
    case K::NilRef:
        out += "\"nil\"";
        break;
    case K::Bool:
        out += v.boolean() ? "\"true\"" : "\"false\"";
        break;
    case K::Error:
        appendJsonString(out, v.error().message());
        break;
    case K::Time:
        appendJsonStringOf(out, [&](std::string& o) { text::appendLocalTime(v.integer(), o); });
        break;
    case K::Duration:
        appendJsonStringOf(out, [&](std::string& o) { appendDurationText(v.integer(), o); });
        break;
    case K::Custom:
        appendJsonStringOf(out, [&](std::string& o) { v.appendCustomText(o); });
        break;
    }
    return true;
}

// Orders members by key, keeping the order of equal keys. Records have few
// members, so an insertion sort beats an allocating stable sort.
void sortMembers(std::span<Member> m) {
    // The insertion sort's work grows with the square of the count, so long lists go to the
    // library sort.
    if (m.size() > 64) {
        std::stable_sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
        return;
    }
    for (std::size_t i = 1; i < m.size(); i++) {
        Member x = m[i];
        std::size_t j = i;
        // The strict comparison stops at an equal key, so equal keys keep their order, which
        // jsonFormat relies on.
        for (; j > 0 && x.key < m[j - 1].key; j--)
            m[j] = m[j - 1];
        m[j] = x;
    }
}

void jsonFormat(const Record& r, std::string& out) {
    boost::container::small_vector<Member, 24> members;
    std::list<std::string> keyErrors; // stable addresses for the texts
    // The record's own members go in first, so a context pair with the same key comes later and
    // replaces them.
    members.push_back({r.keyNames.Time, nullptr, {}, true});
    members.push_back({r.keyNames.Lvl, nullptr, LvlName(r.lvl)});
    members.push_back({r.keyNames.Msg, nullptr, r.msg});
    r.ctx.forEachPair([&](const Value& k, const Value& v) {
        if (k.isString()) {
            members.push_back({k.str(), &v, {}});
            return;
        }
        // A key that is not a text yields two members: the complaint under errorKey and the value
        // under an empty key. With several such keys, only the last of each is written.
        std::string& e = keyErrors.emplace_back();
        k.appendDetail(e);
        e += " is not a string key";
        members.push_back({errorKey, nullptr, e});
        members.push_back({"", &v, {}});
    });
    // Byte order of keys; among equal keys the last one set wins.
    sortMembers(members);

    // Where to cut back to if a value turns out to have no JSON form.
    std::size_t start = out.size();
    std::string err;
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); i++) {
        // Skips a member when the next has the same key: a=1, b=2, a=3 is sorted to a=1, a=3, b=2
        // and written as a:3, b:2.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        const Member& m = members[i];
        if (!first) out += ',';
        first = false;
        appendJsonString(out, m.key);
        out += ':';
        if (m.isTime) {
            out += '"';
            text::appendRfc3339Nano(r.unixNanos(), out);
            out += '"';
        } else if (m.val == nullptr) {
            appendJsonString(out, m.text);
        } else if (!appendJsonValue(*m.val, out, err)) {
            // One such value discards the whole object. What stood in out before this record
            // stays, and an object with just the error text takes its place.
            out.resize(start);
            out += "{\"";
            out += errorKey;
            out += "\":";
            appendJsonString(out, err);
            out += "}\n";
            return;
        }
    }
    out += "}\n";
}

} // namespace

// Every name has four letters, so levels take the same width, and LvlFromString accepts each of
// them. A value outside the enumeration ends the program.
std::string_view LvlName(Lvl l) {
    switch (l) {
    case Lvl::Crit:
        return "crit";
    case Lvl::Error:
        return "eror";
    case Lvl::Warn:
        return "warn";
    case Lvl::Info:
        return "info";
    case Lvl::Debug:
        return "dbug";
    }
    std::fputs("bad level\n", stderr);
    std::abort();
}

std::string_view LvlUpperName(Lvl l) {
    switch (l) {
    case Lvl::Crit:
        return "CRIT";
    case Lvl::Error:
        return "EROR";
    case Lvl::Warn:
        return "WARN";
    case Lvl::Info:
        return "INFO";
    case Lvl::Debug:
        return "DBUG";
    }
    std::fputs("bad level\n", stderr);
    std::abort();
}

// Takes the short names and the full spellings "error" and "debug". Case matters, so the names
// from LvlUpperName are refused.
Result<Lvl> LvlFromString(std::string_view s) {
    if (s == "crit") return Lvl::Crit;
    if (s == "eror" || s == "error") return Lvl::Error;
    if (s == "warn") return Lvl::Warn;
    if (s == "info") return Lvl::Info;
    if (s == "dbug" || s == "debug") return Lvl::Debug;
    return fail("Unknown level: " + std::string(s));
}

Format TerminalFormat() {
    return Format(&terminalFormat);
}
Format LogfmtFormat() {
    return Format(&logfmtFormat);
}
Format JsonFormat() {
    return Format(&jsonFormat);
}

} // namespace tavro::log
