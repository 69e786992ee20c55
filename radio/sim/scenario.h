// What the simulated transceiver is and what happens on the air around it.
//
// A scenario is read from a JSON document:
//   {"chip": "sx1276" | "sx1272" | "none",     default "sx1276"
//    "end_ms": 60000,                           virtual time at which the program exits (status 0);
//                                               default 60000, 0 = never
//    "noise_rssi_dbm": -110,                    channel RSSI when nothing is on the air
//    "wall_start": 1700000000,                  Unix seconds of virtual time 0 (default
//                                               1700000000 = 2023-11-14T22:13:20Z)
//    "temp_reg": 25,                            raw temperature register (default 25)
//    "events": [ ... ]}
// Events, each with "at_ms":
//   {"frame": {...}}      a frame starts on the air (see below)
//   {"stuck": true, "dst": 0}
//                         the next reception from then on shows a valid header and
//                         its first bytes (destination "dst", default 0 = broadcast)
//                         but never completes
//   {"busy_ms": 800, "rssi": -60}
//                         the channel is busy for CAD, and RSSI reads "rssi" dBm
//                         (default -60), for that long
// A frame is either its header fields "dst" (default 1), "type" (default 16),
// "src" (default 2), "seq" (default 0) with "payload" (text) or "payload_hex",
// or the whole frame as "hex". Optional: "snr" (dB, default 8) and "rssi"
// (dBm, default -60) as the driver should report them, or the raw registers
// "snr_reg" / "rssi_reg"; "crc_error": true for a corrupt frame; "crc": false
// for a frame sent without payload CRC; and "sf", "bw" (kHz), "sync_word",
// "freq_mhz": the frame is only received when the receiver is set the same
// (absent: it matches whatever the receiver uses).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radiosim {

enum class Chip { SX1276, SX1272, None };

struct AirFrame {
    uint64_t atMs = 0;
    std::vector<uint8_t> bytes;
    bool crcError = false;
    bool crcPresent = true;
    int snrDb = 8;
    int rssiDbm = -60;
    std::optional<uint8_t> snrReg;
    std::optional<uint8_t> rssiReg;
    std::optional<uint8_t> sf;
    std::optional<uint16_t> bwKhz;
    std::optional<uint8_t> syncWord;
    std::optional<double> freqMhz;
};

struct StuckEvent {
    uint64_t atMs = 0;
    uint8_t dst = 0;
};

struct BusyEvent {
    uint64_t atMs = 0;
    uint64_t durationMs = 0;
    int rssiDbm = -60;
};

inline constexpr int64_t kDefaultWallStart = 1700000000;
inline constexpr uint64_t kDefaultEndMs = 60000;

struct Scenario {
    Chip chip = Chip::SX1276;
    uint64_t endMs = 0; // 0: the clock runs for ever
    int noiseRssiDbm = -110;
    int64_t wallStart = kDefaultWallStart;
    uint8_t tempReg = 25;
    std::vector<AirFrame> frames;  // sorted by start
    std::vector<StuckEvent> stuck; // sorted by time
    std::vector<BusyEvent> busy;
    std::string txLogPath; // where transmitted frames are appended; empty: nowhere
};

// Parses a scenario document; the error is a readable sentence.
std::expected<Scenario, std::string> parseScenario(std::string_view json);
std::expected<Scenario, std::string> loadScenario(const std::string& path);

} // namespace radiosim
