/*
 * Decodes, merges and encodes the configuration record, driven by one table of keys. configKeys
 * ties each file key to a member of Config; decodeConfig, Merge and encodeConfig all walk that
 * table, so a field added there is read, overlaid and written alike. The isSet overloads decide
 * which values count as present, and the mergeValue and emitValue overloads handle each value by
 * its type. A new member type therefore needs isSet and emitValue overloads. Derived fields are
 * outside the table and Merge handles them by hand.
 */
#include "tavro/config/config.h"

#include "lib/base/duration.h"
#include "tavro/config/defaults.h"
#include "tavro/config/yaml_codec.h"

#include <cstring>
#include <fmt/format.h>
#include <tuple>

namespace tavro {
namespace {

using yamlcodec::Key;
using ns = std::chrono::nanoseconds;
using TunnelNodes = std::map<std::string, YAML::Node>;

// The keys of a file, in field order (also the order of a written file).
const auto configKeys = std::make_tuple(
    Key<Config, std::string>{"http_proxy", &Config::HTTPProxy},
    Key<Config, std::string>{"socks5_proxy", &Config::SOCKS5Proxy},
    Key<Config, std::string>{"server_addr", &Config::ServerAddr},
    Key<Config, std::string>{"authtoken", &Config::Authtoken},
    Key<Config, bool>{"masquerade", &Config::Masquerade}, Key<Config, std::string>{"region", &Config::Region},
    Key<Config, std::string>{"server_sni", &Config::ServerSNI},
    Key<Config, std::string>{"json_resolver_url", &Config::JsonResolverURL},
    Key<Config, std::vector<std::string>>{"dns_resolver_ips", &Config::DNSResolverIPs},
    Key<Config, std::string>{"pprof_addr", &Config::PprofAddr},
    Key<Config, std::string>{"web_addr", &Config::WebAddr},
    Key<Config, std::string>{"root_cas", &Config::RootCAs},
    Key<Config, bool>{"compress_conn", &Config::CompressConn},
    Key<Config, ns>{"connect_timeout", &Config::ConnectTimeout},
    Key<Config, std::string>{"update_channel", &Config::UpdateChannel},
    Key<Config, std::optional<bool>>{"update", &Config::UpdatePtr},
    Key<Config, std::string>{"log", &Config::LogTarget},
    Key<Config, std::string>{"log_level", &Config::LogLevel},
    Key<Config, std::string>{"log_format", &Config::LogFormat},
    Key<Config, std::string>{"console_ui", &Config::ConsoleUIStr},
    Key<Config, std::string>{"console_ui_color", &Config::ConsoleUIColor},
    Key<Config, std::string>{"crash_report_url", &Config::CrashReportURL},
    Key<Config, std::int64_t>{"inspect_db_size", &Config::InspectDBSize},
    Key<Config, std::string>{"metadata", &Config::Metadata},
    Key<Config, TunnelNodes>{"tunnels", &Config::YAMLTunnels});

// Set means "not the zero value of its type": what Merge takes over and what a
// written file holds.
bool isSet(const std::string& v) {
    return !v.empty();
}
bool isSet(bool v) {
    // A false looks the same as an absent key, so it is neither merged nor written. A key that
    // must be able to say false needs optional<bool>, as update has.
    return v;
}
bool isSet(const std::optional<bool>& v) {
    return v.has_value();
}
bool isSet(std::int64_t v) {
    // Negative numbers count as set, so an inspect_db_size of -1 is merged and written.
    return v != 0;
}
bool isSet(ns v) {
    return v.count() != 0;
}
bool isSet(const std::vector<std::string>& v) {
    return !v.empty();
}
bool isSet(const TunnelNodes& v) {
    return !v.empty();
}

// Takes over a whole value or nothing: a list that is not empty replaces the earlier list and is
// not appended to it.
template <class T> void mergeValue(T& into, const T& from) {
    if (isSet(from)) into = from;
}
// Overload resolution prefers this to the template for tunnels. Assigning to a yaml-cpp node
// changes the node that its copies share, so into[name] = node could alter another record; erase
// and emplace make a new entry instead. Names found only in into stay.
void mergeValue(TunnelNodes& into, const TunnelNodes& from) {
    for (const auto& [name, node] : from) {
        into.erase(name);
        into.emplace(name, node);
    }
}

void emitValue(YAML::Emitter& out, const std::string& v) {
    yamlcodec::emitText(out, v);
}
void emitValue(YAML::Emitter& out, bool v) {
    out << v;
}
// Precondition: v holds a value. encodeConfig checks isSet before it calls this.
void emitValue(YAML::Emitter& out, const std::optional<bool>& v) {
    out << *v;
}
void emitValue(YAML::Emitter& out, std::int64_t v) {
    out << static_cast<long long>(v);
}
// Written as text with units, so 90000000000 nanoseconds come out as 1m30s and not as a bare
// number.
void emitValue(YAML::Emitter& out, ns v) {
    out << formatDuration(v);
}
void emitValue(YAML::Emitter& out, const std::vector<std::string>& v) {
    out << YAML::BeginSeq;
    for (const auto& s : v)
        yamlcodec::emitText(out, s);
    out << YAML::EndSeq;
}
void emitValue(YAML::Emitter& out, const TunnelNodes& v) {
    out << YAML::BeginMap;
    for (const auto& [name, node] : v) {
        yamlcodec::emitKey(out, [&](YAML::Emitter& e) { yamlcodec::emitText(e, name); });
        out << YAML::Value;
        yamlcodec::emitNode(out, node);
    }
    out << YAML::EndMap;
}

} // namespace

// Syntax errors and mistyped values get the same prefix. On failure the partly filled record is
// dropped, so callers see a complete record or an error.
Result<Config> decodeConfig(std::string_view bytes) {
    auto doc = yamlcodec::parseDocument(bytes);
    if (!doc) return fail("YAML parsing error: " + doc.error().message());
    Config c;
    auto r = yamlcodec::decodeKeys(*doc, c, configKeys, "the configuration");
    if (!r) return fail("YAML parsing error: " + r.error().message());
    return c;
}

Result<Config> readConfig(std::string_view bytes) {
    // Tabs anywhere, even in comments and quoted values: indentation mistakes
    // with tabs are the most common YAML fault and read as nonsense otherwise.
    if (bytes.find('\t') != std::string_view::npos)
        return fail("Config contains tab characters. YAML must use spaces for indentation.");
    return decodeConfig(bytes);
}

void Config::Merge(const Config& other) {
    // The fold visits the keys in table order and passes the same member of both records to the
    // mergeValue overload for its type.
    std::apply([&](const auto&... k) { (mergeValue(this->*(k.member), other.*(k.member)), ...); },
               configKeys);
    // These fields have no key in the table, so the fold above misses them. A new derived field
    // that should survive a merge needs its own line here.
    mergeValue(WebAddrDefault, other.WebAddrDefault);
    mergeValue(Update, other.Update);
    mergeValue(ConsoleUI, other.ConsoleUI);
    for (const auto& [name, t] : other.Tunnels)
        Tunnels[name] = t;
    // Taken over as a whole and only when other has a Context, so a record without one leaves the
    // earlier TLS settings alone.
    if (other.TLSConfig.Context) TLSConfig = other.TLSConfig;
}

std::string encodeConfig(const Config& c) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    std::apply(
        [&](const auto&... k) {
            (
                [&] {
                    const auto& v = c.*(k.member);
                    if (!isSet(v)) return;
                    out << YAML::Key << std::string(k.name) << YAML::Value;
                    emitValue(out, v);
                }(),
                ...);
        },
        configKeys);
    out << YAML::EndMap;
    std::string s = out.c_str();
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
}

Error propertyError(std::string_view key, std::string_view value, std::string_view reason) {
    return Error(fmt::format("Invalid configuration property value for '{}', '{}': {}", key, value, reason));
}

// Compares the whole text, port included, so a region's host with another port or with none does
// not match.
bool Config::isDefaultServerAddr(std::string_view addr) const {
    for (const auto& r : defaults::regions)
        if (r.serverAddr == addr) return true;
    return false;
}

} // namespace tavro
