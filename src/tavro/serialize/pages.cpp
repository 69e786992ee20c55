// The session and update records, and the data embedded in the pages.
#include "lib/base/json_string.h"
#include "lib/tunnel/proto/json.h"
#include "tavro/serialize/serialize.h"

namespace tavro::serialize {

// Copies what the inspector shows into a record of its own. LastError stays empty when the session
// has no error.
serializedSession newSerializedSession(const tunnelSessionState& state) {
    serializedSession s;
    s.Status = static_cast<int>(state.Status);
    if (state.LastError) s.LastError = state.LastError->message();
    s.Version = state.Version;
    s.Metrics = state.Metrics;
    s.PlanName = state.PlanName;
    for (const auto& [name, t] : state.Tunnels) {
        // A name without a tunnel behind it is left out of the record altogether.
        if (!t) continue;
        // Asked once, so that the four fields below come from the same answer.
        tunnelState ts = t->State();
        s.Tunnels[name] = serializedTunnel{ts.URL, ts.Proto, ts.Metrics, ts.Config};
    }
    return s;
}

serializedUpdate newSerializedUpdate(const update::updateState& state) {
    serializedUpdate u;
    u.Status = static_cast<int>(state.status);
    u.Version = state.version;
    if (state.err) u.Error = state.err->message();
    return u;
}

std::string commonJSON(const tunnelSessionState& session, const update::updateState& update) {
    std::string out = "{\"Session\":";
    writeJSON(out, newSerializedSession(session));
    out += ",\"Update\":";
    writeJSON(out, newSerializedUpdate(update));
    out += '}';
    return out;
}

Result<std::string> inspectPageJSON(storage::Storage& store) {
    auto entries = storage::fetchInspectEntries(store, storage::InspectFilter{}, inspectPageEntries);
    // A failed fetch is passed on before any text is built, so the caller gets either whole JSON
    // or an error. A store without entries gives {"RoundTrips":[]}.
    if (!entries) return fail(entries.error());
    std::string out = "{\"RoundTrips\":[";
    bool first = true;
    for (const auto& e : *entries) {
        if (!first) out += ',';
        first = false;
        writeRoundTripJSON(out, *e);
    }
    out += "]}";
    return out;
}

std::string maskProxyPassword(std::string_view url) {
    std::size_t start = url.find("://");
    // Without a scheme the authority is taken to start at the first character.
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
    // The last "@" is the one before the host, so a password that itself contains "@" is masked
    // whole.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    // Looks only in front of the "@", so the colon before a port is not taken for the one before a
    // password. A user name alone leaves the URL as it is, while an empty password, as in u:@host,
    // is masked too.
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "xxxxx";
    out += url.substr(start + at);
    return out;
}

namespace {

void writeStrings(std::string& out, const std::vector<std::string>& v) {
    // An empty list is written as null, not as [].
    if (v.empty()) {
        out += "null";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < v.size(); i++) {
        if (i) out += ',';
        appendJsonString(out, v[i]);
    }
    out += ']';
}

} // namespace

std::string statusPageJSON(const Config& c, std::string_view version) {
    std::string out = "{\"Config\":{";
    bool first = true;
    // Writes the comma and the key, then returns the output so the caller can append the value
    // right behind it. Each call must be followed by exactly one value. Keys are not escaped, so
    // they have to be plain names.
    auto key = [&](std::string_view k) -> std::string& {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += k;
        out += "\":";
        return out;
    };
    auto str = [&](std::string_view k, std::string_view v) { appendJsonString(key(k), v); };
    auto boolean = [&](std::string_view k, bool v) { key(k) += v ? "true" : "false"; };
    auto num = [&](std::string_view k, std::int64_t v) { key(k) += std::to_string(v); };

    // Both proxy URLs may carry a password, and this text is embedded in a page, so they are
    // masked first.
    str("HTTPProxy", maskProxyPassword(c.HTTPProxy));
    str("SOCKS5Proxy", maskProxyPassword(c.SOCKS5Proxy));
    str("ServerAddr", c.ServerAddr);
    boolean("Masquerade", c.Masquerade);
    str("Region", c.Region);
    str("ServerSNI", c.ServerSNI);
    str("JsonResolverURL", c.JsonResolverURL);
    writeStrings(key("DNSResolverIPs"), c.DNSResolverIPs);
    str("PprofAddr", c.PprofAddr);
    str("WebAddr", c.WebAddr);
    boolean("WebAddrDefault", c.WebAddrDefault);
    str("RootCAs", c.RootCAs);
    boolean("CompressConn", c.CompressConn);
    // The bare count in the duration's own unit; the JSON does not name that unit.
    num("ConnectTimeout", c.ConnectTimeout.count());
    str("UpdateChannel", c.UpdateChannel);
    // An unset value is written as null, which readers can tell from false.
    if (c.UpdatePtr)
        boolean("UpdatePtr", *c.UpdatePtr);
    else
        key("UpdatePtr") += "null";
    str("LogTarget", c.LogTarget);
    str("LogLevel", c.LogLevel);
    str("LogFormat", c.LogFormat);
    str("ConsoleUIStr", c.ConsoleUIStr);
    str("ConsoleUIColor", c.ConsoleUIColor);
    str("CrashReportURL", c.CrashReportURL);
    num("InspectDBSize", c.InspectDBSize);
    str("Metadata", c.Metadata);
    writeStrings(key("ConfigPaths"), c.ConfigPaths);
    boolean("Update", c.Update);
    boolean("ConsoleUI", c.ConsoleUI);
    // Ends the Config object first, so that Version stands beside it and not inside it.
    out += "},\"Version\":";
    appendJsonString(out, version);
    out += '}';
    return out;
}

} // namespace tavro::serialize
