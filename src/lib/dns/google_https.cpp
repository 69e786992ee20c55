/*
 * Looks up host addresses over HTTPS in two ways: by asking a DNS-over-HTTPS service for A and
 * AAAA records at the same time, or by fetching one JSON document that maps hosts to address
 * lists. Both ways download through resolverGet, which applies the deadline and the size limit,
 * and parse the body only once it is complete. DNS replies pass through decodeDnsResponse, whose
 * small readers accept missing or null fields and stop at the first field of a wrong kind.
 * Failures travel back as Result values, and neither lookup looks at the HTTP status.
 */
#include "lib/base/async.h"
#include "lib/base/strings.h"
#include "lib/dns/resolvers.h"
#include "lib/fetch/fetch.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <strings.h>

namespace tavro::dns {

namespace json = boost::json;

namespace {

// Finds key in o: the exact key first, else one that differs only in case.
const json::value* field(const json::object& o, std::string_view key) {
    // The exact pass comes first, so an object with both "tc" and "TC" yields the one asked for.
    // If several keys differ only in case, the first in the object's order wins.
    if (auto it = o.find(key); it != o.end()) return &it->value();
    for (const auto& kv : o) {
        // The sizes must be equal before the bytes are compared: otherwise a longer key that
        // merely starts with the wanted one would match.
        if (kv.key().size() == key.size() && strncasecmp(kv.key().data(), key.data(), key.size()) == 0)
            return &kv.value();
    }
    return nullptr;
}

Error typeError(std::string_view key, std::string_view want) {
    return Error(fmt::format("decoding response: \"{}\" is not {}", key, want));
}

// Reads a non-negative integer into out. A missing or null field is a success that leaves out as
// it was, so the caller's default stays; readString and readBool keep the same rule.
template <class Int> Result<void> readUnsigned(const json::object& o, std::string_view key, Int& out) {
    const json::value* v = field(o, key);
    if (!v || v->is_null()) return {};
    std::uint64_t n = 0;
    // Boost.JSON stores an integer as signed when it fits and as unsigned only above that range,
    // so both kinds are accepted. A number written with a fraction or exponent is a double and is
    // refused.
    if (v->is_uint64()) {
        n = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
        n = static_cast<std::uint64_t>(v->get_int64());
    } else {
        return fail(typeError(key, "an unsigned integer"));
    }
    // Checked before the cast, which would silently cut the value: 70000 in a 16-bit field would
    // become 4464.
    if (n > std::numeric_limits<Int>::max()) return fail(typeError(key, "in range"));
    out = static_cast<Int>(n);
    return {};
}

Result<void> readString(const json::object& o, std::string_view key, std::string& out) {
    const json::value* v = field(o, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail(typeError(key, "a string"));
    out = std::string(v->get_string());
    return {};
}

Result<void> readBool(const json::object& o, std::string_view key, bool& out) {
    const json::value* v = field(o, key);
    if (!v || v->is_null()) return {};
    if (!v->is_bool()) return fail(typeError(key, "a boolean"));
    out = v->get_bool();
    return {};
}

// Decodes a list of objects of key; each element is read by one(element, out).
template <class T, class F>
Result<void> readList(const json::object& o, std::string_view key, std::vector<T>& out, F one) {
    const json::value* v = field(o, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fail(typeError(key, "a list"));
    for (const auto& e : v->get_array()) {
        T item{};
        // A null element skips the reader and is added as a default item, so the list keeps its
        // length and positions.
        if (!e.is_null()) {
            if (!e.is_object()) return fail(typeError(key, "a list of objects"));
            auto r = one(e.get_object(), item);
            // Items read before the bad one stay in out, so after an error the caller must discard
            // the list, as decodeDnsResponse does by returning only the error.
            if (!r) return r;
        }
        out.push_back(std::move(item));
    }
    return {};
}

} // namespace

Result<dnsResponse> decodeDnsResponse(std::string_view body) {
    error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec) return fail("decoding response: " + ec.message());
    dnsResponse r;
    // The document null counts as an empty reply with every field at its default.
    if (doc.is_null()) return r;
    if (!doc.is_object()) return fail("decoding response: not an object");
    const auto& o = doc.get_object();
    if (const json::value* s = field(o, "Status"); s && !s->is_null()) {
        if (!s->is_int64() && !s->is_uint64()) return fail(typeError("Status", "an integer"));
        r.Status = s->is_int64() ? s->get_int64() : static_cast<std::int64_t>(s->get_uint64());
    }
    // Each key is paired with a pointer into r, so one loop fills all five flags and the first
    // that isn't a boolean ends the decoding.
    for (auto [key, flag] :
         {std::pair{"TC", &r.TC}, {"RD", &r.RD}, {"RA", &r.RA}, {"AD", &r.AD}, {"CD", &r.CD}}) {
        auto b = readBool(o, key, *flag);
        if (!b) return fail(b.error());
    }
    auto q = readList(o, "Question", r.Question, [](const json::object& e, question& out) -> Result<void> {
        auto n = readString(e, "name", out.name);
        if (!n) return n;
        return readUnsigned(e, "type", out.type);
    });
    if (!q) return fail(q.error());
    auto a = readList(o, "Answer", r.Answer, [](const json::object& e, answer& out) -> Result<void> {
        auto n = readString(e, "name", out.name);
        if (!n) return n;
        auto t = readUnsigned(e, "type", out.type);
        if (!t) return t;
        // Asked for in lower case; field() also finds it when the service writes "TTL".
        auto ttl = readUnsigned(e, "ttl", out.ttl);
        if (!ttl) return ttl;
        return readString(e, "data", out.data);
    });
    if (!a) return fail(a.error());
    // Copied as raw JSON without any check of its shape, so whoever reads it must test its kind
    // first.
    if (const json::value* add = field(o, "Additional")) r.Additional = *add;
    auto subnet = readString(o, "edns_client_subnet", r.edns_client_subnet);
    if (!subnet) return fail(subnet.error());
    return r;
}

namespace {

constexpr std::uint16_t typeA = 1, typeAAAA = 28;

// A resolver's GET: any status, a body of at most 1 MiB, the whole within
// deadline, errors read "Get \"URL\": reason".
Task<Result<fetch::StringResponse>> resolverGet(std::string url, Deadline deadline, tls::SslContextPtr tls) {
    fetch::Options o{.tls = std::move(tls), .limits = {.maxBody = 1 << 20}, .deadline = deadline};
    auto get = fetch::GetString(url, std::move(o));
    auto r = co_await std::move(get);
    if (!r) co_return fail(r.error().wrap(fmt::format("Get \"{}\"", url)));
    co_return r;
}

// Fetches and decodes one query. A decoding error gets the same "Get" prefix that resolverGet has
// already put on its own errors, so both kinds name the URL exactly once.
Task<Result<dnsResponse>> queryDoH(std::string url, Deadline deadline, tls::SslContextPtr tls) {
    auto get = resolverGet(url, deadline, tls);
    auto res = co_await std::move(get);
    if (!res) co_return fail(res.error());
    auto decoded = decodeDnsResponse(res->body);
    if (!decoded) co_return fail(decoded.error().wrap(fmt::format("Get \"{}\"", url)));
    co_return decoded;
}

// A base without a query gets "?cd=true&name=x.test&type=A"; one that already contains "?" is
// continued with "&". The host is escaped so that its characters can't be read as further
// parameters.
std::string queryURL(const std::string& base, const std::string& host, std::string_view type) {
    char sep = base.find('?') == std::string::npos ? '?' : '&';
    return fmt::format("{}{}cd=true&name={}&type={}", base, sep, queryEscape(host), type);
}

// Called from the constructors, so a failure to load the roots doesn't stop a resolver from being
// built; it shows in the lookups.
tls::SslContextPtr orSystemRoots(tls::SslContextPtr tls) {
    if (tls) return tls;
    auto sys = pxy::systemRootsContext();
    return sys ? *sys : nullptr; // without roots every https request fails, with a clear error
}

} // namespace

googleHTTPS::googleHTTPS(std::string baseURL, tls::SslContextPtr tls)
    : baseURL(std::move(baseURL)), tls(orSystemRoots(std::move(tls))) {}

Task<Result<Addrs>> googleHTTPS::Lookup(Deadline deadline, std::string host) {
    auto ex = co_await asio::this_coro::executor;
    // Deferred operations don't start here. Both queries begin when the group is awaited, so they
    // overlap and share one deadline instead of using it up in turn.
    auto askA = asio::co_spawn(ex, queryDoH(queryURL(baseURL, host, "A"), deadline, tls), asio::deferred);
    auto askAAAA =
        asio::co_spawn(ex, queryDoH(queryURL(baseURL, host, "AAAA"), deadline, tls), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(askA), std::move(askAAAA));
    // Waits for both replies even if one fails, since the other may still bring addresses. The
    // first element of the result lists the operations by completion: {1, 0} when AAAA finished
    // first.
    auto both = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto& [order, errA, replyA, errAAAA, replyAAAA] = both;
    // These hold exceptions that escaped a query. Ordinary failures such as a time-out or bad JSON
    // are in the replies instead.
    if (errA) DieOnException{"dns-over-https query"}(errA);
    if (errAAAA) DieOnException{"dns-over-https query"}(errAAAA);

    Addrs out;
    std::optional<Error> firstError;
    for (std::size_t which : order) {
        const Result<dnsResponse>& reply = which == 0 ? replyA : replyAAAA;
        if (!reply) {
            if (!firstError) firstError = reply.error();
            continue;
        }
        for (const auto& a : reply->Answer) {
            // Either address type is taken from either reply, and aliases and empty data are
            // skipped. Repeated addresses are not merged.
            if ((a.type == typeA || a.type == typeAAAA) && !a.data.empty()) out.push_back(a.data);
        }
    }
    if (!out.empty()) co_return out;
    // Reached only without any address. An error from one query is preferred to the plain "no
    // records" message, even if the other query was answered.
    if (firstError) co_return fail(*firstError);
    co_return fail("dns: No records available for " + host);
}

jsonHTTP::jsonHTTP(std::string baseURL, tls::SslContextPtr tls)
    : baseURL(std::move(baseURL)), tls(orSystemRoots(std::move(tls))) {}

Task<Result<Addrs>> jsonHTTP::Lookup(Deadline deadline, std::string host) {
    auto get = resolverGet(baseURL, deadline, tls);
    auto res = co_await std::move(get);
    if (!res) co_return fail(res.error());
    error_code ec;
    json::value doc = json::parse(res->body, ec);
    if (ec) co_return fail("decoding resolver document: " + ec.message());
    if (!doc.is_object() && !doc.is_null())
        co_return fail("decoding resolver document: not an object of address lists");
    // The whole document must be well-formed, not only the entry asked for.
    std::optional<Addrs> found;
    // A null document passes the check above and has no entries, so it ends as "no records".
    if (doc.is_object()) {
        for (const auto& kv : doc.get_object()) {
            Addrs list;
            if (!kv.value().is_null()) {
                if (!kv.value().is_array())
                    co_return fail(fmt::format("decoding resolver document: \"{}\" is not a list of strings",
                                               std::string_view(kv.key())));
                for (const auto& e : kv.value().get_array()) {
                    if (!e.is_string())
                        co_return fail(
                            fmt::format("decoding resolver document: \"{}\" is not a list of strings",
                                        std::string_view(kv.key())));
                    list.emplace_back(e.get_string());
                }
            }
            // Exact match, with case. The loop goes on after a hit, so a malformed later entry
            // still fails the lookup.
            if (kv.key() == host) found = std::move(list);
        }
    }
    // found stays unset only if the host isn't listed; a host with an empty or null list is a
    // success with no addresses.
    if (!found) co_return fail(fmt::format("resolver has no records for {}", host));
    co_return *found;
}

} // namespace tavro::dns
