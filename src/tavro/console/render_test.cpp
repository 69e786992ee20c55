/*
 * Checks the display's layout without a terminal. Most tests start from base(), set a few snapshot
 * fields, render to a Grid, and compare either single cells, for colours and exact placement, or
 * whole rows turned back into text by row() and rows(). The row numbers follow from base(): header
 * 0, status 2, version 3, metrics 5 and 6, request block from 8, with each optional row pushing
 * the later ones down. The last tests check the helpers that fill a snapshot from live state.
 */
#include "tavro/config/config.h"
#include "tavro/console/render.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/update/updater.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavro::console {
namespace {

// Encodes one character so that grid cells can be compared with string literals. The lead byte
// carries the top bits and each following byte six more: U+20AC gives E2, 82, AC.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// A row as text, trailing blanks dropped.
std::string row(const Grid& g, int r) {
    std::string s;
    for (int c = 0; c < g.width(); c++)
        s += utf8(g.at(c, r).ch);
    // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the result is
    // empty.
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

std::vector<std::string> rows(const Grid& g) {
    std::vector<std::string> out;
    for (int r = 0; r < g.height(); r++)
        out.push_back(row(g, r));
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

// A fresh session at 80x24: no account, no update, no region.
Snapshot base() {
    Snapshot s;
    s.width = 80;
    s.height = 24;
    s.version = "2.2.8";
    s.status = sessionStatus::online;
    return s;
}

std::string pad(std::string label, std::string value) {
    // Values start at column 30. The label is a copy, so it can be filled in place; one over 30
    // characters would be cut.
    label.resize(30, ' ');
    return label + value;
}

// Texts placed at their columns, blanks between them.
std::string place(std::vector<std::pair<int, std::string>> parts) {
    std::string s;
    for (auto& [col, text] : parts) {
        // Grows the string first, because replace throws when col lies past the end. "GET" with
        // "/" at 7 is widened from three characters to seven.
        if (static_cast<int>(s.size()) < col) s.resize(col, ' ');
        s.replace(col, text.size(), text);
    }
    return s;
}

const std::string metricsHeader = pad("Connections", "ttl     opn     rt1     rt5     p50     p90");
const std::string zeroMetrics = pad("", "0       0       0.00    0.00    0.00    0.00");

TEST(Render, HeaderPlacesTheHintSixteenColumnsFromTheRightEdge) {
    struct Case {
        int width;
        int hintColumn;
    };
    // The hint has 16 characters, so it starts at width - 16: 80 gives 64, 40 gives 24, and 21
    // gives 5, right behind the five letters of the name.
    for (auto c : {Case{80, 64}, Case{40, 24}, Case{21, 5}}) {
        auto s = base();
        s.width = c.width;
        auto g = render(s);
        EXPECT_EQ(row(g, 0).substr(0, 5), "tavro") << c.width;
        EXPECT_EQ(g.at(0, 0).fg, accentBold);
        EXPECT_EQ(row(g, 0).substr(c.hintColumn), "(Ctrl+C to quit)") << c.width;
        EXPECT_EQ(g.at(c.hintColumn, 0).fg, normal);
    }
    // Narrower than the hint: its start falls off the left edge.
    auto s = base();
    s.width = 10;
    // 10 - 16 is -6, so the six characters "(Ctrl+" land left of column 0 and are dropped. The
    // other ten fill the row, name included, so the hint has to be drawn after the name.
    EXPECT_EQ(row(render(s), 0), "C to quit)");
}

// Rows that have no value take no space: the ones below move up, and one empty row still separates
// them from the metrics.
TEST(Render, MasterViewRowsFollowWhatIsKnown) {
    struct Case {
        const char* name;
        void (*setup)(Snapshot&);
        std::vector<std::string> want;
    };
    const std::string hint = std::string(64, ' ') + "(Ctrl+C to quit)";
    const std::string header = "tavro" + hint.substr(5);
    std::vector<Case> cases = {
        {"nothing optional",
         [](Snapshot&) {},
         {header, "", pad("Session Status", "online"), pad("Version", "2.2.8"), "", metricsHeader,
          zeroMetrics}},
        {"account, update, region, web interface and two tunnels sorted by URL",
         [](Snapshot& s) {
             s.accountName = "Ada";
             s.planName = "Free";
             s.updateText = "applying update, please wait";
             s.region = Region{"Europe", "eu"};
             s.webAddr = "127.0.0.1:4040";
             // Given out of order: ':' sorts before 's', so the http URL is expected first.
             s.tunnels = {{"https://b.example", "localhost:8080"}, {"http://b.example", "localhost:8080"}};
         },
         {header, "", pad("Session Status", "online"), pad("Account", "Ada (Plan: Free)"),
          pad("Update", "applying update, please wait"), pad("Version", "2.2.8"),
          pad("Region", "Europe (eu)"), pad("Web Interface", "http://127.0.0.1:4040"),
          pad("Forwarding", "http://b.example -> localhost:8080"),
          pad("Forwarding", "https://b.example -> localhost:8080"), "", metricsHeader, zeroMetrics}},
        {"update row alone moves the version down by one",
         [](Snapshot& s) { s.updateText = "update complete, restart for new version!"; },
         {header, "", pad("Session Status", "online"),
          pad("Update", "update complete, restart for new version!"), pad("Version", "2.2.8"), "",
          metricsHeader, zeroMetrics}},
    };
    for (const auto& c : cases) {
        auto s = base();
        c.setup(s);
        EXPECT_EQ(rows(render(s)), c.want) << c.name;
    }
}

TEST(Render, RowColours) {
    auto s = base();
    s.updateText = "update available (version 9.9.9, Ctrl-U to update)";
    s.accountName = "Ada";
    // Status is row 2, account 3, update 4 and version 5. Columns 0 and 30 of the update row cover
    // both its label and its value.
    auto g = render(s);
    EXPECT_EQ(g.at(0, 2).fg, normal); // the status label
    EXPECT_EQ(g.at(0, 3).fg, normal); // account
    EXPECT_EQ(g.at(0, 4).fg, notice); // the whole update row
    EXPECT_EQ(g.at(30, 4).fg, notice);
    EXPECT_EQ(g.at(0, 5).fg, normal); // version
}

TEST(Render, SessionStatusColoursAndTheErrorAtColumn43) {
    struct Case {
        sessionStatus status;
        std::string text;
        Color color;
    };
    for (const auto& c :
         {Case{sessionStatus::connecting, "connecting", accent}, Case{sessionStatus::online, "online", good},
          Case{sessionStatus::reconnecting, "reconnecting", bad},
          Case{sessionStatus::shutdown, "shutdown", bad}}) {
        auto s = base();
        s.status = c.status;
        // Set for every status, so the other cases also prove that the error shows only while
        // reconnecting.
        s.lastError = "connection refused";
        auto g = render(s);
        std::string want = pad("Session Status", c.text);
        if (c.status == sessionStatus::reconnecting) {
            // "reconnecting" ends at column 41, so one blank, column 42, separates it from the
            // error.
            want.resize(43, ' ');
            want += "(connection refused)";
        }
        EXPECT_EQ(row(g, 2), want) << c.text;
        for (int col = 30; col < static_cast<int>(want.size()); col++)
            if (want[col] != ' ') {
                EXPECT_EQ(g.at(col, 2).fg, c.color) << c.text << " column " << col;
            }
    }
}

TEST(Render, MetricsRow) {
    auto s = base();
    s.conns.count = 1234;
    s.conns.gauge = 7;
    s.conns.rate1 = 0.5;
    s.conns.rate5 = 12.25;
    // Durations come in nanoseconds and show as seconds with two decimals: 1.5e9 becomes 1.50 and
    // 250e6 becomes 0.25.
    s.conns.p50 = 1.5e9;
    s.conns.p90 = 250e6;
    auto g = render(s);
    EXPECT_EQ(row(g, 5), metricsHeader);
    EXPECT_EQ(row(g, 6), pad("", "1234    7       0.50    12.25   1.50    0.25"));
}

RequestRow req(std::string method, std::string path, std::optional<std::string> status) {
    return {std::move(method), std::move(path), std::move(status)};
}

// In the cases below, m is the longest method, s the status length and p the width of the path
// column. The path starts at m + 1 and the status at m + p + 2. With width 40, m = 3 and p = 22,
// the status starts at 27 and its 13 characters end exactly at the edge.
TEST(Render, RequestBlockColumns) {
    struct Case {
        const char* name;
        int width;
        std::vector<RequestRow> reqs;
        std::vector<std::string> want; // from the block's first row
    };
    std::string longPath = "/" + std::string(60, 'a');
    std::vector<Case> cases = {
        // m = 6, p = 29 - 6 = 23 so the status starts at column 31.
        {"short paths pad to 29 - m",
         80,
         {req("DELETE", "/x", "204 No Content"), req("GET", "/", "200 OK")},
         {"HTTP Requests", "-------------", "", place({{0, "DELETE"}, {7, "/x"}, {31, "204 No Content"}}),
          place({{0, "GET"}, {7, "/"}, {31, "200 OK"}})}},
        // m = 3, s = 13: p = 40 - 3 - 13 - 2 = 22.
        {"a long path is cut to the screen, without an ellipsis",
         40,
         {req("GET", longPath, "404 Not Found")},
         {"HTTP Requests", "-------------", "", "GET " + longPath.substr(0, 22) + " 404 Not Found"}},
        // Outstanding responses do not count for s: p = 80 - 4 - 0 - 2 = 74.
        {"outstanding response",
         80,
         {req("POST", longPath, std::nullopt)},
         {"HTTP Requests", "-------------", "", "POST " + longPath}},
        // Hardly room for the path: p = 12 - 3 - 6 - 2 = 1.
        {"width 12",
         12,
         {req("GET", "/abc", "200 OK")},
         {"HTTP Requests", "-------------", "", "GET / 200 OK"}},
    };
    for (const auto& c : cases) {
        auto s = base();
        s.width = c.width;
        s.height = 30;
        s.requests = c.reqs;
        auto got = rows(render(s));
        std::vector<std::string> block(got.begin() + 8, got.end());
        // Rows of the block are cut at the screen's edge.
        auto want = c.want;
        for (auto& w : want)
            if (static_cast<int>(w.size()) > c.width) w.resize(c.width);
        EXPECT_EQ(block, want) << c.name;
    }
}

TEST(Render, StatusColoursByFirstDigitAndPlainMethodAndPath) {
    auto s = base();
    s.requests = {req("GET", "/a", "404 Not Found"), req("GET", "/b", "503 Service Unavailable"),
                  req("GET", "/c", "301 Moved Permanently"), req("GET", "/d", "200 OK")};
    auto g = render(s);
    int first = 11; // the block starts after the metrics and an empty row
    // Stops here if the block has moved, since the colours below would then be read from the wrong
    // rows.
    ASSERT_EQ(row(g, first - 3), "HTTP Requests");
    // m = 3, p = 26: status at column 31.
    std::vector<Color> want = {notice, bad, accent, normal};
    // Leading 4, 5, 3 and 2 map to notice, bad, accent and normal. Only the status is coloured:
    // column 0 is the method and column 4 the path.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g.at(31, first + i).fg, want[i]) << i;
        EXPECT_EQ(g.at(0, first + i).fg, normal);
        EXPECT_EQ(g.at(4, first + i).fg, normal);
    }
}

TEST(Render, RowsBeyondTheScreenAreNotDrawn) {
    auto s = base();
    // Row 11, the last one on a screen of 12, is also the first request row, so one of the ten
    // requests is drawn.
    s.height = 12;
    for (int i = 0; i < 10; i++)
        s.requests.push_back(req("GET", "/" + std::to_string(i), "200 OK"));
    auto g = render(s);
    EXPECT_EQ(g.height(), 12);
    EXPECT_EQ(row(g, 11), place({{0, "GET"}, {4, "/0"}, {31, "200 OK"}}));
}

TEST(Render, MultiByteCharactersArePlacedByByteOffset) {
    auto s = base();
    // "é" is two bytes, "€" three: each leaves the following cells as they
    // were (blank), and the next character lands at its byte offset.
    s.requests = {req("GET", "/\xC3\xA9x\xE2\x82\xACy", "200 OK")};
    auto g = render(s);
    int r = 11;
    // The path starts at column 4. Its characters have byte offsets 0, 1, 3, 4 and 7, hence
    // columns 4, 5, 7, 8 and 11.
    EXPECT_EQ(g.at(4, r).ch, U'/');
    EXPECT_EQ(g.at(5, r).ch, U'\u00e9');
    EXPECT_EQ(g.at(6, r).ch, U' ');
    EXPECT_EQ(g.at(7, r).ch, U'x');
    EXPECT_EQ(g.at(8, r).ch, U'\u20ac');
    EXPECT_EQ(g.at(9, r).ch, U' ');
    EXPECT_EQ(g.at(10, r).ch, U' ');
    EXPECT_EQ(g.at(11, r).ch, U'y');
}

// Two limits apply in turn, p characters and then p bytes. With p = 4, "/a\xFF\xC3\xA9zz" is cut
// to four characters in five bytes, still too many, and the cut by bytes stops at the invalid one,
// leaving "/a". "/a\xFFz" already fits in four bytes, so its invalid byte is kept.
TEST(Render, TruncatePath) {
    struct Case {
        std::string path;
        int p;
        std::string want;
    };
    std::vector<Case> cases = {
        {"/abc", 10, "/abc"},
        {"/abcdef", 4, "/abc"},
        {"/abc", 4, "/abc"},
        // Two characters in three bytes: the slash alone fits in two bytes.
        {"/\xC3\xA9", 2, "/"},
        {"/\xC3\xA9", 3, "/\xC3\xA9"},
        // Four characters, more than p bytes: whole characters up to p bytes.
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},
        // An invalid byte ends the byte-wise cut.
        {"/a\xFF\xC3\xA9zz", 4, "/a"},
        {"/a\xFFz", 4, "/a\xFFz"},
        {"/abc", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncatePath(c.path, c.p), c.want) << c.path << " p=" << c.p;
}

TEST(Render, EveryCellTakesTheConfiguredBackground) {
    for (auto bg : {black, transparent}) {
        auto s = base();
        s.background = bg;
        s.requests = {req("GET", "/", "200 OK")};
        auto g = render(s);
        for (int r = 0; r < g.height(); r++)
            for (int c = 0; c < g.width(); c++) {
                ASSERT_EQ(g.at(c, r).bg, bg) << c << "," << r;
                // Cleared cells: a space drawn in the background colour.
                if (r == 23) {
                    // Row 23 lies below everything drawn, so its cells are only cleared. The index
                    // alone is compared, because clear() copies just that into the foreground.
                    ASSERT_EQ(g.at(c, r).fg.index, bg.index);
                }
            }
    }
    EXPECT_EQ(backgroundFor("black"), black);
    EXPECT_EQ(backgroundFor("transparent"), transparent);
    EXPECT_EQ(backgroundFor("pink"), std::nullopt);
}

TEST(Render, UpdateTexts) {
    // One state goes through all the phases. The version stays set after the first, yet the later
    // texts do not show it, and err appears only for a failure.
    update::updateState u;
    EXPECT_EQ(updateText(u), std::nullopt);
    u.version = "2.3.0";
    u.status = update::UpdateStatus::available;
    EXPECT_EQ(updateText(u), "update available (version 2.3.0, Ctrl-U to update)");
    u.status = update::UpdateStatus::applying;
    EXPECT_EQ(updateText(u), "applying update, please wait");
    u.status = update::UpdateStatus::applied;
    EXPECT_EQ(updateText(u), "update complete, restart for new version!");
    u.status = update::UpdateStatus::failed;
    u.err = Error("permission denied");
    EXPECT_EQ(updateText(u), "update failed (error: permission denied)");
}

TEST(Render, RegionOnlyForADefaultServerAddress) {
    Config c;
    c.Region = "eu";
    c.ServerAddr = "tunnel.eu.tavro.io:443";
    auto r = regionOf(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->displayName, "Europe");
    EXPECT_EQ(r->code, "eu");
    c.ServerAddr = "tunnel.us.tavro.io:443";
    c.Region = "us";
    EXPECT_EQ(regionOf(c)->displayName, "United States");
    // Region is still "us" here: the address alone decides that no region is shown.
    c.ServerAddr = "127.0.0.1:4443";
    EXPECT_FALSE(regionOf(c));

    auto s = base();
    s.region = Region{"Europe", "eu"};
    EXPECT_EQ(row(render(s), 4), pad("Region", "Europe (eu)"));
}

TEST(Render, RequestRowFromACapturedRoundTrip) {
    // Builds a captured exchange from a target and an optional status, using one builder for both
    // heads. Without a status e.Response stays unset, which is how an outstanding request looks.
    auto entry = [](std::string target, std::optional<std::pair<unsigned, std::string>> status) {
        inspect::HeadBuilder b;
        b.startRequest(boost::beast::http::verb::get, "GET", target, 11);
        auto rq = std::make_shared<inspect::Request>();
        rq->Request = b.finish<true>();
        storage::InspectEntry e;
        e.Request = rq;
        if (status) {
            b.startResponse(status->first, status->second, 11);
            auto rs = std::make_shared<inspect::Response>();
            rs->Response = b.finish<false>();
            e.Response = rs;
        }
        return requestRow(e);
    };
    auto r = entry("/caf%C3%A9/x?q=1&r=2", std::pair<unsigned, std::string>{404, "Not Found"});
    EXPECT_EQ(r.method, "GET");
    // The query goes, and %C3%A9 is decoded to the two bytes of é.
    EXPECT_EQ(r.path, "/caf\xC3\xA9/x");
    EXPECT_EQ(r.status, "404 Not Found");
    EXPECT_EQ(entry("http://example.com/abs?x", std::nullopt).path, "/abs");
    EXPECT_EQ(entry("/", std::nullopt).status, std::nullopt);
    // An empty reason leaves the code alone, with no blank behind it.
    EXPECT_EQ(entry("/", std::pair<unsigned, std::string>{200, ""}).status, "200");
}

} // namespace
} // namespace tavro::console
