// The JSON records the web inspector receives: captured round trips, the
// tunnel session's state and the self-update state, plus the data embedded
// in the inspector's pages. The pages and the live feed share these, so the
// page scripts read one set of keys.
//
// Every record is written with its keys in a fixed order, maps sorted by key
// (an absent map is null), and "<", ">", "&" escaped as \u003c, \u003e,
// \u0026, because the same text is embedded in HTML pages.
#pragma once

#include "tavro/config/config.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/storage/storage.h"
#include "tavro/tunnel/tunnel.h"
#include "tavro/update/updater.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::serialize {

// What a browser receives at most per raw message and per body.
inline constexpr std::size_t maxHttpSizeForBrowser = 524288;
// A compressed body is decoded up to this many bytes; beyond it the body is
// reported as a decoding error rather than inflated without bound.
inline constexpr std::size_t maxDecodedBodySize = 32 << 20;

using ValuesMap = std::map<std::string, std::vector<std::string>>;

struct serializedBody {
    bool Binary = false;
    std::string RawContentType;
    std::string Encoding;
    std::string ContentType;
    std::string Text; // Base64
    std::string Error;
    std::int64_t ErrorOffset = 0;
    std::optional<ValuesMap> Form;
    std::int64_t Size = 0;
    std::int64_t CapturedSize = 0;
    std::int64_t DecodedSize = 0;
    std::int64_t DisplaySize = 0;
};

struct serializedRequest {
    std::string Raw; // Base64
    std::string MethodPath;
    ValuesMap Params;
    std::optional<ValuesMap> Header;
    serializedBody Body;
    std::int64_t Size = 0;
    std::int64_t CapturedSize = 0;
};

struct serializedResponse {
    std::string Raw; // Base64
    std::string Status;
    std::optional<ValuesMap> Header;
    serializedBody Body;
    std::int64_t Size = 0;
    std::int64_t CapturedSize = 0;
};

struct serializedRoundTrip {
    std::string EntryId;
    std::int64_t Duration = 0; // nanoseconds
    std::int64_t Start = 0;    // Unix seconds
    std::string RemoteAddr;
    serializedRequest Request;
    serializedResponse Response;
};

struct serializedTunnel {
    std::string URL;
    std::string Proto;
    metrics::tunnelMetricsSnapshot Metrics;
    TunnelConfigPtr Config;
};

struct serializedSession {
    int Status = 0;
    std::string LastError;
    std::string Version;
    std::map<std::string, serializedTunnel> Tunnels;
    metrics::tunnelMetricsSnapshot Metrics;
    std::string PlanName;
};

struct serializedUpdate {
    int Status = 0;
    std::string Version;
    std::string Error;
};

// Message head and captured bytes, as serializeBody needs them.
struct bodyHeaders {
    std::string_view contentEncoding;
    std::string_view contentType;
};

serializedRoundTrip serializeRoundTrip(const storage::InspectEntry& entry);
// The JSON text of serializeRoundTrip(entry), written straight from the
// entry into out: no record in between, Base64 encoded in place. What the
// live feed and the Inspect page send.
void writeRoundTripJSON(std::string& out, const storage::InspectEntry& entry);
serializedBody serializeBody(bodyHeaders headers, std::string_view bytes, std::int64_t size,
                             std::size_t limit = maxHttpSizeForBrowser);
// The first limit bytes of bytes as standard Base64 with padding.
std::string encodeAndTruncate(std::string_view bytes, std::size_t limit);
serializedSession newSerializedSession(const tunnelSessionState& state);
serializedUpdate newSerializedUpdate(const update::updateState& state);

// Form and query decoding: every pair that decodes, and the text of the
// first pair that does not.
struct parsedForm {
    ValuesMap values;
    std::string error;
};
parsedForm parseQuery(std::string_view query);

// Header names as they are usually written: "content-type" becomes
// "Content-Type". A name with a character outside the token set is kept
// as it is.
std::string canonicalHeaderKey(std::string_view name);

// JSON text of each record.
void writeJSON(std::string& out, const serializedBody& b);
void writeJSON(std::string& out, const serializedRequest& r);
void writeJSON(std::string& out, const serializedResponse& r);
void writeJSON(std::string& out, const serializedRoundTrip& rt);
void writeJSON(std::string& out, const serializedSession& s);
void writeJSON(std::string& out, const serializedUpdate& u);
template <class T> std::string toJSON(const T& record) {
    std::string out;
    writeJSON(out, record);
    return out;
}

// The data embedded in the pages.
// {"Session": ..., "Update": ...}
std::string commonJSON(const tunnelSessionState& session, const update::updateState& update);
// {"RoundTrips": [...]}: the 20 newest entries, newest first.
Result<std::string> inspectPageJSON(storage::Storage& store);
inline constexpr int inspectPageEntries = 20;
// {"Config": ..., "Version": ...}: the configuration without the account
// token, the tunnel sections and the TLS settings, proxy passwords masked.
std::string statusPageJSON(const Config& config, std::string_view version);
// A proxy URL with its password, if any, replaced by "xxxxx".
std::string maskProxyPassword(std::string_view url);

} // namespace tavro::serialize
