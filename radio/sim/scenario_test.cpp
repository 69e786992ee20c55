// Reading scenario documents.
#include "scenario.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace radiosim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Covers all three event kinds in one document whose frames are out of time order: the one at 7000
// ms is listed first and must come out last.
TEST(Scenario, ReadsEveryKindOfEvent) {
    auto sc = parseScenario(R"({"chip": "sx1272", "end_ms": 30000, "noise_rssi_dbm": -100,
        "wall_start": 1234567890, "temp_reg": 200,
        "events": [
          {"at_ms": 7000, "frame": {"dst": 1, "type": 24, "src": 8, "seq": 12, "payload_hex": "01ab",
                                    "snr_reg": 40, "rssi_reg": 91}},
          {"at_ms": 5000, "frame": {"dst": 1, "type": 16, "src": 8, "seq": 3, "payload": "hello",
                                    "snr": 7, "rssi": -60}},
          {"at_ms": 6000, "frame": {"hex": "0110080368656c6c6f", "crc_error": true}},
          {"at_ms": 9000, "stuck": true},
          {"at_ms": 9500, "stuck": true, "dst": 1},
          {"at_ms": 12000, "busy_ms": 800},
          {"at_ms": 13000, "busy_ms": 10, "rssi": -70}
        ]})");
    // The error text is streamed so that a failing parse shows its reason; the assertion also has
    // to stop the test, as the lines below dereference sc.
    ASSERT_TRUE(sc) << sc.error();
    EXPECT_EQ(sc->chip, Chip::SX1272);
    EXPECT_EQ(sc->endMs, 30000u);
    EXPECT_EQ(sc->noiseRssiDbm, -100);
    EXPECT_EQ(sc->wallStart, 1234567890);
    EXPECT_EQ(sc->tempReg, 200);

    ASSERT_EQ(sc->frames.size(), 3u); // in time order
    const auto& a = sc->frames[0];
    EXPECT_EQ(a.atMs, 5000u);
    EXPECT_THAT(a.bytes, ElementsAre(1, 16, 8, 3, 'h', 'e', 'l', 'l', 'o'));
    EXPECT_EQ(a.snrDb, 7);
    EXPECT_EQ(a.rssiDbm, -60);
    // An absent raw register stays empty, which differs from a register given as 0.
    EXPECT_FALSE(a.snrReg);
    EXPECT_FALSE(a.crcError);
    EXPECT_TRUE(a.crcPresent);
    const auto& b = sc->frames[1];
    EXPECT_EQ(b.atMs, 6000u);
    // The "hex" form spells the same frame as the fields above: 01 10 08 03 is destination 1, type
    // 16, source 8, sequence 3, and the five bytes after it are "hello".
    EXPECT_EQ(b.bytes, a.bytes);
    EXPECT_TRUE(b.crcError);
    const auto& c = sc->frames[2];
    // "01ab" becomes two bytes, not four characters.
    EXPECT_THAT(c.bytes, ElementsAre(1, 24, 8, 12, 0x01, 0xAB));
    EXPECT_EQ(c.snrReg, 40);
    EXPECT_EQ(c.rssiReg, 91);

    ASSERT_EQ(sc->stuck.size(), 2u);
    EXPECT_EQ(sc->stuck[0].atMs, 9000u);
    // The first stuck event names no destination and gets 0.
    EXPECT_EQ(sc->stuck[0].dst, 0);
    EXPECT_EQ(sc->stuck[1].dst, 1);
    ASSERT_EQ(sc->busy.size(), 2u);
    EXPECT_EQ(sc->busy[0].durationMs, 800u);
    EXPECT_EQ(sc->busy[0].rssiDbm, -60);
    EXPECT_EQ(sc->busy[1].rssiDbm, -70);
}

// The first frame is an empty object and takes every default; the second sets only its receiver
// conditions and switches the CRC off.
TEST(Scenario, Defaults) {
    auto sc = parseScenario(R"({"events": [{"at_ms": 1, "frame": {}},
        {"at_ms": 2, "frame": {"sf": 9, "bw": 250, "sync_word": 52, "freq_mhz": 868.1, "crc": false}}]})");
    ASSERT_TRUE(sc) << sc.error();
    EXPECT_EQ(sc->chip, Chip::SX1276);
    EXPECT_EQ(sc->endMs, kDefaultEndMs);
    EXPECT_EQ(sc->noiseRssiDbm, -110);
    EXPECT_EQ(sc->wallStart, kDefaultWallStart);
    ASSERT_EQ(sc->frames.size(), 2u);
    // Even without a payload a frame has its four header bytes, the type being 0x10, or 16.
    EXPECT_THAT(sc->frames[0].bytes, ElementsAre(1, 0x10, 2, 0));
    EXPECT_EQ(sc->frames[0].snrDb, 8);
    EXPECT_EQ(sc->frames[0].rssiDbm, -60);
    EXPECT_FALSE(sc->frames[0].sf);
    EXPECT_EQ(sc->frames[1].sf, 9);
    EXPECT_EQ(sc->frames[1].bwKhz, 250);
    // JSON has no hexadecimal numbers, so the document says 52, which is 3 * 16 + 4.
    EXPECT_EQ(sc->frames[1].syncWord, 0x34);
    EXPECT_DOUBLE_EQ(*sc->frames[1].freqMhz, 868.1);
    EXPECT_FALSE(sc->frames[1].crcPresent);
    // Neither "events" nor a chip is required for a valid scenario, and 0 lies within the range of
    // "end_ms".
    EXPECT_TRUE(parseScenario(R"({"chip": "none", "end_ms": 0})"));
}

// Pairs each faulty document with a part of the message it must produce, so the rest of the
// wording can change without breaking the test.
TEST(Scenario, MistakesAreNamed) {
    struct Case {
        const char* doc;
        const char* error;
    };
    // Parsing stops at the first error, so a document with two mistakes would only exercise the
    // one checked earlier. The cases run from the JSON syntax through the top-level keys to the
    // events and their frames.
    const Case cases[] = {
        {"{", "invalid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"chip": "sx1278"})", "\"chip\" must be"},
        {R"({"end": 5})", "unknown key \"end\" in the scenario"},
        {R"({"end_ms": -1})", "\"end_ms\" must be an integer"},
        {R"({"events": {}})", "\"events\" must be an array"},
        {R"({"events": [{"frame": {}}]})", "event 0: every event needs \"at_ms\""},
        {R"({"events": [{"at_ms": 1}]})", "exactly one of"},
        {R"({"events": [{"at_ms": 1, "frame": {}, "busy_ms": 3}]})", "exactly one of"},
        {R"({"events": [{"at_ms": 1, "frame": {"dst": 256}}]})", "\"dst\" must be an integer from 0 to 255"},
        {R"({"events": [{"at_ms": 1, "frame": {"hex": "abc"}}]})", "\"hex\" must be"},
        {R"({"events": [{"at_ms": 1, "frame": {"hex": "zz"}}]})", "\"hex\" must be"},
        {R"({"events": [{"at_ms": 1, "frame": {"hex": "00", "dst": 1}}]})", "cannot also give \"dst\""},
        {R"({"events": [{"at_ms": 1, "frame": {"payload": "a", "payload_hex": "00"}}]})", "either"},
        {R"({"events": [{"at_ms": 1, "frame": {"snr": 40}}]})", "\"snr\" must be"},
        {R"({"events": [{"at_ms": 1, "frame": {"bw": 300}}]})", "\"bw\" must be 125, 250 or 500"},
        {R"({"events": [{"at_ms": 1, "frame": {"crc_error": 1}}]})", "\"crc_error\" must be true or false"},
        {R"({"events": [{"at_ms": 1, "frame": {"colour": 1}}]})", "unknown key \"colour\" in a frame"},
        {R"({"events": [{"at_ms": 1, "stuck": true, "rssi": 3}]})", "unknown key \"rssi\" in a stuck event"},
    };
    for (const auto& c : cases) {
        auto sc = parseScenario(c.doc);
        // The assertion has to end the test here, because error() may only be called on a result
        // without a value.
        ASSERT_FALSE(sc) << c.doc;
        EXPECT_THAT(sc.error(), HasSubstr(c.error)) << c.doc;
    }
    // 252 payload bytes and 4 of header make 256, one more than allowed; 251 would be the longest
    // that passes. The text is built at run time because of its length.
    std::string big =
        R"({"events": [{"at_ms": 1, "frame": {"payload": ")" + std::string(252, 'x') + R"("}}]})";
    EXPECT_THAT(parseScenario(big).error(), HasSubstr("at most 255 bytes"));
}

// Both ways of failing are tried: a file that cannot be opened, and one that opens but holds a bad
// document. Either message must contain the path.
TEST(Scenario, LoadingNamesTheFile) {
    auto missing = loadScenario("/nonexistent/scenario.json");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("cannot read the scenario file /nonexistent/scenario.json"));

    // mkstemp writes the unique name into this array, and the descriptor it returns is handed to
    // the stream, whose fclose closes both.
    char path[] = "/tmp/scenario_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fputs(R"({"chip": "sx1278"})", f);
    std::fclose(f);
    auto bad = loadScenario(path);
    // The file is removed before the assertions, so a failing one leaves nothing behind in /tmp.
    std::remove(path);
    ASSERT_FALSE(bad);
    // The parser's own message must follow the path unchanged, which shows that loading adds to
    // the error and does not replace it.
    EXPECT_THAT(bad.error(), HasSubstr(std::string("scenario ") + path + ": \"chip\" must be"));
}

} // namespace
} // namespace radiosim
