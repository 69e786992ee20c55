/*
 * Lays out one screen: render() turns a Snapshot into a Grid of cells and touches neither terminal
 * nor session, so equal snapshots give equal frames. The title and status sit on fixed rows; below
 * them a running row counter closes the gaps left by optional lines, and the request table comes
 * last. The other public functions prepare what a snapshot holds: background, update text, region
 * and request rows. An empty optional from them means there is nothing to show, and render() then
 * leaves the line out.
 */
#include "tavro/console/render.h"

#include "log/text.h"
#include "tavro/config/config.h"
#include "tavro/config/defaults.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/update/updater.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/printf.h>

namespace tavro::console {

namespace {

// Values start in this column; labels are padded to it.
constexpr int valueColumn = 30;
// Where the error of a reconnecting session starts on the status row.
constexpr int errorColumn = 43;
// quitHintWidth must match the length of this text, as it places the hint against the right edge:
// on 80 columns it starts in column 64.
constexpr std::string_view quitHint = "(Ctrl+C to quit)";
constexpr int quitHintWidth = 16;

// Sets len to the bytes taken by the character at i, which must lie inside s, and tells whether
// that byte could not be decoded. A genuine U+FFFD in the text takes three bytes, so a length of 1
// tells the two apart.
bool invalidAt(std::string_view s, std::size_t i, std::size_t& len) {
    char32_t cp;
    len = log::text::decodeRune(s, i, cp);
    return cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}

// Counts decoded characters, not bytes: "/é" is 2 although it takes 3 bytes. An undecodable byte
// counts as one.
int characters(std::string_view s) {
    int n = 0;
    for (std::size_t i = 0; i < s.size(); n++) {
        std::size_t len;
        invalidAt(s, i, len);
        i += len;
    }
    return n;
}

Color statusColor(sessionStatus s) {
    switch (s) {
    case sessionStatus::connecting:
        return accent;
    case sessionStatus::online:
        return good;
    default:
        return bad;
    }
}

Color httpStatusColor(std::string_view status) {
    // An empty status has no first character to read, so it takes the default colour, as 2xx does.
    switch (status.empty() ? '\0' : status[0]) {
    case '3':
        return accent;
    case '4':
        return notice;
    case '5':
        return bad;
    default:
        return normal;
    }
}

void renderRequests(termView& v, int top, const std::vector<RequestRow>& rows) {
    v.print(0, top, "HTTP Requests");
    v.print(0, top + 1, "-------------");
    int m = 0, s = 0, longestPath = 0;
    for (const auto& r : rows) {
        m = std::max(m, static_cast<int>(r.method.size()));
        if (r.status) s = std::max(s, static_cast<int>(r.status->size()));
        longestPath = std::max(longestPath, characters(r.path));
    }
    // The path column fills up to column 29 at least, grows with the longest path, and gives way
    // so that the status still fits; the 2 is for the gaps around it. With GET, "404 Not Found",
    // path /999 and 80 columns: the smaller of 26 and 80 - 3 - 13 - 2 = 62 is 26, so paths start
    // in column 4 and statuses in column 31.
    int p = std::min(std::max(29 - m, longestPath), v.width() - m - s - 2);
    for (std::size_t i = 0; i < rows.size(); i++) {
        const auto& r = rows[i];
        int row = top + 3 + static_cast<int>(i);
        v.print(0, row, r.method);
        if (p > 0) v.print(m + 1, row, truncatePath(r.path, p));
        if (r.status) v.printColor(httpStatusColor(*r.status), m + p + 2, row, *r.status);
    }
}

} // namespace

// Cuts first to p characters, then, if those take more than p bytes, back to the whole characters
// that fit in p bytes. For "/éé" and p = 4 the first step keeps all 3 characters, but they take 5
// bytes, so "/é" is left. The second step also ends at an undecodable byte.
std::string truncatePath(std::string_view path, int p) {
    if (p <= 0) return {};
    std::size_t end = 0;
    for (int n = 0; end < path.size() && n < p; n++) {
        std::size_t len;
        invalidAt(path, end, len);
        end += len;
    }
    std::string_view cut = path.substr(0, end);
    if (cut.size() > static_cast<std::size_t>(p)) {
        std::size_t fit = 0;
        while (fit < cut.size()) {
            std::size_t len;
            if (invalidAt(cut, fit, len) || fit + len > static_cast<std::size_t>(p)) break;
            fit += len;
        }
        cut = cut.substr(0, fit);
    }
    return std::string(cut);
}

Grid render(const Snapshot& s) {
    Grid grid(s.width, s.height);
    termView v(grid, 0, 0, s.width, s.height, normal, s.background);
    v.clear();

    v.printColor(accentBold, 0, 0, "tavro");
    v.print(s.width - quitHintWidth, 0, quitHint);

    Color sc = statusColor(s.status);
    v.print(0, 2, fmt::sprintf("%-30s", "Session Status"));
    v.printColor(sc, valueColumn, 2, to_string(s.status));
    if (s.status == sessionStatus::reconnecting && !s.lastError.empty())
        v.printColor(sc, errorColumn, 2, fmt::format("({})", s.lastError));

    // Each line that is present takes the next row; without an account, the update or version line
    // moves up to row 3.
    int row = 3;
    if (!s.accountName.empty())
        v.print(0, row++, fmt::sprintf("%-30s%s (Plan: %s)", "Account", s.accountName, s.planName));
    if (s.updateText) v.printColor(notice, 0, row++, fmt::sprintf("%-30s%s", "Update", *s.updateText));
    v.print(0, row++, fmt::sprintf("%-30s%s", "Version", s.version));
    if (s.region)
        v.print(0, row++, fmt::sprintf("%-30s%s (%s)", "Region", s.region->displayName, s.region->code));
    if (s.webAddr) v.print(0, row++, fmt::sprintf("%-30shttp://%s", "Web Interface", *s.webAddr));

    // Sorted on a copy, as the snapshot is const. Tunnels with the same URL keep their given
    // order.
    auto tunnels = s.tunnels;
    std::stable_sort(tunnels.begin(), tunnels.end(),
                     [](const TunnelRow& a, const TunnelRow& b) { return a.url < b.url; });
    for (const auto& t : tunnels)
        v.print(0, row++, fmt::sprintf("%-30s%s -> %s", "Forwarding", t.url, t.local));
    row++;

    v.print(0, row++,
            fmt::sprintf("%-30s%-8s%-8s%-8s%-8s%-8s%-8s", "Connections", "ttl", "opn", "rt1", "rt5", "p50",
                         "p90"));
    const auto& c = s.conns;
    // The values must keep the order of the headings above: ttl is the count, opn the gauge. The
    // percentiles are scaled down by 1e9, so 1500000000 shows as 1.50.
    v.print(0, row++,
            fmt::sprintf("%-30s%-8d%-8d%-8.2f%-8.2f%-8.2f%-8.2f", "", c.count, c.gauge, c.rate1, c.rate5,
                         c.p50 / 1e9, c.p90 / 1e9));
    row++;

    if (!s.requests.empty()) renderRequests(v, row, s.requests);
    return grid;
}

// An unknown name gives no colour, which leaves the choice of a fallback to the caller.
std::optional<Color> backgroundFor(std::string_view name) {
    if (name == "black") return black;
    if (name == "transparent") return transparent;
    return std::nullopt;
}

std::optional<std::string> updateText(const update::updateState& u) {
    using update::UpdateStatus;
    switch (u.status) {
    case UpdateStatus::available:
        return fmt::format("update available (version {}, Ctrl-U to update)", u.version);
    case UpdateStatus::applying:
        return "applying update, please wait";
    case UpdateStatus::applied:
        return "update complete, restart for new version!";
    case UpdateStatus::failed:
        // The error may be missing even in the failed state; the parentheses then show no message.
        return fmt::format("update failed (error: {})", u.err ? u.err->message() : "");
    default:
        return std::nullopt;
    }
}

std::optional<Region> regionOf(const Config& cfg) {
    // The address decides, not the region setting: a server address set to
    // another region's default is that region's server.
    for (const auto& r : defaults::regions)
        if (r.serverAddr == cfg.ServerAddr) return Region{std::string(r.displayName), std::string(r.code)};
    // An address that matches no region's default exactly gets no Region line.
    return std::nullopt;
}

namespace {

// The parsed path comes back percent-decoded and without the query: "/a%20b?x=1" gives "/a b". A
// target that does not parse, such as "/a|b?x=1", is cut at the '?' and otherwise left as sent.
std::string urlPath(std::string_view target) {
    auto u = boost::urls::parse_uri_reference(target);
    if (u) return std::string(u->path());
    return std::string(target.substr(0, target.find('?')));
}

} // namespace

// Either half of an entry may be missing. Without a response the status stays unset, and the table
// shows the method and path alone.
RequestRow requestRow(const storage::InspectEntry& e) {
    RequestRow r;
    if (e.Request && e.Request->Request) {
        r.method = std::string(e.Request->Request->method_string());
        r.path = urlPath(e.Request->Request->target());
    }
    if (e.Response && e.Response->Response) {
        const auto& h = *e.Response->Response;
        r.status = std::to_string(h.result_int());
        // The reason phrase is optional in HTTP/1.1, so a response without one shows just "404",
        // with no trailing blank.
        if (!h.reason().empty()) *r.status += fmt::format(" {}", h.reason());
    }
    return r;
}

} // namespace tavro::console
