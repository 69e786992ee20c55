// What the display shows, as plain values (a snapshot of the session, the
// store, the update state and the settings), and the render that lays it out
// into a grid of cells. Building the snapshot reads the live components;
// rendering reads nothing else, so every screen can be checked without a
// terminal.
#pragma once

#include "tavro/console/screen.h"
#include "tavro/metrics/tunnel_metrics.h"
#include "tavro/tunnel/tunnel.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {
struct Config;
namespace storage {
struct InspectEntry;
}
namespace update {
struct updateState;
}
} // namespace tavro

namespace tavro::console {

struct TunnelRow {
    std::string url;
    std::string local;
};

struct RequestRow {
    std::string method;
    std::string path;                  // the URL path, without the query
    std::optional<std::string> status; // "404 Not Found"; none while outstanding
};

struct Region {
    std::string displayName;
    std::string code;
};

struct Snapshot {
    int width = 0;
    int height = 0;
    Color background = black;

    sessionStatus status = sessionStatus::connecting;
    std::string lastError; // shown while reconnecting
    std::string accountName, planName;
    std::optional<std::string> updateText;
    std::string version;
    std::optional<Region> region;
    std::optional<std::string> webAddr;
    std::vector<TunnelRow> tunnels; // in any order
    metrics::connMetricsSnapshot conns;
    std::vector<RequestRow> requests; // newest first
};

// The whole screen for s.
Grid render(const Snapshot& s);

// The first p characters of path, then cut further to the whole characters
// that fit in p bytes; never an ellipsis.
std::string truncatePath(std::string_view path, int p);

// The background for a console_ui_color value; none for a value the display
// does not know.
std::optional<Color> backgroundFor(std::string_view name);

// The update row's text; none while nothing is known.
std::optional<std::string> updateText(const update::updateState& u);

// The region row, shown only for a region's default server address.
std::optional<Region> regionOf(const Config& cfg);

// The request list's row for a captured round trip.
RequestRow requestRow(const storage::InspectEntry& e);

} // namespace tavro::console
