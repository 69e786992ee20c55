#include "tavro/dialer/overrides.h"

#include "lib/base/duration.h"

#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <fmt/format.h>

namespace tavro::dialer {

namespace {

const char* lookup(const Getenv& getenv, const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

Result<std::optional<std::chrono::nanoseconds>> positiveDuration(const Getenv& getenv, const char* name) {
    const char* v = lookup(getenv, name);
    if (!v) return std::nullopt;
    auto d = parseDuration(v);
    if (!d) return fail(fmt::format("invalid {} \"{}\": {}", name, v, d.error().message()));
    if (*d <= std::chrono::nanoseconds::zero())
        return fail(fmt::format("invalid {} \"{}\": must be positive", name, v));
    return *d;
}

// The host's roots plus the certificates of file; peers are always verified.
Result<tls::SslContextPtr> rootsWith(const char* file) {
    auto ctx = pxy::newSystemRootsContext();
    if (!ctx) return ctx;
    error_code ec;
    (*ctx)->load_verify_file(file, ec);
    if (ec) return fail(fmt::format("invalid {} \"{}\": {}", envResolverCA, file, ec.message()));
    return ctx;
}

} // namespace

Result<Overrides> overridesFromEnv(const Getenv& getenv) {
    Overrides o;
    if (const char* v = lookup(getenv, envDoHURL)) {
        auto u = boost::urls::parse_uri(v);
        if (!u || u->scheme_id() != boost::urls::scheme::https || u->host().empty())
            return fail(fmt::format("invalid {} \"{}\": want an https URL", envDoHURL, v));
        o.dialer.dohURL = v;
    }
    if (const char* v = lookup(getenv, envResolverCA)) {
        auto ctx = rootsWith(v);
        if (!ctx) return fail(ctx.error());
        o.dialer.resolverTLS = *ctx;
    }
    struct Span {
        const char* name;
        std::optional<std::chrono::nanoseconds>* into;
    };
    for (Span s : {Span{envHeartbeatInterval, &o.heartbeatInterval},
                   Span{envHeartbeatTolerance, &o.heartbeatTolerance}, Span{envReconnectMin, &o.reconnectMin},
                   Span{envReconnectMax, &o.reconnectMax}}) {
        auto d = positiveDuration(getenv, s.name);
        if (!d) return fail(d.error());
        *s.into = *d;
    }
    if (o.reconnectMin && o.reconnectMax && *o.reconnectMin > *o.reconnectMax)
        return fail(fmt::format("{} is longer than {}", envReconnectMin, envReconnectMax));
    return o;
}

Result<Overrides> overridesFromEnv() {
    return overridesFromEnv([](const char* name) { return std::getenv(name); });
}

void applyBackoff(const Overrides& o, std::chrono::nanoseconds& min, std::chrono::nanoseconds& max) {
    if (o.reconnectMin) min = *o.reconnectMin;
    if (o.reconnectMax) max = *o.reconnectMax;
    if (min <= max) return;
    if (o.reconnectMax)
        min = max;
    else
        max = min;
}

} // namespace tavro::dialer
