// The transceiver model on its own, driven register by register.
#include "transceiver.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace radiosim {
namespace {

using ::testing::ElementsAre;

// Register access as the driver does it, plus the clock.
struct Bus {
    Transceiver t;
    explicit Bus(Scenario sc) : t(std::move(sc)) {}

    uint8_t rd(uint8_t a) {
        t.setPin(10, 0);
        uint8_t tx[2] = {static_cast<uint8_t>(a & 0x7F), 0}, rx[2] = {};
        t.transfer(tx, rx, 2);
        t.setPin(10, 1);
        t.advanceUs(20);
        return rx[1];
    }
    void wr(uint8_t a, uint8_t v) {
        t.setPin(10, 0);
        uint8_t tx[2] = {static_cast<uint8_t>(a | 0x80), v}, rx[2] = {};
        t.transfer(tx, rx, 2);
        t.setPin(10, 1);
        t.advanceUs(20);
    }
    void waitMs(uint64_t ms) { t.advanceUs(ms * 1000); }
    uint64_t ms() const { return t.nowUs() / 1000; }
    void lora() {
        wr(0x01, 0x00);
        wr(0x01, 0x80);
        wr(0x01, 0x81);
    }
};

Scenario chip(Chip c) {
    Scenario sc;
    sc.chip = c;
    return sc;
}

AirFrame frameAt(uint64_t ms, std::vector<uint8_t> bytes) {
    AirFrame f;
    f.atMs = ms;
    f.bytes = std::move(bytes);
    return f;
}

TEST(Transceiver, SiliconVersionAndAbsentChip) {
    EXPECT_EQ(Bus(chip(Chip::SX1276)).rd(0x42), 0x12);
    EXPECT_EQ(Bus(chip(Chip::SX1272)).rd(0x42), 0x22);
    Bus none(chip(Chip::None));
    EXPECT_EQ(none.rd(0x42), 0x00);
    none.wr(0x39, 0x34);
    EXPECT_EQ(none.rd(0x39), 0x00);
}

TEST(Transceiver, AnswersOnlyWhileSelectedAndOutOfReset) {
    Bus b(chip(Chip::SX1276));
    uint8_t tx[2] = {0x42, 0}, rx[2] = {9, 9};
    b.t.transfer(tx, rx, 2); // chip select still high
    EXPECT_EQ(rx[1], 0);
    b.wr(0x09, 0x8C);
    b.t.setPin(6, 0);
    EXPECT_EQ(b.rd(0x42), 0); // held in reset
    b.t.setPin(6, 1);
    EXPECT_EQ(b.rd(0x42), 0x12);
    EXPECT_EQ(b.rd(0x09), 0x4F); // registers back at their reset values
}

TEST(Transceiver, ModemChangesOnlyFromSleep) {
    Bus b(chip(Chip::SX1272));
    EXPECT_EQ(b.rd(0x01), 0x01); // FSK standby after reset
    b.wr(0x01, 0x81);
    EXPECT_EQ(b.rd(0x01), 0x01);
    b.wr(0x01, 0x00);
    b.wr(0x01, 0x80);
    b.wr(0x01, 0x81);
    EXPECT_EQ(b.rd(0x01), 0x81);
    b.wr(0x01, 0x01); // from standby: stays LoRa
    EXPECT_EQ(b.rd(0x01), 0x81);
}

TEST(Transceiver, SharedRegisterPage) {
    Bus b(chip(Chip::SX1276));
    b.lora();
    b.wr(0x33, 0x11); // LoRa page
    b.wr(0x01, 0xC1);
    b.wr(0x33, 0x22); // FSK page: node address
    EXPECT_EQ(b.rd(0x33), 0x22);
    EXPECT_EQ(b.rd(0x3C), 25); // temperature
    b.wr(0x01, 0x81);
    EXPECT_EQ(b.rd(0x33), 0x11);
    EXPECT_EQ(b.t.fskReg(0x33), 0x22);
    // Registers below 0x0D and from 0x40 are the same on both pages.
    b.wr(0x09, 0x8C);
    b.wr(0x01, 0xC1);
    EXPECT_EQ(b.rd(0x09), 0x8C);
    EXPECT_EQ(b.rd(0x42), 0x12);
}

TEST(Transceiver, FifoPointerAndFlags) {
    Bus b(chip(Chip::SX1276));
    b.lora();
    b.wr(0x0D, 0x80);
    for (uint8_t v : {1, 2, 3})
        b.wr(0x00, v);
    EXPECT_EQ(b.rd(0x0D), 0x83);
    b.wr(0x0D, 0x81);
    EXPECT_EQ(b.rd(0x00), 2);
    EXPECT_EQ(b.rd(0x00), 3);
    b.t.pokeLoraReg(0x12, 0x5C);
    b.wr(0x12, 0x14); // writing ones clears those flags only
    EXPECT_EQ(b.rd(0x12), 0x48);
}

TEST(Transceiver, ImageCalibrationRunsForAFewMilliseconds) {
    Bus b(chip(Chip::SX1276));
    b.wr(0x3B, b.rd(0x3B) | 0x40);
    EXPECT_TRUE(b.rd(0x3B) & 0x20);
    b.waitMs(11);
    EXPECT_FALSE(b.rd(0x3B) & 0x60);
}

TEST(Transceiver, ReceivesFramesThatStartWhileListening) {
    Scenario sc = chip(Chip::SX1276);
    sc.frames = {frameAt(100, {1, 0x10, 8, 3, 'a'}), frameAt(5000, {1, 0x10, 8, 4, 'b', 'c'}),
                 frameAt(9000, {1, 0x10, 8, 5})};
    sc.frames[1].snrDb = -6;
    sc.frames[1].rssiDbm = -120;
    Bus b(sc);
    b.lora();
    b.waitMs(1000);
    b.wr(0x01, 0x85); // the first frame started before: it is lost
    EXPECT_EQ(b.rd(0x12), 0);
    // SF 7 at 125 kHz: symbols of 1.024 ms, the header 8 symbols after the
    // 8 + 4.25 symbols of preamble.
    const uint64_t headerUs = 5000000 + 20736;
    b.t.advanceUs(headerUs - 1000 - b.t.nowUs());
    EXPECT_EQ(b.rd(0x12), 0); // the preamble is on the air
    b.t.advanceUs(headerUs + 100 - b.t.nowUs());
    EXPECT_EQ(b.rd(0x12), 0x10); // valid header
    EXPECT_GT(b.rd(0x25), 0);    // bytes are coming in
    EXPECT_EQ(b.rd(0x1C) & 0x40, 0x40);
    const uint64_t end = 5000 * 1000 + b.t.airtimeUs(6);
    b.t.advanceUs(end - b.t.nowUs() - 100);
    EXPECT_EQ(b.rd(0x12), 0x10);
    b.waitMs(1);
    EXPECT_EQ(b.rd(0x12), 0x50); // RxDone
    EXPECT_EQ(b.rd(0x13), 6);
    EXPECT_EQ(b.rd(0x19), static_cast<uint8_t>(-24));
    // The register that makes the driver's arithmetic report -120 dBm (at
    // the 434 MHz of a reset SX1276 the offset is 164).
    EXPECT_EQ(-164 + b.rd(0x1A) + (-24) * 0.25, -120);
    b.wr(0x0D, 0x00);
    std::vector<uint8_t> got;
    for (int i = 0; i < 6; ++i)
        got.push_back(b.rd(0x00));
    EXPECT_THAT(got, ElementsAre(1, 0x10, 8, 4, 'b', 'c'));
    EXPECT_EQ(b.rd(0x01), 0x85); // continuous reception goes on
    b.wr(0x01, 0x81);            // standby: the frame at 9 s is missed
    b.waitMs(10000);
    b.wr(0x12, 0xFF);
    b.wr(0x01, 0x85);
    b.waitMs(2000);
    EXPECT_EQ(b.rd(0x12), 0);
}

TEST(Transceiver, FramesOnOtherSettingsAreNotReceived) {
    Scenario sc = chip(Chip::SX1276);
    sc.frames = {frameAt(1000, {1, 0x10, 8, 3}), frameAt(4000, {1, 0x10, 8, 4})};
    sc.frames[0].sf = 9; // the receiver is at SF 7 after reset
    sc.frames[1].syncWord = 0x12;
    Bus b(sc);
    b.lora();
    b.wr(0x01, 0x85);
    b.waitMs(3000);
    EXPECT_EQ(b.rd(0x12), 0);
    b.waitMs(2000);
    EXPECT_EQ(b.rd(0x12), 0x50);
}

TEST(Transceiver, StuckReceptionNeverCompletes) {
    Scenario sc = chip(Chip::SX1272);
    sc.stuck.push_back({500, 7});
    Bus b(sc);
    b.lora();
    b.waitMs(1000);
    b.wr(0x01, 0x85); // the next reception after 500 ms is the stuck one
    b.waitMs(100);
    EXPECT_EQ(b.rd(0x12), 0x10);
    EXPECT_EQ(b.rd(0x25), 4);
    b.wr(0x0D, 0);
    EXPECT_EQ(b.rd(0x00), 7);
    b.waitMs(60000);
    EXPECT_EQ(b.rd(0x12), 0x10);
}

TEST(Transceiver, TransmitsTheFifoAfterItsTimeOnAir) {
    char path[] = "/tmp/txlogXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Scenario sc = chip(Chip::SX1276);
    sc.txLogPath = path;
    Bus b(sc);
    b.lora();
    b.waitMs(1234);
    b.wr(0x0D, 0x80);
    for (uint8_t v : {0x08, 0x20, 0x01, 0x0C, 0x02, 0x00, 0x1C})
        b.wr(0x00, v);
    b.wr(0x22, 7);
    const uint64_t start = b.t.nowUs();
    b.wr(0x01, 0x83);
    ASSERT_EQ(b.t.transmissions().size(), 1u);
    EXPECT_THAT(b.t.transmissions()[0].bytes, ElementsAre(8, 0x20, 1, 12, 2, 0, 0x1C));
    b.t.advanceUs(start + b.t.airtimeUs(7) - b.t.nowUs() - 100);
    EXPECT_EQ(b.rd(0x12), 0);
    b.waitMs(1);
    EXPECT_EQ(b.rd(0x12), 0x08);
    EXPECT_EQ(b.rd(0x01), 0x81);

    FILE* f = std::fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char line[200] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    std::remove(path);
    EXPECT_EQ(std::string(line),
              "{\"at_ms\": " + std::to_string(start / 1000) + ", \"hex\": \"0820010c02001c\"}\n");
}

TEST(Transceiver, ActivityDetectionAndRssiFollowTheChannel) {
    Scenario sc = chip(Chip::SX1276);
    sc.noiseRssiDbm = -105;
    sc.busy.push_back({2000, 500, -70});
    Bus b(sc);
    b.lora();
    EXPECT_EQ(b.rd(0x1B), 157 - 105);
    b.wr(0x01, 0x87);
    b.waitMs(10);
    EXPECT_EQ(b.rd(0x12), 0x04); // done, nothing detected
    EXPECT_EQ(b.rd(0x01), 0x81);
    b.wr(0x12, 0xFF);
    b.waitMs(2100 - b.ms());
    EXPECT_EQ(b.rd(0x1B), 157 - 70);
    b.wr(0x01, 0x87);
    b.waitMs(10);
    EXPECT_EQ(b.rd(0x12), 0x05); // done, activity
    b.waitMs(1000);
    EXPECT_EQ(b.rd(0x1B), 157 - 105);
}

} // namespace
} // namespace radiosim
