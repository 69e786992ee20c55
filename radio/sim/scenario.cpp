/*
 * Turns a JSON document into a Scenario, or into one sentence naming the first mistake found.
 * loadScenario reads the file and hands its text to parseScenario, which checks the top-level
 * settings, passes the events one at a time to parseEvent, and sorts frames and stuck receptions
 * by time at the end. parseEvent in turn gives a frame object to parseFrame. The checking
 * functions return an optional error text, where nullopt means success; callers stop at the first
 * error and pass it up, adding the event's index and the file's path on the way.
 */
#include "scenario.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <fstream>
#include <sstream>

namespace radiosim {
namespace {

namespace json = boost::json;
using Err = std::unexpected<std::string>;

// Joins message parts by appending (g++ 12 warns falsely about
// `"literal" + std::string` at high optimisation).
template <class... Parts> std::string cat(const Parts&... parts) {
    // The fold appends the parts from left to right. Numbers have to be turned into text by the
    // caller, since append takes only strings and views here.
    std::string s;
    (s.append(parts), ...);
    return s;
}

// The parser stores a number as one of three kinds, depending on how it is written and how large
// it is. Folding them into a double lets 5 and 5.0 pass alike; nullopt means the value is not a
// number.
std::optional<double> number(const json::value& v) {
    if (auto p = v.if_int64()) return static_cast<double>(*p);
    if (auto p = v.if_uint64()) return static_cast<double>(*p);
    if (auto p = v.if_double()) return *p;
    return std::nullopt;
}

// Reads an integer member within [lo, hi]; absent leaves `out` as it is.
std::optional<std::string> readInt(const json::object& o, std::string_view key, int64_t lo, int64_t hi,
                                   int64_t& out) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    auto n = number(it->value());
    // The range is checked before the cast below, which would be undefined for a double that does
    // not fit. The largest bound used here, 2^40, is exact as a double, so the comparison loses
    // nothing.
    if (!n || std::floor(*n) != *n || *n < static_cast<double>(lo) || *n > static_cast<double>(hi))
        return cat("\"", key, "\" must be an integer from ", std::to_string(lo), " to ", std::to_string(hi));
    out = static_cast<int64_t>(*n);
    return std::nullopt;
}

std::optional<std::string> readBool(const json::object& o, std::string_view key, bool& out) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    // Only a JSON boolean counts: 0 and 1 are refused, not converted.
    auto p = it->value().if_bool();
    if (!p) return cat("\"", key, "\" must be true or false");
    out = *p;
    return std::nullopt;
}

// An unknown key is an error because the readers treat an absent key as "use the default": a
// misspelt setting would otherwise be ignored without a word.
std::optional<std::string> checkKeys(const json::object& o, std::initializer_list<std::string_view> known,
                                     std::string_view where) {
    for (const auto& kv : o) {
        if (std::find(known.begin(), known.end(), std::string_view(kv.key())) == known.end())
            return cat("unknown key \"", std::string_view(kv.key()), "\" in ", where);
    }
    return std::nullopt;
}

// Two digits make one byte, the high one first: "1a" gives 1 * 16 + 10 = 26. An empty string
// yields an empty vector, which callers must tell apart from nullopt, the sign of an odd length or
// a bad digit.
std::optional<std::vector<uint8_t>> fromHex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Fills f from a frame object. On an error f may already be partly changed, so the caller has to
// discard it.
std::optional<std::string> parseFrame(const json::object& o, AirFrame& f) {
    if (auto e = checkKeys(o,
                           {"dst", "type", "src", "seq", "payload", "payload_hex", "hex", "snr", "rssi",
                            "snr_reg", "rssi_reg", "crc_error", "crc", "sf", "bw", "sync_word", "freq_mhz"},
                           "a frame"))
        return e;
    // The "hex" text already contains the header bytes, so a separate header field or payload
    // would contradict it. Its length is not held to a minimum, so a frame shorter than the four
    // header bytes can be described.
    if (o.contains("hex")) {
        for (auto k : {"dst", "type", "src", "seq", "payload", "payload_hex"})
            if (o.contains(k)) return cat("a frame given as \"hex\" cannot also give \"", k, "\"");
        auto s = o.at("hex").if_string();
        auto bytes = s ? fromHex(*s) : std::nullopt;
        if (!bytes) return "\"hex\" must be a string of hexadecimal digit pairs";
        f.bytes = *bytes;
    } else {
        int64_t dst = 1, type = 0x10, src = 2, seq = 0;
        // Each variable keeps its default when its key is absent, since readInt then leaves it
        // alone.
        for (auto [key, out] : {std::pair{"dst", &dst}, {"type", &type}, {"src", &src}, {"seq", &seq}})
            if (auto e = readInt(o, key, 0, 255, *out)) return e;
        // The header goes on the air in this order, and the payload is appended behind it.
        f.bytes = {static_cast<uint8_t>(dst), static_cast<uint8_t>(type), static_cast<uint8_t>(src),
                   static_cast<uint8_t>(seq)};
        if (o.contains("payload") && o.contains("payload_hex"))
            return "a frame gives either \"payload\" or \"payload_hex\"";
        if (auto it = o.find("payload"); it != o.end()) {
            auto s = it->value().if_string();
            if (!s) return "\"payload\" must be a string";
            f.bytes.insert(f.bytes.end(), s->begin(), s->end());
        }
        if (auto it = o.find("payload_hex"); it != o.end()) {
            auto s = it->value().if_string();
            auto bytes = s ? fromHex(*s) : std::nullopt;
            if (!bytes) return "\"payload_hex\" must be a string of hexadecimal digit pairs";
            f.bytes.insert(f.bytes.end(), bytes->begin(), bytes->end());
        }
    }
    // The limit includes the header, which leaves 251 bytes of payload when the frame is given by
    // fields.
    if (f.bytes.size() > 255) return "a frame holds at most 255 bytes";

    // readInt writes an int64_t, so the value passes through v. Loading v with the current default
    // first is what keeps that default when the key is absent.
    int64_t v = f.snrDb;
    if (auto e = readInt(o, "snr", -32, 31, v)) return e;
    f.snrDb = static_cast<int>(v);
    v = f.rssiDbm;
    if (auto e = readInt(o, "rssi", -200, 50, v)) return e;
    f.rssiDbm = static_cast<int>(v);
    for (auto [key, out] :
         {std::pair{"snr_reg", &f.snrReg}, {"rssi_reg", &f.rssiReg}, {"sync_word", &f.syncWord}}) {
        // readInt also reports success for an absent key, so presence is tested separately;
        // otherwise the optional would be set to 0 instead of staying empty, and empty has a
        // meaning of its own.
        if (o.contains(key)) {
            int64_t r = 0;
            if (auto e = readInt(o, key, 0, 255, r)) return e;
            *out = static_cast<uint8_t>(r);
        }
    }
    if (o.contains("sf")) {
        int64_t sf = 0;
        if (auto e = readInt(o, "sf", 6, 12, sf)) return e;
        f.sf = static_cast<uint8_t>(sf);
    }
    if (o.contains("bw")) {
        int64_t bw = 0;
        if (auto e = readInt(o, "bw", 0, 500, bw)) return e;
        // The range check above only ensures a whole number that fits; the three permitted widths
        // are settled here.
        if (bw != 125 && bw != 250 && bw != 500) return "\"bw\" must be 125, 250 or 500";
        f.bwKhz = static_cast<uint16_t>(bw);
    }
    if (auto it = o.find("freq_mhz"); it != o.end()) {
        auto n = number(it->value());
        if (!n || *n <= 0) return "\"freq_mhz\" must be a positive number";
        f.freqMhz = *n;
    }
    if (auto e = readBool(o, "crc_error", f.crcError)) return e;
    if (auto e = readBool(o, "crc", f.crcPresent)) return e;
    // A corrupt checksum implies that one was sent, so "crc_error" overrides "crc": false.
    if (f.crcError) f.crcPresent = true;
    return std::nullopt;
}

std::optional<std::string> parseEvent(const json::object& o, Scenario& sc) {
    // No accepted value is below 0, so a remaining -1 can only mean that the key was absent.
    int64_t at = -1;
    if (auto e = readInt(o, "at_ms", 0, int64_t(1) << 40, at)) return e;
    if (at < 0) return "every event needs \"at_ms\"";
    // The keys are counted by presence, not value: "stuck": false still makes this a stuck event.
    int kinds = int(o.contains("frame")) + int(o.contains("stuck")) + int(o.contains("busy_ms"));
    if (kinds != 1) return "an event gives exactly one of \"frame\", \"stuck\" and \"busy_ms\"";
    if (auto it = o.find("frame"); it != o.end()) {
        if (auto e = checkKeys(o, {"at_ms", "frame"}, "a frame event")) return e;
        auto fo = it->value().if_object();
        if (!fo) return "\"frame\" must be an object";
        AirFrame f;
        f.atMs = static_cast<uint64_t>(at);
        if (auto e = parseFrame(*fo, f)) return e;
        // The frame is added only after it has parsed completely, so a faulty one never enters the
        // list.
        sc.frames.push_back(std::move(f));
    } else if (o.contains("stuck")) {
        if (auto e = checkKeys(o, {"at_ms", "stuck", "dst"}, "a stuck event")) return e;
        bool stuck = false;
        if (auto e = readBool(o, "stuck", stuck)) return e;
        int64_t dst = 0;
        if (auto e = readInt(o, "dst", 0, 255, dst)) return e;
        // With "stuck": false the event is checked like any other but adds nothing.
        if (stuck) sc.stuck.push_back({static_cast<uint64_t>(at), static_cast<uint8_t>(dst)});
    } else {
        if (auto e = checkKeys(o, {"at_ms", "busy_ms", "rssi"}, "a busy event")) return e;
        int64_t ms = 0, rssi = -60;
        if (auto e = readInt(o, "busy_ms", 0, int64_t(1) << 40, ms)) return e;
        if (auto e = readInt(o, "rssi", -200, 50, rssi)) return e;
        sc.busy.push_back({static_cast<uint64_t>(at), static_cast<uint64_t>(ms), static_cast<int>(rssi)});
    }
    return std::nullopt;
}

} // namespace

std::expected<Scenario, std::string> parseScenario(std::string_view text) {
    boost::system::error_code ec;
    // This overload reports a syntax error through ec instead of throwing, which keeps every
    // failure on the same return path.
    json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) return Err(cat("invalid JSON: ", ec.message()));
    auto o = doc.if_object();
    if (!o) return Err("the scenario must be a JSON object");
    if (auto e = checkKeys(*o, {"chip", "end_ms", "noise_rssi_dbm", "wall_start", "temp_reg", "events"},
                           "the scenario"))
        return Err(*e);

    Scenario sc;
    // The struct's own default of 0 would mean an endless run; a document that leaves out "end_ms"
    // gets 60 seconds instead.
    sc.endMs = kDefaultEndMs;
    if (auto it = o->find("chip"); it != o->end()) {
        auto s = it->value().if_string();
        // A "chip" that is not a string leaves s null, fails all three comparisons and ends in the
        // same error as an unknown name.
        if (s && *s == "sx1276")
            sc.chip = Chip::SX1276;
        else if (s && *s == "sx1272")
            sc.chip = Chip::SX1272;
        else if (s && *s == "none")
            sc.chip = Chip::None;
        else
            return Err("\"chip\" must be \"sx1276\", \"sx1272\" or \"none\"");
    }
    // As with a frame's levels, the defaults are loaded first and copied back once all four have
    // passed.
    int64_t end = static_cast<int64_t>(sc.endMs), noise = sc.noiseRssiDbm, wall = sc.wallStart,
            temp = sc.tempReg;
    if (auto e = readInt(*o, "end_ms", 0, int64_t(1) << 40, end)) return Err(*e);
    if (auto e = readInt(*o, "noise_rssi_dbm", -200, 50, noise)) return Err(*e);
    if (auto e = readInt(*o, "wall_start", 0, int64_t(1) << 40, wall)) return Err(*e);
    if (auto e = readInt(*o, "temp_reg", 0, 255, temp)) return Err(*e);
    sc.endMs = static_cast<uint64_t>(end);
    sc.noiseRssiDbm = static_cast<int>(noise);
    sc.wallStart = wall;
    sc.tempReg = static_cast<uint8_t>(temp);

    if (auto it = o->find("events"); it != o->end()) {
        auto arr = it->value().if_array();
        if (!arr) return Err("\"events\" must be an array");
        // Events are numbered from 0 in the messages, in document order.
        for (size_t i = 0; i < arr->size(); ++i) {
            auto eo = (*arr)[i].if_object();
            if (!eo) return Err(cat("event ", std::to_string(i), " must be an object"));
            if (auto e = parseEvent(*eo, sc)) return Err(cat("event ", std::to_string(i), ": ", *e));
        }
    }
    // Events may be listed in any order. The stable sort keeps document order among those with
    // equal times; busy periods are not sorted.
    std::stable_sort(sc.frames.begin(), sc.frames.end(),
                     [](const AirFrame& a, const AirFrame& b) { return a.atMs < b.atMs; });
    std::stable_sort(sc.stuck.begin(), sc.stuck.end(),
                     [](const StuckEvent& a, const StuckEvent& b) { return a.atMs < b.atMs; });
    return sc;
}

std::expected<Scenario, std::string> loadScenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err(cat("cannot read the scenario file ", path));
    std::stringstream ss;
    ss << in.rdbuf();
    auto sc = parseScenario(ss.str());
    // The path goes in front of the parser's message, as in "scenario FILE: invalid JSON: ...".
    if (!sc) return Err(cat("scenario ", path, ": ", sc.error()));
    return sc;
}

} // namespace radiosim
