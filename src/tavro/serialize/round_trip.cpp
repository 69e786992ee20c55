// Captured round trips in the form the inspector reads.
#include "tavro/serialize/serialize.h"

#include <boost/url/parse.hpp>

namespace tavro::serialize {

namespace {

template <class Head> ValuesMap headerMap(const Head& head) {
    ValuesMap m;
    for (auto f : head)
        m[canonicalHeaderKey(f.name_string())].emplace_back(f.value());
    return m;
}

template <class Head> bodyHeaders headersOf(const Head& head) {
    return {head[boost::beast::http::field::content_encoding], head[boost::beast::http::field::content_type]};
}

// The decoded path and the raw query of a request target.
void splitTarget(std::string_view target, std::string& path, std::string_view& query) {
    auto q = target.find('?');
    query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    auto u = boost::urls::parse_uri_reference(target);
    path = u ? std::string(u->path()) : std::string(target.substr(0, q));
}

std::int64_t unixSeconds(inspect::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace

serializedRoundTrip serializeRoundTrip(const storage::InspectEntry& entry) {
    serializedRoundTrip rt;
    rt.EntryId = entry.ID;
    rt.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(entry.Duration()).count();
    rt.RemoteAddr = entry.RemoteAddr;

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
            out.Status = std::to_string(head->result_int()) + " " + std::string(head->reason());
            out.Header = headerMap(*head);
            out.Body = serializeBody(headersOf(*head), resp->CapturedBody(), resp->BodySize);
        }
    }
    return rt;
}

} // namespace tavro::serialize
