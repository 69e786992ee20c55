// How the serializers write JSON, shared by the record writers and the writer
// that works straight from a stored entry, so that both give the same bytes.
#pragma once

#include "lib/base/json_string.h"
#include "tavro/serialize/serialize.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavro::serialize::detail {

// Builds one object member by member.
class obj {
public:
    explicit obj(std::string& out) : out_(out) { out_ += '{'; }
    ~obj() { out_ += '}'; }
    obj(const obj&) = delete;
    obj& operator=(const obj&) = delete;
    // Keys are our own short ASCII names: the separator, the quoted key and
    // the colon go out in one append (a round trip has about a hundred keys).
    std::string& key(std::string_view k) {
        char buf[64];
        if (k.size() > sizeof buf - 4) return longKey(k);
        std::size_t n = 0;
        if (!first_) buf[n++] = ',';
        first_ = false;
        buf[n++] = '"';
        std::memcpy(buf + n, k.data(), k.size());
        n += k.size();
        buf[n++] = '"';
        buf[n++] = ':';
        out_.append(buf, n);
        return out_;
    }
    void str(std::string_view k, std::string_view v) { appendJsonString(key(k), v); }
    // Base64 needs no escaping.
    void b64(std::string_view k, std::string_view v) {
        auto& o = key(k);
        o += '"';
        o += v;
        o += '"';
    }
    // bytes written as Base64 straight into the output.
    void rawAsB64(std::string_view k, std::string_view bytes);
    void num(std::string_view k, std::int64_t v);
    void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }

private:
    std::string& longKey(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += k;
        out_ += "\":";
        return out_;
    }

    std::string& out_;
    bool first_ = true;
};

void writeValues(std::string& out, const ValuesMap& m);
void writeValues(std::string& out, const std::optional<ValuesMap>& m);

// A body as examined, before it is written: what serializedBody holds, with
// texts that point into the headers and the bytes examined, and the bytes
// that Text carries still unencoded. Filled in place and not moved: shown
// may point into decoded.
struct bodyFacts {
    bool Binary = false;
    std::string_view RawContentType;
    std::string_view Encoding;
    std::string_view ContentType;
    std::string Error;
    std::int64_t ErrorOffset = 0;
    std::optional<ValuesMap> Form;
    std::int64_t Size = 0;
    std::int64_t CapturedSize = 0;
    std::int64_t DecodedSize = 0;
    std::int64_t DisplaySize = 0;

    std::string decoded;    // the bytes after decoding, when they were encoded
    std::string_view shown; // what Text carries, when hasText
    bool hasText = false;
};

void examineBody(bodyFacts& f, bodyHeaders headers, std::string_view bytes, std::int64_t size,
                 std::size_t limit);

// The one body writer. text is what Text holds: Base64 already (encoded) or
// the bytes to encode.
struct bodyText {
    std::string_view text;
    bool encoded;
};
template <class Body> void writeBody(std::string& out, const Body& b, bodyText t) {
    obj o(out);
    o.boolean("Binary", b.Binary);
    o.str("RawContentType", b.RawContentType);
    o.str("Encoding", b.Encoding);
    o.str("ContentType", b.ContentType);
    if (t.encoded)
        o.b64("Text", t.text);
    else
        o.rawAsB64("Text", t.text);
    o.str("Error", b.Error);
    o.num("ErrorOffset", b.ErrorOffset);
    writeValues(o.key("Form"), b.Form);
    o.num("Size", b.Size);
    o.num("CapturedSize", b.CapturedSize);
    o.num("DecodedSize", b.DecodedSize);
    o.num("DisplaySize", b.DisplaySize);
}

} // namespace tavro::serialize::detail
