// The JSON text of the records: keys in their fixed order, maps sorted,
// absent maps null, and HTML-sensitive characters escaped.
#include "lib/tunnel/proto/json.h"

#include "lib/base/base64.h"
#include "lib/base/json_string.h"
#include "tavro/serialize/emit.h"
#include "tavro/serialize/serialize.h"
#include "tavro/serialize/text.h"

#include <charconv>

namespace tavro::serialize {

namespace detail {

// Encodes the bytes straight into the output, with no Base64 string in between. The quotes can be
// added by hand because the Base64 alphabet has no character that JSON needs escaped.
void obj::rawAsB64(std::string_view k, std::string_view bytes) {
    auto& o = key(k);
    o += '"';
    appendBase64(o, bytes);
    o += '"';
}

void obj::num(std::string_view k, std::int64_t v) {
    auto& o = key(k);
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 are enough and
    // to_chars cannot run out of room. It writes no terminator, so the length comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    o.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The map's own order gives the sorted keys. An empty map becomes {} and a key without values
// becomes "k":[].
void writeValues(std::string& out, const ValuesMap& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, vs] : m) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ":[";
        for (std::size_t i = 0; i < vs.size(); i++) {
            if (i) out += ',';
            appendJsonString(out, vs[i]);
        }
        out += ']';
    }
    out += '}';
}

// Keeps an absent map (null) apart from one that is present but empty ({}).
void writeValues(std::string& out, const std::optional<ValuesMap>& m) {
    if (m)
        writeValues(out, *m);
    else
        out += "null";
}

} // namespace detail

namespace {

using detail::obj;
using detail::writeValues;

void writeMetrics(std::string& out, const metrics::tunnelMetricsSnapshot& m) {
    proto::json::writeValue(out, boost::json::value_from(m));
}

// The definition as the status page reads it: common keys only when set,
// then every key of its kind. Basic-authentication credentials stay out.
void writeDefinition(std::string& out, const TunnelConfigPtr& def) {
    // The caller has already written the key, so a value must follow even when there is no
    // definition.
    if (!def) {
        out += "null";
        return;
    }
    obj o(out);
    auto* base = dynamic_cast<const tunnelBase*>(def.get());
    if (!base) return;
    if (!base->Name.empty()) o.str("name", base->Name);
    // Written once it is set, even when it is set to false; Balance below appears only when true.
    if (base->Inspect) o.boolean("inspect", *base->Inspect);
    if (base->Speed != 0) o.num("speed", base->Speed);
    if (!base->Addr.empty()) o.str("addr", base->Addr);
    if (base->Balance) o.boolean("balance", true);
    // The keys of a kind are written even when empty, unlike the common ones above. A dynamic_cast
    // also matches derived classes, so a kind that derives from another one tested here has to be
    // tested before it. A definition of no listed kind keeps just its common keys.
    if (auto* h = dynamic_cast<const httpConfig*>(base)) {
        o.str("Subdomain", h->Subdomain);
        o.str("Hostname", h->Hostname);
        o.str("HostHeader", h->HostHeader);
        o.str("BindTLS", h->BindTLS);
    } else if (auto* p = dynamic_cast<const pgConfig*>(base)) {
        o.str("AppProto", p->AppProto);
        o.str("RemoteAddr", p->RemoteAddr);
        o.str("Crt", p->Crt);
        o.str("Key", p->Key);
        o.str("ClientCAs", p->ClientCAs);
    } else if (auto* t = dynamic_cast<const TCPConfig*>(base)) {
        o.str("AppProto", t->AppProto);
        o.str("RemoteAddr", t->RemoteAddr);
    } else if (auto* s = dynamic_cast<const tlsConfig*>(base)) {
        o.str("Subdomain", s->Subdomain);
        o.str("Hostname", s->Hostname);
        o.str("AppProto", s->AppProto);
        o.str("Crt", s->Crt);
        o.str("Key", s->Key);
        o.str("ClientCAs", s->ClientCAs);
    }
}

} // namespace

void writeJSON(std::string& out, const serializedBody& b) {
    // b.Text already holds Base64, and the true goes with that; writeBodyOf in round_trip.cpp
    // passes false along with text that is not yet encoded.
    detail::writeBody(out, b, {b.Text, true});
}

void writeJSON(std::string& out, const serializedRequest& r) {
    obj o(out);
    // r.Raw was encoded when the record was made, so it must not go through rawAsB64, which would
    // encode it a second time. The keys and their order here have to match writeRequest in
    // round_trip.cpp, which writes the same object without a record.
    o.b64("Raw", r.Raw);
    o.str("MethodPath", r.MethodPath);
    writeValues(o.key("Params"), r.Params);
    writeValues(o.key("Header"), r.Header);
    writeJSON(o.key("Body"), r.Body);
    o.num("Size", r.Size);
    o.num("CapturedSize", r.CapturedSize);
}

void writeJSON(std::string& out, const serializedResponse& r) {
    obj o(out);
    o.b64("Raw", r.Raw);
    o.str("Status", r.Status);
    writeValues(o.key("Header"), r.Header);
    writeJSON(o.key("Body"), r.Body);
    o.num("Size", r.Size);
    o.num("CapturedSize", r.CapturedSize);
}

void writeJSON(std::string& out, const serializedRoundTrip& rt) {
    obj o(out);
    o.str("EntryId", rt.EntryId);
    o.num("Duration", rt.Duration);
    o.num("Start", rt.Start);
    o.str("RemoteAddr", rt.RemoteAddr);
    writeJSON(o.key("Request"), rt.Request);
    writeJSON(o.key("Response"), rt.Response);
}

void writeJSON(std::string& out, const serializedSession& s) {
    obj o(out);
    o.num("Status", s.Status);
    o.str("LastError", s.LastError);
    o.str("Version", s.Version);
    // Tunnel names are data and not fixed keys, so this object is written by hand and each name
    // goes through appendJsonString. Two tunnels a and b give {"a":{...},"b":{...}}.
    auto& t = o.key("Tunnels");
    t += '{';
    bool first = true;
    for (const auto& [name, tun] : s.Tunnels) {
        if (!first) t += ',';
        first = false;
        appendJsonString(t, name);
        t += ':';
        // No call here ends the tunnel's object; that hangs on the scope of this variable, which
        // must stay inside the loop body so the object is complete before the next comma.
        obj to(t);
        to.str("URL", tun.URL);
        to.str("Proto", tun.Proto);
        writeMetrics(to.key("Metrics"), tun.Metrics);
        writeDefinition(to.key("Config"), tun.Config);
    }
    t += '}';
    writeMetrics(o.key("Metrics"), s.Metrics);
    o.str("PlanName", s.PlanName);
}

void writeJSON(std::string& out, const serializedUpdate& u) {
    obj o(out);
    o.num("Status", u.Status);
    o.str("Version", u.Version);
    o.str("Error", u.Error);
}

} // namespace tavro::serialize
