// Channel access: activity detection, carrier sense, time on air and the
// airtime budget.
#include "test_fixture.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

namespace sx1272_test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Each test builds its radio through one of these helpers, which choose the air conditions first
// and a preset second. The scenario has to be complete before power-on because it is moved into
// the fixture.
class Channel : public DriverTest {
protected:
    // Powers the radio on in the given scenario and selects a preset. The default, preset 1, is
    // spreading factor 12 at 125 kHz, on which the 9151 ms figures below depend. Capturing the
    // output keeps set-up messages out of what a test compares.
    SX1272& radioAt(Scenario sc, uint8_t mode = 1) {
        auto& r = on(std::move(sc));
        output([&] { r.setMode(mode); });
        return r;
    }

    // The noise level decides what the RSSI check after a clear detection reads: -110 dBm passes
    // at once, while -80 dBm makes carrier sense repeat.
    SX1272& quiet(int noise = -110) {
        Scenario sc;
        sc.noiseRssiDbm = noise;
        return radioAt(sc);
    }

    // A channel busy from now for `ms`, at `rssi` dBm.
    SX1272& busyFor(uint64_t fromMs, uint64_t ms, int rssi = -60) {
        Scenario sc;
        sc.busy.push_back({fromMs, ms, rssi});
        return radioAt(sc);
    }

    // Counts detections by the writes that put the mode register 0x01 into CAD mode. It covers
    // what was recorded since the last trace(), so a test must call that first, and counts add up
    // over several calls.
    int cadRuns() const {
        int n = 0;
        for (const auto& w : writes())
            n += w.addr == 0x01 && w.value == LORA_CAD_MODE;
        return n;
    }
};

TEST_F(Channel, TimeOnAirMatchesTheReferenceFigures) {
    auto& r = fresh({});
    struct Case {
        uint8_t sf, bw, cr;
        uint16_t preamble;
        uint8_t headerOff, len;
        uint16_t ms;
    };
    // A symbol lasts 2^SF / bandwidth, so going from 125 to 250 kHz halves 1123 ms to 562 ms. At
    // SF 7 and 125 kHz a symbol is 1.024 ms, and dropping the header saves one block of five
    // symbols, which takes 41 ms down to 36 ms.
    const Case cases[] = {
        {12, BW_125, CR_5, 8, 0, 7, 1123},   {7, BW_125, CR_5, 8, 0, 7, 41},
        {12, BW_125, CR_5, 8, 0, 255, 9151}, {12, BW_250, CR_5, 8, 0, 7, 562},
        {7, BW_500, CR_8, 8, 0, 0, 9},       {7, BW_125, CR_5, 8, 1, 7, 36},
        {9, BW_7_8, CR_5, 8, 0, 10, 41}, // narrow codes count as 500 kHz
    };
    // Only the driver's own fields are set, with no register access, so getToA is tested as a
    // calculation on those fields.
    for (const auto& c : cases) {
        r.spreadingFactor = c.sf;
        r.bandwidth = c.bw;
        r.codingRate = c.cr;
        r.preambleLength = c.preamble;
        r.headerOff = c.headerOff;
        EXPECT_EQ(r.getToA(c.len), c.ms) << int(c.sf) << " " << int(c.bw) << " " << int(c.len);
    }
}

TEST_F(Channel, ActivityDetection) {
    {
        auto& r = quiet();
        trace();
        EXPECT_EQ(r.doCAD(3), 0);
        EXPECT_EQ(cadRuns(), 3);
        EXPECT_EQ(r.doCAD(0), 0); // zero means one, not 256
        // The recording was not restarted, so this is the three earlier detections plus one.
        EXPECT_EQ(cadRuns(), 4);
        EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);
        // Detection leaves no interrupt flags behind, so a later wait on register 0x12 cannot
        // mistake an old CAD flag for its own event.
        EXPECT_EQ(chip().loraReg(0x12), 0);
    }
    {
        auto& r = busyFor(0, 100000);
        trace();
        EXPECT_EQ(r.doCAD(3), 2);
        // The first detection that finds activity ends the series, although three were asked for.
        EXPECT_EQ(cadRuns(), 1);
    }
    {
        // A frame on the air is activity too, whoever it is for.
        Scenario sc;
        // At preset 1 a payload of 100 characters takes more than three seconds to send, so the
        // frame outlasts the short detection.
        sc.frames.push_back(frame(0, dataFrame(9, 0x10, 8, 3, std::string(100, 'x'))));
        auto& r = radioAt(sc);
        EXPECT_EQ(r.doCAD(1), 2);
    }
}

TEST_F(Channel, ActivityDetectionWithoutAnAnswerCountsAsBusy) {
    auto& r = on(Chip::None);
    // A failed power-on leaves loraModem at 0, which would take the FSK path tested at the end.
    // Forcing it to 1 makes doCAD really try and run into its time-outs.
    r.loraModem = 1;
    const unsigned long before = millis();
    trace();
    // No answer gives the same result as activity, so a caller holds back instead of sending on a
    // channel it could not check.
    EXPECT_EQ(r.doCAD(2), 2);
    EXPECT_EQ(cadRuns(), 3); // three time-outs
    EXPECT_GE(millis() - before, 300u);

    r.loraModem = 0;
    EXPECT_EQ(r.doCAD(1), 2); // FSK: nothing to detect with
}

TEST_F(Channel, CarrierSenseOffOrWithoutDetectionsOnlyAnnouncesItself) {
    auto& r = quiet();
    r.carrierSenseOn = 1;
    // Detection is enabled here but the count is zero. The second half turns this round, with a
    // count of nine and carrier sense off. Either one alone must prevent every detection.
    r.sendCadCount = 0;
    trace();
    EXPECT_EQ(output([&] { r.CarrierSense1(); }), "--> CS1\n");
    EXPECT_EQ(output([&] { r.CarrierSense2(); }), "--> CS2\n");
    EXPECT_EQ(output([&] { r.CarrierSense3(); }), "");
    r.sendCadCount = 9;
    r.carrierSenseOn = 0;
    EXPECT_EQ(output([&] { r.CarrierSense(1); }), "--> CS1\n");
    // A method number outside 1 to 3 does nothing and prints nothing.
    EXPECT_EQ(output([&] { r.CarrierSense(4); }), "");
    EXPECT_EQ(cadRuns(), 0);
}

TEST_F(Channel, CarrierSenseOneOnAQuietChannel) {
    auto& r = quiet();
    r.carrierSenseOn = 1;
    r.sendCadCount = 3;
    // Without extendedIfs one clear series is enough, so there is no wait and no second detection
    // before the RSSI check.
    const auto l = lines(output([&] { r.CarrierSense(1); }));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "--> CS1");
    EXPECT_THAT(l[1], MatchesRegex("--> CAD [0-9]+"));
    EXPECT_EQ(l[2], "OK1");
    EXPECT_EQ(l[3], "--> RSSI -110");
}

TEST_F(Channel, CarrierSenseOneRepeatsWhileTheRssiStaysHigh) {
    auto& r = quiet(-80);
    r.carrierSenseOn = 1;
    r.sendCadCount = 1;
    const auto l = lines(output([&] { r.CarrierSense1(); }));
    // One round is a detection, its OK and eight high RSSI readings, ten lines in all. Three
    // rounds after the heading make 31 lines, and then the method returns although the RSSI is
    // still high.
    std::vector<std::string> round = {"--> CAD", "OK1"};
    for (int i = 0; i < 8; ++i)
        round.push_back("--> RSSI -80");
    ASSERT_EQ(l.size(), 1u + 3 * round.size());
    EXPECT_EQ(l[0], "--> CS1");
    for (size_t i = 1; i < l.size(); ++i) {
        const auto& want = round[(i - 1) % round.size()];
        if (want == "--> CAD")
            EXPECT_THAT(l[i], MatchesRegex("--> CAD [0-9]+"));
        else
            EXPECT_EQ(l[i], want);
    }
}

TEST_F(Channel, CarrierSenseOneBacksOffWhileBusyAndWaitsWithExtendedIfs) {
    // Busy for the first detections; preset 1 back-off units of 3 x 183 ms.
    auto& r = busyFor(0, 4000);
    r.modeIndex = 1;
    r.extendedIfs = 1;
    r.carrierSenseOn = 1;
    r.sendCadCount = 2;
    // Fixes the random back-offs so that runs repeat. The checks below still accept any draw from
    // 1 to 8.
    std::srand(7);
    const auto l = lines(output([&] { r.CarrierSense1(); }));
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], "--> CS1");
    size_t i = 1, busy = 0;
    const std::regex backoff("--> wait for ([1-8]) DIFS=3SIFS= ([0-9]+)");
    // Each busy round prints four lines: detection, "#1", back-off and retry. The number of rounds
    // depends on the waits drawn, so the loop consumes them until a detection is clear and leaves
    // i on that round's first line.
    while (i + 3 < l.size() && l[i + 1] == "#1") {
        std::smatch m;
        EXPECT_THAT(l[i], MatchesRegex("--> CAD [0-9]+"));
        ASSERT_TRUE(std::regex_match(l[i + 2], m, backoff)) << l[i + 2];
        // The printed wait must follow from the drawn number: a draw of 4 gives 4 x 3 x 183 = 2196
        // ms.
        EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) * 3 * 183);
        EXPECT_EQ(l[i + 3], "--> retry");
        i += 4;
        ++busy;
    }
    EXPECT_GE(busy, 1u);
    // The clear round has exactly six lines: detection, OK1, wait, second detection, OK2 and RSSI.
    ASSERT_EQ(l.size(), i + 6);
    EXPECT_THAT(l[i], MatchesRegex("--> CAD [0-9]+"));
    EXPECT_EQ(l[i + 1], "OK1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[i + 2], m, std::regex("--> wait for ([1-8]) CAD = ([0-9]+)")));
    // The extended wait is counted in units of 62 ms, so a draw of 4 waits 248 ms before the
    // channel is checked again.
    EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) * 62);
    EXPECT_THAT(l[i + 3], MatchesRegex("--> CAD [0-9]+"));
    EXPECT_EQ(l[i + 4], "OK2");
    EXPECT_EQ(l[i + 5], "--> RSSI -110");
}

TEST_F(Channel, CarrierSenseTwoOnAQuietChannel) {
    auto& r = quiet();
    r.carrierSenseOn = 1;
    r.sendCadCount = 2;
    const auto l = lines(output([&] { r.CarrierSense(2); }));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "--> CS2");
    EXPECT_THAT(l[1], MatchesRegex("--> DIFS [0-9]+"));
    EXPECT_EQ(l[2], "OK1");
    EXPECT_EQ(l[3], "--> RSSI -110");
}

TEST_F(Channel, CarrierSenseTwoWaitsUntilClearThenCountsDown) {
    // Busy for 1.5 s: the first detection finds it busy, the detections that
    // follow wait it out, and the next attempt counts down on a free channel.
    auto& r = busyFor(0, 1500 + 2600);
    r.carrierSenseOn = 1;
    r.sendCadCount = 1;
    std::srand(3);
    const std::string out = output([&] { r.CarrierSense2(); });
    const auto l = lines(out);
    ASSERT_GE(l.size(), 10u) << out;
    EXPECT_EQ(l[0], "--> CS2");
    EXPECT_THAT(l[1], MatchesRegex("--> DIFS [0-9]+"));
    EXPECT_EQ(l[2], "###1");
    EXPECT_EQ(l[3], "--> CAD until clear");
    EXPECT_THAT(l[4], MatchesRegex("R+"));
    EXPECT_THAT(l[5], MatchesRegex("--> found busy during [0-9]+"));
    // One R is printed for each busy detection, so the reported number must equal the length of
    // that line.
    EXPECT_EQ(l[5], "--> found busy during " + std::to_string(l[4].size()));
    EXPECT_THAT(l[6], MatchesRegex("--> wait duration [0-9]+"));
    EXPECT_EQ(l[7], "--> retry");
    EXPECT_THAT(l[8], MatchesRegex("--> DIFS [0-9]+"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[9], m, std::regex("--> count for ([0-9]+)")));
    const int c = std::stoi(m[1]);
    EXPECT_GE(c, 1);
    EXPECT_LE(c, 2); // sendCadCount x window 2
    // The countdown prints one dash per step, so a count of 2 gives "--".
    EXPECT_EQ(l[10], std::string(c, '-'));
    EXPECT_EQ(l[11], "--> found busy during 0");
    EXPECT_EQ(l[12], "--> RSSI -110");
    EXPECT_EQ(l.size(), 13u);
}

TEST_F(Channel, CarrierSenseThreePacesItsDetections) {
    auto& r = quiet();
    r.carrierSenseOn = 1;
    const uint16_t maxToA = r.getToA(255);
    EXPECT_EQ(maxToA, 9151);
    const unsigned long before = millis();
    const auto l = lines(output([&] { r.CarrierSense(3); }));
    // One heading, then two lines for each of the nine detections: 19 in all.
    ASSERT_EQ(l.size(), 1u + 9 * 2);
    EXPECT_EQ(l[0], "--> CAD for MaxToa=9151");
    for (int i = 0; i < 9; ++i) {
        EXPECT_THAT(l[1 + 2 * i], MatchesRegex("[0-9]+ 0 0"));
        EXPECT_THAT(l[2 + 2 * i], MatchesRegex(" [0-9]+"));
    }
    // Nine detections, one eighth of the longest time on air apart.
    EXPECT_GE(millis() - before, 9u * (maxToA / 8));
}

TEST_F(Channel, CarrierSenseThreeWaitsOutABusyChannel) {
    // The channel stays busy far longer than the three waits of 9151 ms, about 27 s together. The
    // method must therefore stop by its own limit, after the third retry message.
    auto& r = busyFor(0, 1000000);
    r.carrierSenseOn = 1;
    const auto l = lines(output([&] { r.CarrierSense3(); }));
    EXPECT_THAT(l, ElementsAre("--> CAD for MaxToa=9151", "###1", "Channel busy. Wait for MaxToA=9151",
                               "--> retry", "--> CAD for MaxToa=9151", "###2",
                               "Channel busy. Wait for MaxToA=9151", "--> retry", "--> CAD for MaxToa=9151",
                               "###3", "Channel busy. Wait for MaxToA=9151", "--> retry"));
}

TEST_F(Channel, AirtimeBudget) {
    auto& r = quiet();
    // The budget is 36000 ms in a cycle of 3600000 ms, one percent.
    EXPECT_EQ(r.getRemainingToA(), 36000);
    EXPECT_EQ(r.removeToA(1000), 36000); // off: nothing is deducted
    // Read just before limitToA, since the cycle starts at the moment of that call and is compared
    // exactly.
    const uint32_t start = static_cast<uint32_t>(millis());
    EXPECT_EQ(r.limitToA(), 36000);
    EXPECT_EQ(r.toaCycleStart, start);
    EXPECT_EQ(r.toaCycleEnd, start + 3600000);
    EXPECT_EQ(r.removeToA(1000), 35000);
    EXPECT_EQ(r.removeToA(40000), -5000); // may go negative
    EXPECT_EQ(r.limitToA(), -5000);       // already on: the cycle goes on

    // Two and a half hours later each call moves one cycle along the grid.
    delay(3600000 * 2 + 1800000);
    std::string out = output([&] { EXPECT_EQ(r.getRemainingToA(), 36000); });
    EXPECT_EQ(out, "## new cycle for ToA ##\ncycle begins at " + std::to_string(start + 3600000) +
                       " cycle ends at " + std::to_string(start + 7200000) + " remaining ToA is 36000\n");
    // The clock stands 9000000 ms after the start. The call above moved the cycle to 3600000, this
    // one moves it to 7200000 and then deducts 10 from a full budget. The earlier debt of 5000 ms
    // is not carried over.
    out = output([&] { EXPECT_EQ(r.removeToA(10), 35990); });
    EXPECT_EQ(r.toaCycleStart, start + 7200000);
    // The cycle now ends at start + 10800000, which is still ahead, so nothing moves and nothing
    // is printed.
    out = output([&] { r.getRemainingToA(); });
    EXPECT_EQ(out, "");
}

} // namespace
} // namespace sx1272_test
