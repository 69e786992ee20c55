/*
 * Turns a tunnel definition, given as YAML or JSON, into a typed configuration and then checks it.
 * JSON is first converted to YAML nodes, so both forms go through the same key tables and decoder.
 * Parsing reads proto, picks the matching type and fills in its fields without judging them. The
 * scrub methods do the judging: they normalize the address, apply defaults, load TLS files and set
 * derived values such as ProtoName, so a configuration is complete only after its scrub has
 * succeeded.
 */
#include "tavro/config/tunnels.h"

#include "tavro/config/address.h"
#include "tavro/config/config_log.h"
#include "tavro/config/yaml_codec.h"

#include <boost/asio/ssl.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <tuple>

namespace tavro {
namespace {

using yamlcodec::Key;

// Each table ties key names to member pointers, and parseTunnelConfig joins the tables that apply
// to a kind. Inspect is optional so that scrubCommon can tell a missing key from an explicit
// false.
const auto commonKeys =
    std::make_tuple(Key<CommonProto, std::optional<bool>>{"inspect", &CommonProto::Inspect},
                    Key<CommonProto, std::int64_t>{"speed", &CommonProto::Speed},
                    Key<CommonProto, std::string>{"addr", &CommonProto::Addr},
                    Key<CommonProto, bool>{"balance", &CommonProto::Balance});
const auto namedKeys = std::make_tuple(Key<NamedProto, std::string>{"subdomain", &NamedProto::Subdomain},
                                       Key<NamedProto, std::string>{"hostname", &NamedProto::Hostname});
const auto transportKeys =
    std::make_tuple(Key<TransportProto, std::string>{"app_proto", &TransportProto::AppProto});
const auto tlsKeys = std::make_tuple(Key<TLSProto, std::string>{"crt", &TLSProto::Crt},
                                     Key<TLSProto, std::string>{"key", &TLSProto::Key},
                                     Key<TLSProto, std::string>{"client_cas", &TLSProto::ClientCAs});
const auto httpKeys = std::make_tuple(Key<httpConfig, std::string>{"auth", &httpConfig::Auth},
                                      Key<httpConfig, std::string>{"host_header", &httpConfig::HostHeader},
                                      Key<httpConfig, std::string>{"bind_tls", &httpConfig::BindTLS});
const auto tcpKeys = std::make_tuple(Key<TCPConfig, std::string>{"remote_addr", &TCPConfig::RemoteAddr});

struct ProtoOnly {
    std::string proto;
};
const auto protoKeys = std::make_tuple(Key<ProtoOnly, std::string>{"proto", &ProtoOnly::proto});

constexpr std::string_view what = "a tunnel definition";

// Decodes into a fresh T and returns it through the common pointer type; the values have not been
// checked yet.
template <class T, class Keys> Result<TunnelConfigPtr> decodeKind(const YAML::Node& value, const Keys& keys) {
    auto t = std::make_shared<T>();
    auto r = yamlcodec::decodeKeys(value, *t, keys, what);
    if (!r) return fail(r.error());
    return TunnelConfigPtr(std::move(t));
}

// The checks every kind starts with; defaultInspect is the kind's default
// when the store is enabled.
Result<void> scrubCommon(CommonProto& c, const std::string& name, std::int64_t inspectDBSize,
                         bool defaultInspect) {
    // The callers use Name in their own messages, so this check has to run before theirs. The name
    // passed in only fills a gap and does not replace one already set.
    if (c.Name.empty()) c.Name = name;
    if (c.Addr.empty()) return fail(tunnelErrorf("Tunnel %s must specify 'addr' to tunnel to", c.Name));
    auto addr = normalizeAddress(c.Addr);
    if (!addr) return fail(tunnelErrorf("Tunnel %s specifies %s", c.Name, addr.error().message()));
    c.Addr = *addr;
    // Inspect holds a value from here on. Left unset on an http tunnel, it becomes true for a size
    // of 1000 and false for 0. An explicit true survives a size of 0, but a negative size turns it
    // off with a log message.
    if (!c.Inspect) {
        c.Inspect = defaultInspect && inspectDBSize > 0;
    } else if (*c.Inspect && inspectDBSize < 0) {
        config_log::ignoringInspect(c.Name);
        c.Inspect = false;
    }
    return {};
}

Result<void> scrubNamed(const NamedProto& n, const std::string& name) {
    if (!n.Hostname.empty() && !n.Subdomain.empty())
        return fail(tunnelErrorf("Tunnel %s must not specify both hostname and subdomain.", name));
    return {};
}

// Key pair and client authorities for terminating TLS in the agent.
Result<void> scrubTLSTermination(TLSProto& t, const std::string& name) {
    // True when exactly one of the two is set; both or neither passes.
    if (t.Crt.empty() != t.Key.empty())
        return fail(tunnelErrorf("TLS tunnel %s must supply both 'crt' and 'key' or neither", name));
    if (!t.Crt.empty()) {
        auto ctx = loadServerKeyPair(t.Crt, t.Key);
        if (!ctx) return fail(ctx.error());
        t.TLSConfig = *ctx;
    }
    if (!t.ClientCAs.empty()) {
        // TLSConfig was filled just above if a key pair was given, and the client authorities are
        // added to that same context.
        if (!t.TLSConfig)
            return fail(tunnelErrorf(
                "TLS tunnel %s specified client CA roots but no crt and key for TLS termination", name));
        auto pem = readWholeFile(t.ClientCAs);
        if (!pem)
            return fail(tunnelErrorf("TLS tunnel %s specified an invalid ClientCA PEM certificate file: %s",
                                     name, pem.error().message()));
        auto n = requireClientCAs(*t.TLSConfig, *pem);
        if (!n) return fail(n.error());
        // Zero means the context was left unchanged and would not ask clients for a certificate,
        // so it has to be an error here.
        if (*n == 0)
            return fail(tunnelErrorf("TLS tunnel %s specified an invalid ClientCA PEM certificate file: no "
                                     "valid certificates parsed",
                                     name));
    }
    return {};
}

// The Host header for "rewrite": the local host alone when it listens on the
// default HTTP port, otherwise host:port.
std::string rewrittenHost(const std::string& addr) {
    // localhost:80 gives localhost, localhost:8080 stays as it is, and [::1]:80 gives [::1]. An
    // address that cannot be split is returned unchanged.
    auto hp = splitAddress(addr);
    if (!hp || hp->port != "80") return addr;
    // An IPv6 literal keeps its brackets; without them the header is invalid.
    if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
    return hp->host;
}

// YAML scalars are text, so numbers and booleans are written out and the decoder converts them to
// the type of the field. Arrays and objects are converted recursively.
YAML::Node yamlFromJson(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null:
        return YAML::Node(YAML::NodeType::Null);
    case boost::json::kind::bool_:
        return YAML::Node(v.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
        return YAML::Node(std::to_string(v.get_int64()));
    case boost::json::kind::uint64:
        return YAML::Node(std::to_string(v.get_uint64()));
    case boost::json::kind::double_:
        return YAML::Node(fmt::format("{}", v.get_double()));
    case boost::json::kind::string: {
        YAML::Node n(std::string(v.get_string()));
        n.SetTag("!"); // a JSON string stays a text, whatever it looks like
        return n;
    }
    case boost::json::kind::array: {
        YAML::Node seq(YAML::NodeType::Sequence);
        for (const auto& item : v.get_array())
            seq.push_back(yamlFromJson(item));
        return seq;
    }
    case boost::json::kind::object: {
        YAML::Node map(YAML::NodeType::Map);
        for (const auto& kv : v.get_object())
            map[std::string(kv.key())] = yamlFromJson(kv.value());
        return map;
    }
    }
    return YAML::Node();
}

} // namespace

// Decodes the same node twice: first for proto alone, then with the full key set of the kind that
// proto selects.
Result<TunnelConfigPtr> parseTunnelConfig(const YAML::Node& value) {
    ProtoOnly p;
    auto r = yamlcodec::decodeKeys(value, p, protoKeys, what);
    if (!r) return fail(r.error());
    if (p.proto == "http")
        return decodeKind<httpConfig>(value, std::tuple_cat(commonKeys, namedKeys, httpKeys));
    if (p.proto == "tcp")
        return decodeKind<TCPConfig>(value, std::tuple_cat(commonKeys, transportKeys, tcpKeys));
    if (p.proto == "tls")
        return decodeKind<tlsConfig>(value, std::tuple_cat(commonKeys, namedKeys, transportKeys, tlsKeys));
    // This kind combines the TCP keys with the TLS termination keys; hostname and subdomain are
    // not among them.
    if (p.proto == "pg")
        return decodeKind<pgConfig>(value, std::tuple_cat(commonKeys, transportKeys, tcpKeys, tlsKeys));
    return fail(fmt::format("Invalid protocol name '{}'", p.proto));
}

Result<TunnelConfigPtr> parseTunnelConfig(const boost::json::value& value) {
    return parseTunnelConfig(yamlFromJson(value));
}

Result<void> httpConfig::scrub(std::string name, std::int64_t inspectDBSize) {
    // Goes first because it sets Name for the messages below and normalizes Addr, which
    // rewrittenHost reads.
    auto r = scrubCommon(*this, name, inspectDBSize, true);
    if (!r) return r;
    r = scrubNamed(*this, Name);
    if (!r) return r;

    // An empty resolvedHostHeader_ stands for leaving the header alone; any value other than the
    // two keywords is used literally.
    if (HostHeader.empty() || HostHeader == "preserve")
        resolvedHostHeader_.clear();
    else if (HostHeader == "rewrite")
        resolvedHostHeader_ = rewrittenHost(Addr);
    else
        resolvedHostHeader_ = HostHeader;

    if (BindTLS.empty()) BindTLS = "both";
    // Both values share the https name, and BindTLS itself keeps them apart. Only "false" selects
    // plain http.
    if (BindTLS == "both" || BindTLS == "true")
        ProtoName = "https";
    else if (BindTLS == "false")
        ProtoName = "http";
    else
        return fail(tunnelErrorf("HTTP tunnel %s specifies invalid 'bind_tls': %s", Name, BindTLS));
    return {};
}

Result<void> TCPConfig::scrub(std::string name, std::int64_t inspectDBSize) {
    ProtoName = "tcp";
    auto r = scrubCommon(*this, name, inspectDBSize, false);
    if (!r) return r;
    if (!RemoteAddr.empty()) {
        // The split serves as a syntax check only; RemoteAddr keeps the text as written.
        auto hp = splitAddress(RemoteAddr);
        if (!hp)
            return fail(tunnelErrorf("TCP tunnel %s specifies invalid 'remote_addr': %s", Name, RemoteAddr));
    }
    if (AppProto.empty()) AppProto = "tcp";
    // With inspect set to true and no app_proto, the default tcp just applied makes this fail. If
    // scrubCommon has switched inspection off because of a negative size, the same definition
    // passes.
    if (AppProto != "http" && inspect())
        return fail(tunnelErrorf("TCP tunnel %s cannot inspect traffic with proto '%s'", Name, AppProto));
    return {};
}

Result<void> pgConfig::scrub(std::string name, std::int64_t inspectDBSize) {
    auto r = TCPConfig::scrub(std::move(name), inspectDBSize);
    if (!r) return r;
    // The name argument has been moved from, so the member Name, set by the base scrub, is used
    // from here on.
    r = scrubTLSTermination(*this, Name);
    if (!r) return r;
    // Set last, replacing whatever app_proto the definition gave; ProtoName stays tcp from the
    // base scrub.
    AppProto = "pg";
    return {};
}

Result<void> tlsConfig::scrub(std::string name, std::int64_t inspectDBSize) {
    ProtoName = "tls";
    auto r = scrubCommon(*this, name, inspectDBSize, false);
    if (!r) return r;
    r = scrubNamed(*this, Name);
    if (!r) return r;
    r = scrubTLSTermination(*this, Name);
    if (!r) return r;
    // The default must be filled in before the next check, which would otherwise reject a plain
    // tunnel whose AppProto is still empty.
    if (AppProto.empty()) AppProto = "tls";
    // Without a key pair the agent sees only encrypted bytes, so no inner protocol can be named.
    // With app_proto http, a tunnel that has crt and key passes and may be inspected, while one
    // without them stops here.
    if (Crt.empty() && Key.empty() && AppProto != "tls")
        return fail(
            tunnelErrorf("TLS tunnel %s may not define app_proto without terminating TLS traffic ('key' and "
                         "'crt' required)",
                         Name));
    if (AppProto != "http" && inspect())
        return fail(tunnelErrorf("TLS tunnel %s cannot inspect traffic with proto '%s'", Name, AppProto));
    return {};
}

} // namespace tavro
