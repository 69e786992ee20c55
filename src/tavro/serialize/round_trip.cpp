// Captured round trips in the form the inspector reads.
#include "tavro/serialize/emit.h"
#include "tavro/serialize/serialize.h"
#include "tavro/serialize/text.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <vector>

namespace tavro::serialize {

namespace {

// Names that differ only in case share one key: x-a: 1 followed by X-A: 2 gives "X-A" with the
// values 1 and 2, in that order. writeHeader has to produce the same grouping.
template <class Head> ValuesMap headerMap(const Head& head) {
    ValuesMap m;
    for (auto f : head)
        m[canonicalHeaderKey(f.name_string())].emplace_back(f.value());
    return m;
}

// The views point into head, which must outlive them. A field that is not there gives an empty
// view.
template <class Head> bodyHeaders headersOf(const Head& head) {
    return {head[boost::beast::http::field::content_encoding], head[boost::beast::http::field::content_type]};
}

// The decoded path and the raw query of a request target.
void splitTarget(std::string_view target, std::string& path, std::string_view& query) {
    // For /a%20b?x=1#f the path is "/a b" and the query "x=1", still encoded because parseQuery
    // does the decoding. The query is a view into target, while the path is a copy.
    auto q = target.find('?');
    query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    auto u = boost::urls::parse_uri_reference(target);
    // A target that does not parse as a URI still gets a path: its text up to the "?", left
    // undecoded.
    path = u ? std::string(u->path()) : std::string(target.substr(0, q));
}

std::int64_t unixSeconds(inspect::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The JSON of headerMap(head) without building it: the fields grouped by
// canonical name in byte-wise order, each name's values in wire order.
template <class Head> void writeHeader(std::string& out, const Head& head) {
    struct field {
        // An offset and a length, not a view, because names may move in memory while later fields
        // are appended to it.
        std::uint32_t off, len; // the canonical name in names
        std::string_view value;
    };
    // Scratch kept between calls: writing a head allocates nothing once warm.
    thread_local std::string names;
    thread_local std::vector<field> fields;
    // The scratch still holds the fields of the last head written on this thread, so both must be
    // emptied before use.
    names.clear();
    fields.clear();
    for (auto f : head) {
        auto off = static_cast<std::uint32_t>(names.size());
        appendCanonicalHeaderKey(names, f.name_string());
        fields.push_back({off, static_cast<std::uint32_t>(names.size()) - off, f.value()});
    }
    // Views are fine from here on, since names no longer grows.
    auto name = [](const field& f) { return std::string_view(names).substr(f.off, f.len); };
    // The sort must be stable, or the values of a repeated header could lose their wire order.
    std::stable_sort(fields.begin(), fields.end(),
                     [&](const field& a, const field& b) { return name(a) < name(b); });
    out += '{';
    for (std::size_t i = 0; i < fields.size(); i++) {
        // A new name closes the list before it and opens its own. The sorted fields A: 1, A: 2, B:
        // 3 become {"A":["1","2"],"B":["3"]}.
        if (i == 0 || name(fields[i]) != name(fields[i - 1])) {
            if (i) out += "],";
            appendJsonString(out, name(fields[i]));
            out += ":[";
        } else {
            out += ',';
        }
        appendJsonString(out, fields[i].value);
    }
    // The loop closes a list only when another name follows, so the last one is closed here. A
    // head without fields had none open and gives {}.
    if (!fields.empty()) out += ']';
    out += '}';
}

template <class Head>
void writeBodyOf(std::string& out, const Head& head, std::string_view captured, std::int64_t size) {
    detail::bodyFacts f;
    // The same limit that serializeBody uses by default, so both ways of writing a round trip cut
    // a body at the same size.
    detail::examineBody(f, headersOf(head), captured, size, maxHttpSizeForBrowser);
    detail::writeBody(out, f, {f.hasText ? f.shown : std::string_view{}, false});
}

// Stands in for the body when a message has no parsed head, so the Body object is still written.
const serializedBody noBody{};

std::string_view browserCut(std::string_view bytes) {
    return bytes.substr(0, std::min(maxHttpSizeForBrowser, bytes.size()));
}

// Writes the object even when req is null, so that Request is present in each round trip. A
// request can also lack a parsed head; its raw bytes and sizes are then still written, with
// MethodPath empty.
void writeRequest(std::string& out, const inspect::Request* req) {
    detail::obj o(out);
    o.rawAsB64("Raw", req ? browserCut(req->Captured) : std::string_view{});
    const auto* head = req ? req->Request.get() : nullptr;
    if (head) {
        std::string path;
        std::string_view query;
        splitTarget(head->target(), path, query);
        // Kept between calls on a thread so its memory is reused; the assign below replaces the
        // old text.
        thread_local std::string methodPath;
        methodPath.assign(head->method_string());
        methodPath += ' ';
        methodPath += path;
        o.str("MethodPath", methodPath);
        // Skips the parser when there is nothing to parse and writes what an empty map would give.
        if (query.empty())
            o.key("Params") += "{}";
        else
            detail::writeValues(o.key("Params"), parseQuery(query).values);
        writeHeader(o.key("Header"), *head);
        writeBodyOf(o.key("Body"), *head, req->CapturedBody(), req->BodySize);
    } else {
        o.str("MethodPath", "");
        o.key("Params") += "{}";
        // Null and not {}, because the record's Header is optional and stays unset without a head,
        // while its Params is a plain map.
        o.key("Header") += "null";
        detail::writeBody(o.key("Body"), noBody, {"", true});
    }
    o.num("Size", req ? req->Size : 0);
    // Counts the captured bytes before browserCut, so it can be larger than what Raw decodes to.
    o.num("CapturedSize", req ? static_cast<std::int64_t>(req->Captured.size()) : 0);
}

void writeResponse(std::string& out, const inspect::Response* resp) {
    detail::obj o(out);
    o.rawAsB64("Raw", resp ? browserCut(resp->Captured) : std::string_view{});
    const auto* head = resp ? resp->Response.get() : nullptr;
    if (head) {
        // Room for any 32-bit status number, which has at most 10 digits.
        char status[16];
        auto at = std::to_chars(status, status + sizeof status, head->result_int()).ptr;
        thread_local std::string line;
        line.assign(status, at);
        line += ' ';
        line += head->reason();
        o.str("Status", line);
        writeHeader(o.key("Header"), *head);
        writeBodyOf(o.key("Body"), *head, resp->CapturedBody(), resp->BodySize);
    } else {
        o.str("Status", "");
        o.key("Header") += "null";
        detail::writeBody(o.key("Body"), noBody, {"", true});
    }
    o.num("Size", resp ? resp->Size : 0);
    o.num("CapturedSize", resp ? static_cast<std::int64_t>(resp->Captured.size()) : 0);
}

} // namespace

void writeRoundTripJSON(std::string& out, const storage::InspectEntry& entry) {
    const inspect::Request* req = entry.Request.get();
    const inspect::Response* resp = entry.Response.get();
    // Base64 of the raw messages and of their bodies: a third more than
    // twice the bytes, plus the keys, headers and numbers.
    std::size_t bytes =
        (req ? browserCut(req->Captured).size() : 0) + (resp ? browserCut(resp->Captured).size() : 0);
    // reserve takes the total size, so the text already in out counts too; inspectPageJSON appends
    // many entries to one string. For 3000 raw bytes this adds 8000 + 2048. It is an estimate, and
    // the string still grows if more is needed.
    out.reserve(out.size() + bytes * 8 / 3 + 2048);
    detail::obj o(out);
    o.str("EntryId", entry.ID);
    o.num("Duration", std::chrono::duration_cast<std::chrono::nanoseconds>(entry.Duration()).count());
    // Start comes from the time the request's body was done, cut to whole seconds, and is 0
    // without a request.
    o.num("Start", req ? unixSeconds(req->BodyDone) : 0);
    o.str("RemoteAddr", entry.RemoteAddr);
    writeRequest(o.key("Request"), req);
    writeResponse(o.key("Response"), resp);
}

// Builds the record form of what writeRoundTripJSON writes directly. The two must agree key by
// key, so a change to a value here needs the same change there.
serializedRoundTrip serializeRoundTrip(const storage::InspectEntry& entry) {
    serializedRoundTrip rt;
    rt.EntryId = entry.ID;
    rt.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(entry.Duration()).count();
    rt.RemoteAddr = entry.RemoteAddr;

    // Without a request the defaults remain: Start 0, empty strings, and an unset Header, which is
    // written as null.
    if (const auto& req = entry.Request) {
        rt.Start = unixSeconds(req->BodyDone);
        auto& out = rt.Request;
        out.Raw = encodeAndTruncate(req->Captured, maxHttpSizeForBrowser);
        out.Size = req->Size;
        out.CapturedSize = static_cast<std::int64_t>(req->Captured.size());
        if (const auto& head = req->Request) {
            std::string path;
            std::string_view query;
            splitTarget(head->target(), path, query);
            out.MethodPath = std::string(head->method_string()) + " " + path;
            out.Params = parseQuery(query).values;
            // Assigning sets the optional, so a head without any fields is written as {} and not
            // as null.
            out.Header = headerMap(*head);
            out.Body = serializeBody(headersOf(*head), req->CapturedBody(), req->BodySize);
        }
    }

    if (const auto& resp = entry.Response) {
        auto& out = rt.Response;
        out.Raw = encodeAndTruncate(resp->Captured, maxHttpSizeForBrowser);
        out.Size = resp->Size;
        out.CapturedSize = static_cast<std::int64_t>(resp->Captured.size());
        if (const auto& head = resp->Response) {
            // Gives the number and the reason with a space between, such as "200 OK", the same
            // text that writeResponse puts together in its buffer.
            out.Status = std::to_string(head->result_int()) + " " + std::string(head->reason());
            out.Header = headerMap(*head);
            out.Body = serializeBody(headersOf(*head), resp->CapturedBody(), resp->BodySize);
        }
    }
    return rt;
}

} // namespace tavro::serialize
