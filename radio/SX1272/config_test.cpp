// Transceiver access and configuration, register by register, on both chips.
#include "test_fixture.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sx1272_test {
namespace {

using ::testing::HasSubstr;

// For behaviour that needs one chip in particular, or that is checked on one chip only. Each test
// picks its own.
class Config : public DriverTest {};

// Runs every test once per chip. The two chips keep the same settings in different registers and
// bit positions, so the tests choose addresses and masks through is76().
class BothChips : public DriverTest, public ::testing::WithParamInterface<Chip> {
protected:
    bool is76() const { return GetParam() == Chip::SX1276; }
};

// The generator only tells the SX1272 from the rest, which is enough while these two values are
// the only ones listed.
INSTANTIATE_TEST_SUITE_P(Chips, BothChips, ::testing::Values(Chip::SX1272, Chip::SX1276),
                         [](const auto& info) { return info.param == Chip::SX1272 ? "SX1272" : "SX1276"; });

// ---------------------------------------------------------------------------
// Register access and power-on

TEST_F(Config, RegisterAccessSelectsTheChipAroundEachTransfer) {
    // Uses fresh rather than on, so no power-on traffic has happened and the seven entries are
    // exactly one write and one read.
    auto& r = fresh({});
    trace();
    r.writeRegister(0x39, 0x56);
    const uint8_t v = r.readRegister(0x39);
    EXPECT_EQ(v, 0x56);
    const auto& t = chip().trace();
    ASSERT_EQ(t.size(), 7u);
    // Write: select, wait 1 ms, transfer with the write flag, deselect.
    EXPECT_EQ(t[0].kind, TraceEntry::Pin);
    // Pin 10 is the chip select and is active low: 0 opens a transfer and 1 closes it.
    EXPECT_EQ(t[0].addr, 10);
    EXPECT_EQ(t[0].value, 0);
    EXPECT_EQ(t[1].kind, TraceEntry::Delay);
    EXPECT_EQ(t[1].delayMs, 1u);
    EXPECT_EQ(t[2].kind, TraceEntry::Write);
    EXPECT_EQ(t[2].addr, 0x39);
    EXPECT_EQ(t[3].kind, TraceEntry::Pin);
    EXPECT_EQ(t[3].value, 1);
    // Read: select, transfer without the flag, deselect; no wait.
    EXPECT_EQ(t[4].kind, TraceEntry::Pin);
    EXPECT_EQ(t[5].kind, TraceEntry::Read);
    EXPECT_EQ(t[5].addr, 0x39);
    EXPECT_EQ(t[6].kind, TraceEntry::Pin);
    // The buffer still holds the last transfer, the read: the address without the write flag in
    // the first byte and the value returned in the fourth.
    EXPECT_EQ(r.spiBuffer[0], 0x39);
    EXPECT_EQ(r.spiBuffer[3], 0x56);
}

TEST_P(BothChips, PowerOnDetectsTheChipAndSelectsLora) {
    Scenario sc;
    sc.chip = GetParam();
    auto& r = fresh(sc);
    // Recording starts before ON, because the order of pins and delays at the very beginning is
    // part of what is checked.
    trace();
    ::testing::internal::CaptureStdout();
    const int8_t e = r.ON();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(e, 0);
    EXPECT_EQ(r.loraModem, 1);
    EXPECT_EQ(r.chipModel, is76() ? 1 : 0);
    EXPECT_EQ(out, is76() ? "SX1276 detected, starting.\nSX1276 LF/HF calibration\n...\n"
                          : "SX1272 detected, starting.\n...\n");
    EXPECT_EQ(r.preambleLength, 8);
    EXPECT_EQ(r.syncWordValue, 0x12);
    EXPECT_EQ(r.syncWordDefault, 0x12);
    EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);
    // Bit 0x20 enables the protection and the low five bits are the trim. Trim 27 lies in the
    // upper range, where the limit is -30 + 10 x 27 = 240 mA.
    EXPECT_EQ(chip().loraReg(0x0B), 0x1B | 0x20); // 240 mA
    if (is76()) {
        EXPECT_EQ(chip().loraReg(0x09) & 0x0F, 0); // calibration zeroes the output power first
        EXPECT_EQ(r.channel, CH_17_868);
    }

    // The power-on sequence: chip select high, SPI set-up, reset pulse(s).
    const auto& t = chip().trace();
    std::vector<std::pair<int, uint32_t>> start; // pin*10+level, or delay
    for (const auto& x : t) {
        // Stops at the first time chip select goes low. The second reset of the SX1276 comes after
        // that, so both chips share the same expected beginning.
        if (x.kind == TraceEntry::Pin && x.addr == 10 && x.value == 0) break; // the first register access

        // Packs pin and level into one number, so 101 is pin 10 high, 60 is pin 6 low and 61 is
        // pin 6 high. Delays get -1 and carry their length in the second half of the pair.
        start.emplace_back(x.kind == TraceEntry::Pin ? x.addr * 10 + x.value : -1,
                           x.kind == TraceEntry::Delay ? x.delayMs : 0);
    }
    // Chip select goes high first, so that the chip ignores the bus during set-up. Two waits of
    // 100 ms follow, then the reset pulse on pin 6 with 100 ms after each edge.
    const std::vector<std::pair<int, uint32_t>> expected = {{101, 0},  {-1, 100}, {-1, 100}, {60, 0},
                                                            {-1, 100}, {61, 0},   {-1, 100}};
    EXPECT_EQ(start, expected);
    auto firstRead =
        std::find_if(t.begin(), t.end(), [](const auto& x) { return x.kind == TraceEntry::Read; });
    ASSERT_NE(firstRead, t.end());
    // The version register 0x42 has to be read before anything else, because the choice of
    // registers for all later settings depends on the chip found.
    EXPECT_EQ(firstRead->addr, 0x42);
    int resets = 0;
    for (const auto& x : t)
        resets += x.kind == TraceEntry::Pin && x.addr == 6 && x.value == 0;
    EXPECT_EQ(resets, is76() ? 2 : 1); // the SX1276 is only found after a second reset
}

TEST_F(Config, MissingChipGivesUpAfterBoundedAttempts) {
    // The fixture keeps the result and the output of its own power-on in onStatus and onOutput,
    // which is what the checks below look at.
    auto& r = on(Chip::None);
    EXPECT_NE(onStatus, 0);
    EXPECT_EQ(r.loraModem, 0);
    EXPECT_EQ(r.chipModel, 0);
    const auto l = lines(onOutput);
    ASSERT_FALSE(l.empty());
    // Even with no chip recognised ON goes on to its later steps, which is why LoRa mode is
    // attempted twice below.
    EXPECT_EQ(l[0], "Unrecognized transceiver.");
    // setLORA from ON and again from setSyncWord, each bounded.
    EXPECT_EQ(std::count(l.begin(), l.end(), "..."), 2 * SETLORA_MAX_ATTEMPTS);
    EXPECT_EQ(
        std::count(l.begin(), l.end(), "** The transceiver did not enter LoRa mode after 10 attempts **"), 2);
    // Limits the whole failure, delays included, to less than ten seconds.
    EXPECT_LT(millis(), 10000u);
    // The read-back failed, so the default sync word is kept.
    EXPECT_EQ(r.syncWordDefault, 0x12);
}

TEST_F(Config, StuckImageCalibrationIsBounded) {
    Scenario sc;
    sc.chip = Chip::SX1276;
    auto& r = fresh(sc);
    // Has to be set before ON, since the calibration is part of power-on. It makes the busy state
    // never end.
    chip().imageCalStuck = true;
    const std::string out = output([&] { EXPECT_EQ(r.ON(), 0); });
    const auto l = lines(out);
    // Two waits run into their limit, one message each, and power-on still succeeds with LoRa
    // selected.
    EXPECT_EQ(std::count(l.begin(), l.end(), "** SX1276 image calibration did not finish within 1000 ms **"),
              2);
    EXPECT_EQ(r.loraModem, 1);
}

TEST_F(Config, OffReleasesTheBusAndOnRecovers) {
    auto& r = on(Chip::SX1276);
    trace();
    r.OFF();
    // Driving chip select low is the only step recorded for OFF. ON can follow directly, because
    // its sequence starts by driving the pin high again.
    ASSERT_EQ(chip().trace().size(), 1u);
    EXPECT_EQ(chip().trace()[0].addr, 10);
    EXPECT_EQ(chip().trace()[0].value, 0);
    const std::string out = output([&] { EXPECT_EQ(r.ON(), 0); });
    EXPECT_THAT(out, HasSubstr("SX1276 detected, starting."));
}

TEST_F(Config, FskModemAndBack) {
    auto& r = on(Chip::SX1276);
    const std::string out = output([&] { EXPECT_EQ(r.setFSK(), 0); });
    EXPECT_EQ(out, "Warning: FSK has not been tested on SX1276!\n");
    EXPECT_EQ(r.loraModem, 0);
    EXPECT_EQ(chip().loraReg(0x01), FSK_STANDBY_MODE);
    // Changes single bits and keeps the rest: 0x90 & 0x7D is 0x10, and with 0x04 set the result is
    // 0x14.
    EXPECT_EQ(chip().fskReg(0x30), (0x90 & 0x7D) | 0x04);
    EXPECT_EQ(chip().fskReg(0x35), 0x80);
    // The two top bits are cleared and the others kept, so 0x93 becomes 0x13.
    EXPECT_EQ(chip().fskReg(0x27), 0x93 & 0x3F);
    // Operations that need LoRa refuse with the FSK modem.
    EXPECT_EQ(r.getSF(), -1);
    EXPECT_EQ(r.getSyncWord(), -1);
    EXPECT_EQ(r.setHeaderON(), -1);
    EXPECT_EQ(r.getSNR(), -1);
    EXPECT_EQ(r.getRSSIpacket(), -1);
    // Those that need it select it again.
    output([&] { EXPECT_EQ(r.setSF(9), 0); });
    EXPECT_EQ(r.loraModem, 1);
}

// ---------------------------------------------------------------------------
// Presets

struct Preset {
    uint8_t mode, sf, bw;
};
// The expected result of each preset, written out independently of the driver. All of them use
// coding rate CR_5, so that is not a column.
constexpr Preset kPresets[] = {{1, 12, BW_125}, {2, 12, BW_250}, {3, 10, BW_125}, {4, 12, BW_500},
                               {5, 10, BW_250}, {6, 11, BW_500}, {7, 9, BW_250},  {8, 9, BW_500},
                               {9, 8, BW_500},  {10, 7, BW_500}, {11, 12, BW_125}};

TEST_P(BothChips, PresetsProgramSfBwCrAndLowDataRateOptimisation) {
    auto& r = on(GetParam());
    for (const auto& p : kPresets) {
        SCOPED_TRACE("preset " + std::to_string(p.mode));
        std::string out = output([&] { EXPECT_EQ(r.setMode(p.mode), 0); });
        EXPECT_EQ(r.spreadingFactor, p.sf);
        EXPECT_EQ(r.bandwidth, p.bw);
        EXPECT_EQ(r.codingRate, CR_5);
        const uint8_t c1 = chip().loraReg(0x1D), c2 = chip().loraReg(0x1E);
        EXPECT_EQ(c2 >> 4, p.sf);
        // The optimisation is needed once a symbol lasts longer than 16 ms. SF 11 at 125 kHz and
        // SF 12 at 250 kHz both take 16.384 ms, while SF 11 at 250 kHz and SF 12 at 500 kHz take
        // 8.192 ms and do without.
        const bool ldro = ((p.sf == 11 || p.sf == 12) && p.bw == BW_125) || (p.sf == 12 && p.bw == BW_250);
        if (is76()) {
            // The SX1276 has a four-bit bandwidth field that takes the code as it is, and keeps
            // the optimisation and AGC bits in the separate register 0x26.
            EXPECT_EQ(c1 >> 4, p.bw);
            EXPECT_EQ((c1 >> 1) & 7, CR_5);
            EXPECT_EQ((chip().loraReg(0x26) & 0x08) != 0, ldro);
            EXPECT_TRUE(chip().loraReg(0x26) & 0x04); // AGC
        } else {
            // The SX1272 has a two-bit field that counts from 125 kHz, so BW_125 is stored as 0,
            // BW_250 as 1 and BW_500 as 2.
            EXPECT_EQ(c1 >> 6, p.bw - BW_125);
            EXPECT_EQ((c1 >> 3) & 7, CR_5);
            EXPECT_EQ((c1 & 0x01) != 0, ldro);
            EXPECT_TRUE(c2 & 0x04); // AGC
        }
        EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);
        // Only preset 11 changes the sync word. It is last in the table, so no other preset is
        // checked with 0x34 still in the chip.
        if (p.mode == 11) {
            EXPECT_EQ(out, "** Using sync word of 0x34\n");
            EXPECT_EQ(chip().loraReg(0x39), 0x34);
            EXPECT_EQ(r.syncWordDefault, 0x12); // not restored, not replaced
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(chip().loraReg(0x39), 0x12);
        }
    }
}

TEST_P(BothChips, UnknownPresetChangesNothing) {
    auto& r = on(GetParam());
    // Gives the registers a known valid preset, so that a partial write by the refused calls would
    // show up.
    output([&] { r.setMode(3); });
    const uint8_t c1 = chip().loraReg(0x1D), c2 = chip().loraReg(0x1E), c3 = chip().loraReg(0x26);
    chip().pokeLoraReg(0x01, LORA_STANDBY_MODE);
    trace();
    // Both ends are tried: 12 is just above the last preset and 0 just below the first.
    EXPECT_EQ(r.setMode(12), -1);
    EXPECT_EQ(r.setMode(0), -1);
    EXPECT_EQ(chip().loraReg(0x1D), c1);
    EXPECT_EQ(chip().loraReg(0x1E), c2);
    EXPECT_EQ(chip().loraReg(0x26), c3);
    // Only the standby and the mode restore were written.
    for (const auto& w : writes())
        EXPECT_EQ(w.addr, 0x01);
}

TEST_P(BothChips, SpreadingFactorSetsLowDataRateOptimisationFromTheBandwidth) {
    auto& r = on(GetParam());
    // The bit sits in register 0x26 on the SX1276 and in bit 0 of 0x1D on the SX1272.
    auto ldro = [&] {
        return is76() ? (chip().loraReg(0x26) & 0x08) != 0 : (chip().loraReg(0x1D) & 0x01) != 0;
    };
    output([&] { r.setMode(3); }); // SF 10, 125 kHz
    EXPECT_FALSE(ldro());
    EXPECT_EQ(r.setSF(12), 0);
    EXPECT_TRUE(ldro());
    EXPECT_EQ(r.setSF(11), 0);
    EXPECT_TRUE(ldro());
    EXPECT_EQ(r.setSF(10), 0);
    EXPECT_FALSE(ldro());
    // The same spreading factors must now give other results. At 250 kHz a symbol of SF 11 lasts
    // only 8.192 ms, so the bit stays off, and only SF 12 needs it.
    EXPECT_EQ(r.setBW(BW_250), 0);
    EXPECT_EQ(r.setSF(11), 0);
    EXPECT_FALSE(ldro());
    EXPECT_EQ(r.setSF(12), 0);
    EXPECT_TRUE(ldro());
    // An invalid spreading factor leaves the field, and reports "not verified".
    EXPECT_EQ(r.setSF(0), 2);
    EXPECT_EQ(chip().loraReg(0x1E) >> 4, 12);
    EXPECT_EQ(r.spreadingFactor, 12);
}

TEST_P(BothChips, SpreadingFactorSixNeedsTheImplicitHeaderAndOthersGetItBack) {
    auto& r = on(GetParam());
    const uint8_t implicitBit = is76() ? 0x01 : 0x04;
    // Spreading factor 6 works only without the explicit header and needs its own detection
    // values, 0x05 in register 0x31 and 0x0C in 0x37.
    EXPECT_EQ(r.setSF(6), 0);
    EXPECT_TRUE(chip().loraReg(0x1D) & implicitBit);
    EXPECT_EQ(r.headerOff, 1);
    EXPECT_EQ(chip().loraReg(0x31), 0x05);
    EXPECT_EQ(chip().loraReg(0x37), 0x0C);
    EXPECT_EQ(r.setHeaderON(), -1); // not at SF 6
    // Leaving SF 6 has to undo all three changes. If the detection values or the header mode
    // stayed behind, the other spreading factors would not receive properly.
    EXPECT_EQ(r.setSF(7), 0);
    EXPECT_FALSE(chip().loraReg(0x1D) & implicitBit);
    EXPECT_EQ(r.headerOff, 0);
    EXPECT_EQ(chip().loraReg(0x31), 0x03);
    EXPECT_EQ(chip().loraReg(0x37), 0x0A);
}

TEST_F(Config, Sx1272BandwidthOptimisationFollowsTheSpreadingFactor) {
    auto& r = on(Chip::SX1272);
    EXPECT_EQ(r.setSF(12), 0);
    // setBW works out the optimisation from the current spreading factor, the counterpart of what
    // setSF does with the bandwidth. Whichever of the two is set last, the bit has to fit the
    // pair.
    EXPECT_EQ(r.setBW(BW_250), 0);
    EXPECT_EQ(chip().loraReg(0x1D) >> 6, SX1272_BW_250);
    EXPECT_TRUE(chip().loraReg(0x1D) & 0x01);
    EXPECT_EQ(r.setSF(11), 0);
    EXPECT_EQ(r.setBW(BW_250), 0);
    EXPECT_FALSE(chip().loraReg(0x1D) & 0x01);
    EXPECT_EQ(r.setBW(BW_500), 0);
    EXPECT_EQ(chip().loraReg(0x1D) >> 6, SX1272_BW_500);
    EXPECT_EQ(r.bandwidth, BW_500);
}

TEST_F(Config, InvalidBandwidthIsRefusedWithoutTouchingTheChip) {
    auto& r = on(Chip::SX1272);
    trace();
    // The SX1272 knows only three bandwidths. The code is checked before any transfer, so a
    // refusal leaves even the operating mode untouched, as the empty trace shows.
    EXPECT_EQ(r.setBW(BW_20_8), 1);
    EXPECT_EQ(r.setBW(10), 1);
    EXPECT_TRUE(chip().trace().empty());
    EXPECT_FALSE(r.isBW(BW_62_5));
    EXPECT_TRUE(r.isBW(BW_500));
}

TEST_F(Config, Sx1276NarrowBandwidthsAreAcceptedButNotProgrammed) {
    auto& r = on(Chip::SX1276);
    EXPECT_TRUE(r.isBW(BW_7_8));
    // Only 125, 250 and 500 kHz have a field value; others leave 0 and are
    // reported as not verified.
    EXPECT_EQ(r.setBW(BW_62_5), 2);
    EXPECT_EQ(chip().loraReg(0x1D) >> 4, 0);
    EXPECT_EQ(r.bandwidth, BW_125);
}

TEST_P(BothChips, CodingRate) {
    auto& r = on(GetParam());
    // The three-bit field starts at bit 1 on the SX1276 and at bit 3 on the SX1272.
    auto field = [&] {
        const uint8_t c1 = chip().loraReg(0x1D);
        return is76() ? (c1 >> 1) & 7 : (c1 >> 3) & 7;
    };
    for (uint8_t cr : {CR_5, CR_6, CR_7, CR_8}) {
        EXPECT_EQ(r.setCR(cr), 0);
        EXPECT_EQ(field(), cr);
        EXPECT_EQ(r.codingRate, cr);
    }
    // A code outside 1..4 is refused; the SX1276's field is cleared on the way.
    EXPECT_EQ(r.setCR(static_cast<uint8_t>(0 - 4)), 1);
    EXPECT_EQ(field(), is76() ? 0 : CR_8);
    // The driver's field keeps the last accepted rate on both chips, whatever became of the
    // register.
    EXPECT_EQ(r.codingRate, CR_8);
}

TEST_P(BothChips, GettersRefreshTheModemFields) {
    auto& r = on(GetParam());
    output([&] { r.setMode(7); }); // SF 9, 250 kHz
    // Wiping the driver's copies proves that getMode reads the values from the chip and does not
    // just report what setMode stored.
    r.spreadingFactor = r.bandwidth = r.codingRate = 0;
    EXPECT_EQ(r.getMode(), 0);
    EXPECT_EQ(r.spreadingFactor, 9);
    EXPECT_EQ(r.bandwidth, BW_250);
    EXPECT_EQ(r.codingRate, CR_5);
}

TEST_P(BothChips, HeaderAndCrcBits) {
    auto& r = on(GetParam());
    const uint8_t hdrBit = is76() ? 0x01 : 0x04;
    EXPECT_EQ(r.setHeaderOFF(), 0);
    EXPECT_TRUE(chip().loraReg(0x1D) & hdrBit);
    // Makes the driver's copy disagree with the chip, so that getHeader has to correct it from the
    // register.
    r.headerOff = 0;
    EXPECT_EQ(r.getHeader(), 0);
    EXPECT_EQ(r.headerOff, 1);
    EXPECT_EQ(r.setHeaderON(), 0);
    EXPECT_FALSE(chip().loraReg(0x1D) & hdrBit);

    // The CRC bit is 0x04 in register 0x1E on the SX1276 and 0x02 in 0x1D on the SX1272.
    auto crcBit = [&] { return is76() ? chip().loraReg(0x1E) & 0x04 : chip().loraReg(0x1D) & 0x02; };
    EXPECT_EQ(r.setCRC_ON(), 0);
    EXPECT_EQ(r.crcOn, 1);
    EXPECT_TRUE(crcBit());
    EXPECT_EQ(r.setCRC_OFF(), 0);
    EXPECT_EQ(r.crcOn, 0);
    EXPECT_FALSE(crcBit());
    // Sets the CRC bit directly in the chip, behind the driver's back, so that crcOn is 0 until
    // getCRC reads it.
    chip().pokeLoraReg(is76() ? 0x1E : 0x1D,
                       static_cast<uint8_t>(chip().loraReg(is76() ? 0x1E : 0x1D) | (is76() ? 0x04 : 0x02)));
    EXPECT_EQ(r.getCRC(), 0);
    EXPECT_EQ(r.crcOn, 1);
}

// ---------------------------------------------------------------------------
// Frequency

TEST_F(Config, ChannelsProgramTheFrequencyRegisters) {
    auto& r = on(Chip::SX1276);
    struct Case {
        uint32_t ch;
        bool accepted;
    };
    // Accepted means listed in the driver's table for this chip. It affects getChannel and
    // isChannel only, as setChannel programs any value.
    const Case cases[] = {{CH_04_868, false}, {CH_09_868, false}, {CH_10_868, true},
                          {CH_18_868, true},  {CH_00_900, true},  {CH_12_900, true},
                          {CH_00_433, true},  {CH_03_433, false}, {0xD90667, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ch);
        const uint32_t before = static_cast<uint32_t>(millis());
        EXPECT_EQ(r.setChannel(c.ch), 0); // no check against the table
        EXPECT_EQ(r.channel, c.ch);
        // The channel is a 24-bit number spread over three registers, highest byte first: 0xD90667
        // is written as 0xD9, 0x06 and 0x67.
        EXPECT_EQ(uint32_t(chip().loraReg(6)) << 16 | uint32_t(chip().loraReg(7)) << 8 | chip().loraReg(8),
                  c.ch);
        // The start and end times enclose the change, so they must not lie before the call or run
        // backwards.
        EXPECT_GE(r.channelSetStart, before);
        EXPECT_GE(r.channelSetEnd, r.channelSetStart);
        EXPECT_EQ(r.getChannel(), c.accepted ? 0 : 1);
        EXPECT_EQ(r.isChannel(c.ch), c.accepted);
    }
}

// ---------------------------------------------------------------------------
// Power

TEST_P(BothChips, PowerByLetter) {
    auto& r = on(GetParam());
    const uint8_t dac = is76() ? 0x4D : 0x5A;
    // The upper bits the SX1276 carries in its power register. 'H' therefore writes 0x07 on the
    // SX1272 and 0x77 on the SX1276.
    const uint8_t up = is76() ? 0x70 : 0x00;
    struct Case {
        char letter;
        uint8_t reg, dac, ocp;
    };
    // Only 'X' switches the amplifier register to its high-power value 0x87; the others must leave
    // it at 0x84. The current limit rises with the power: trim 0x0B is 100 mA, 0x10 is 130 mA and
    // 0x12 is 150 mA.
    const Case cases[] = {{'H', uint8_t(7 | up), 0x84, 0x0B},
                          {'L', uint8_t(3 | up), 0x84, 0x0B},
                          {'M', uint8_t(15 | up), 0x84, 0x0B},
                          {'x', uint8_t(0x8C | up), 0x84, 0x10},
                          {'X', uint8_t(0x8F | up), 0x87, 0x12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letter);
        EXPECT_EQ(r.setPower(c.letter), 0);
        EXPECT_EQ(chip().loraReg(0x09), c.reg);
        EXPECT_EQ(r.powerReg, c.reg);
        EXPECT_EQ(chip().loraReg(dac), c.dac);
        EXPECT_EQ(chip().loraReg(0x0B), c.ocp | 0x20);
    }
    const uint8_t before = chip().loraReg(0x09);
    EXPECT_EQ(r.setPower('Z'), -1);
    EXPECT_EQ(chip().loraReg(0x09), before);
    EXPECT_EQ(r.getPower(), 0);
    // setPower stores the whole register in powerReg, but getPower stores only the low four bits.
    // After 'X' the field goes from 0x8F, or 0xFF on the SX1276, to 0x0F.
    EXPECT_EQ(r.powerReg, before & 0x0F);
}

TEST_P(BothChips, PowerByFieldValue) {
    auto& r = on(GetParam());
    output([&] { r.setPower('M'); });
    EXPECT_EQ(r.setPowerNum(10), 0);
    EXPECT_EQ(r.powerReg, 10);
    // Only the low four bits are replaced. After 'M' the SX1276 holds 0x7F, and a value of 10
    // turns that into 0x7A.
    EXPECT_EQ(chip().loraReg(0x09), is76() ? 0x7A : 0x0A);
    // The largest accepted value is below 15, and a refused one changes neither the field nor the
    // register.
    EXPECT_EQ(r.setPowerNum(15), -1);
    EXPECT_EQ(r.powerReg, 10);
    EXPECT_EQ(chip().loraReg(0x09), is76() ? 0x7A : 0x0A);
}

TEST_P(BothChips, PowerInDbm) {
    auto& r = on(GetParam());
    const uint8_t dac = is76() ? 0x4D : 0x5A;
    struct Case {
        uint8_t boost, dbm, reg, ocp;
    };
    // With PA_BOOST the field is dBm - 2, so 14 dBm gives 0x0C under the upper bits. Without it
    // the SX1276 takes the dBm value itself, 0x0E, and the SX1272 takes dBm + 1, 0x0F. At 14 dBm
    // the limit is 130 mA, and at 10 dBm and below 100 mA.
    const Case cases[] = {
        {1, 14, uint8_t(is76() ? 0xFC : 0x8C), 0x10}, {1, 10, uint8_t(is76() ? 0xF8 : 0x88), 0x0B},
        {0, 14, uint8_t(is76() ? 0x7E : 0x0F), 0x10}, {0, 2, uint8_t(is76() ? 0x72 : 0x03), 0x0B},
        {1, 2, uint8_t(is76() ? 0xF0 : 0x80), 0x0B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.dbm));
        r.paBoost = c.boost;
        // Starts from the high-power value, so that the check for 0x84 proves setPowerDBM takes it
        // back and does not merely find it there.
        chip().pokeLoraReg(dac, 0x87);
        EXPECT_EQ(r.setPowerDBM(c.dbm), 0);
        EXPECT_EQ(chip().loraReg(0x09), c.reg);
        EXPECT_EQ(r.powerReg, c.reg);
        EXPECT_EQ(chip().loraReg(dac), 0x84);
        EXPECT_EQ(chip().loraReg(0x0B), c.ocp | 0x20);
    }
    // PA_BOOST cannot go below 2 dBm; the request must not wrap to full power.
    r.paBoost = 1;
    const uint8_t before = chip().loraReg(0x09);
    EXPECT_EQ(r.setPowerDBM(1), -1);
    EXPECT_EQ(chip().loraReg(0x09), before);

    // Between 15 and 19 dBm nothing is written; the chip stays in standby.
    chip().pokeLoraReg(0x01, LORA_RX_MODE);
    EXPECT_EQ(r.setPowerDBM(15), 2);
    EXPECT_EQ(chip().loraReg(0x09), before);
    EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);
}

TEST_P(BothChips, TwentyDbmIsTheHighPowerLetter) {
    auto& r = on(GetParam());
    const int8_t viaDbm = r.setPowerDBM(20);
    const uint8_t reg = chip().loraReg(0x09), dac = chip().loraReg(is76() ? 0x4D : 0x5A),
                  ocp = chip().loraReg(0x0B);
    // Lowers the power in between, so that 'X' has to write all three registers again for the
    // comparison to hold.
    output([&] { r.setPower('M'); });
    EXPECT_EQ(r.setPower('X'), viaDbm);
    EXPECT_EQ(chip().loraReg(0x09), reg);
    EXPECT_EQ(chip().loraReg(is76() ? 0x4D : 0x5A), dac);
    EXPECT_EQ(chip().loraReg(0x0B), ocp);
    EXPECT_EQ(dac, 0x87);
}

TEST_F(Config, OverCurrentProtection) {
    auto& r = on(Chip::SX1276);
    struct Case {
        uint8_t trim, ma;
    };
    // The trim has two ranges. Up to 15 the limit is 45 + 5 x trim, so 0x0B gives 100 mA; from 16
    // to 27 it is -30 + 10 x trim, so 0x12 gives 150 mA.
    for (const Case c : {Case{0x00, 45}, Case{0x0B, 100}, Case{0x0F, 120}, Case{0x10, 130}, Case{0x12, 150},
                         Case{0x1B, 240}}) {
        EXPECT_EQ(r.setMaxCurrent(c.trim), 0);
        EXPECT_EQ(chip().loraReg(0x0B), c.trim | 0x20);
        EXPECT_EQ(r.getMaxCurrent(), 0);
        EXPECT_EQ(r.maxCurrentMa, c.ma);
    }
    // Bit 0x20 is the enable bit, so 0x3F holds trim 31. Reading it back must stop at the 240 mA
    // of trim 27.
    chip().pokeLoraReg(0x0B, 0x3F); // trim 31, beyond the table
    r.getMaxCurrent();
    EXPECT_EQ(r.maxCurrentMa, 240);
    trace();
    // 28 is the first value beyond the range and is refused before any transfer.
    EXPECT_EQ(r.setMaxCurrent(28), -1);
    EXPECT_TRUE(chip().trace().empty());
}

// ---------------------------------------------------------------------------
// Preamble, node address, sync word

TEST_F(Config, PreambleNodeAddressAndSyncWord) {
    auto& r = on(Chip::SX1272);
    chip().pokeLoraReg(0x01, LORA_RX_MODE); // every operation restores the mode it found
    EXPECT_EQ(r.setPreambleLength(0x0123), 0);
    EXPECT_EQ(chip().loraReg(0x20), 0x01);
    EXPECT_EQ(chip().loraReg(0x21), 0x23);
    EXPECT_EQ(r.getPreambleLength(), 0);
    EXPECT_EQ(r.preambleLength, 0x0123);

    // The node and broadcast addresses are registers of the FSK modem, so the driver has to leave
    // LoRa to reach them. The last check of this test shows that it came back to receiving.
    EXPECT_EQ(r.setNodeAddress(7), 0);
    EXPECT_EQ(r.nodeAddress, 7);
    EXPECT_EQ(chip().fskReg(0x33), 7);
    EXPECT_EQ(chip().fskReg(0x34), 0);
    // Cleared so that the value can only come back from the chip. The sync word is checked the
    // same way below.
    r.nodeAddress = 0;
    EXPECT_EQ(r.getNodeAddress(), 0);
    EXPECT_EQ(r.nodeAddress, 7);

    EXPECT_EQ(r.setSyncWord(0x34), 0);
    EXPECT_EQ(chip().loraReg(0x39), 0x34);
    EXPECT_EQ(r.syncWordValue, 0x34);
    r.syncWordValue = 0;
    EXPECT_EQ(r.getSyncWord(), 0);
    EXPECT_EQ(r.syncWordValue, 0x34);
    EXPECT_EQ(chip().loraReg(0x01), LORA_RX_MODE);
}

// ---------------------------------------------------------------------------
// Signal read-outs

TEST_F(Config, SnrFromTheQuarterDbRegister) {
    auto& r = on(Chip::SX1276);
    struct Case {
        uint8_t reg;
        int8_t snr;
    };
    // The register is a signed number of quarter dB and is cut toward zero: 0xF6 is -10, or -2.5
    // dB, and gives -2. 0xFF is -0.25 dB and gives 0, and the extremes 0x80 and 0x7F give -32 and
    // 31.
    for (const Case c : {Case{0xF6, -2}, Case{0x0A, 2}, Case{0x00, 0}, Case{0xFF, 0}, Case{0xFC, -1},
                         Case{0x80, -32}, Case{0x7F, 31}}) {
        chip().pokeLoraReg(0x19, c.reg);
        EXPECT_EQ(r.getSNR(), 0);
        EXPECT_EQ(r.snr, c.snr) << int(c.reg);
        EXPECT_EQ(r.snrRaw, c.reg);
    }
}

TEST_F(Config, PacketRssiArithmetic) {
    struct Case {
        Chip chip;
        uint32_t ch;
        uint8_t snrReg, rssiReg;
        int16_t expected;
    };
    // With a positive SNR the reading is scaled by 16/15: 60 becomes 64, and 64 - 157 = -93. With
    // a negative one the reading is not scaled and the SNR is added, fraction included: -157 + 60
    // - 2.5 = -99.5, which is cut to -99. The offset is 139 on the SX1272 and 157 or 164 on the
    // SX1276.
    const Case cases[] = {
        {Chip::SX1276, CH_10_868, 0x0A, 60, -93},  // -157 + 60 x 16/15
        {Chip::SX1276, CH_10_868, 0x1C, 90, -61},  // 96 - 157
        {Chip::SX1276, CH_10_868, 0xF6, 60, -99},  // -157 + 60 - 2.5, truncated toward zero
        {Chip::SX1276, CH_10_868, 0xD8, 40, -127}, // SNR -10 dB: -157 + 40 - 10
        {Chip::SX1276, CH_00_433, 0x0A, 60, -100}, // low band: offset 164
        {Chip::SX1272, CH_10_868, 0x0A, 74, -60},  // -139 + 78.93
        {Chip::SX1272, CH_10_868, 0xEC, 74, -70},  // SNR -5 dB: -139 + 74 - 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto& r = on(c.chip);
        // The channel must be set first, because the band decides the offset used for the SX1276.
        ASSERT_EQ(r.setChannel(c.ch), 0);
        chip().pokeLoraReg(0x19, c.snrReg);
        chip().pokeLoraReg(0x1A, c.rssiReg);
        EXPECT_EQ(r.getRSSIpacket(), 0);
        EXPECT_EQ(r.rssiPacket, c.expected);
    }
}

TEST_F(Config, ChannelRssiAveragesFiveSamples) {
    for (Chip c : {Chip::SX1272, Chip::SX1276}) {
        Scenario sc;
        sc.chip = c;
        // The noise does not vary, so the average has to equal it exactly. Both chips must report
        // the same level although their offsets differ.
        sc.noiseRssiDbm = -97;
        auto& r = on(sc);
        EXPECT_EQ(r.getRSSI(), 0);
        EXPECT_EQ(r.rssi, -97);
    }
}

TEST_F(Config, TemperatureSleepAndSnapshot) {
    Scenario sc;
    sc.chip = Chip::SX1276;
    // As a signed byte 0xF6 is -10.
    sc.tempReg = 0xF6;
    auto& r = on(sc);
    EXPECT_EQ(r.getTemp(), 0);
    EXPECT_EQ(r.temperature, 10); // the magnitude of a negative reading
    EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);

    // The snapshot does not count a payload length as a failure.
    r.payloadLength = 12;
    EXPECT_EQ(r.getRegs(), 0);
    ASSERT_EQ(r.setChannel(CH_04_868), 0);
    // The result counts the read-outs that failed, here the one from getChannel.
    EXPECT_EQ(r.getRegs(), 1); // a channel outside the table

    EXPECT_EQ(r.setSleepMode(), 0);
    EXPECT_EQ(chip().loraReg(0x01), LORA_SLEEP_MODE);
}

// Settings are written in standby, but a caller that was receiving must find
// the chip receiving again, after the same settling wait as ever.
TEST_P(BothChips, SettingsPutBackTheModeTheyFoundAndSettle) {
    auto& r = on(GetParam());
    struct Case {
        const char* name;
        std::function<void()> call;
        // The delays expected after the last mode write, in order. An empty list means that the
        // call returns without waiting.
        std::vector<uint32_t> waitsAfterRestore;
    };
    const std::vector<uint32_t> settle = {100}, none = {};
    const Case cases[] = {
        {"getMode", [&] { r.getMode(); }, settle},
        {"setMode", [&] { r.setMode(1); }, settle},
        {"setSF", [&] { r.setSF(SF_9); }, settle},
        {"setBW", [&] { r.setBW(BW_250); }, settle},
        {"setCR", [&] { r.setCR(CR_6); }, settle},
        {"setChannel", [&] { r.setChannel(CH_10_868); }, settle},
        {"setPower", [&] { r.setPower('H'); }, settle},
        {"setPowerNum", [&] { r.setPowerNum(5); }, settle},
        {"setPowerDBM", [&] { r.setPowerDBM(10); }, settle},
        {"setPreambleLength", [&] { r.setPreambleLength(8); }, settle},
        {"setSyncWord", [&] { r.setSyncWord(0x12); }, settle},
        {"setPacketLength", [&] { r.setPacketLength(10); }, {250}},
        {"setMaxCurrent", [&] { r.setMaxCurrent(0x0B); }, none},
        {"setNodeAddress", [&] { r.setNodeAddress(3); }, none},
        {"getNodeAddress", [&] { r.getNodeAddress(); }, none},
        {"getTemp", [&] { r.getTemp(); }, none},
        {"clearFlags", [&] { r.clearFlags(); }, none},
        {"setPacket",
         [&] {
             // Sets the length of the payload before the packet is built from it.
             r.truncPayload(1);
             r.setPacket(1, "x");
         },
         none},
        {"doCAD", [&] { r.doCAD(1); }, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every call starts from receive mode, since the one before may have left something else.
        // The recording starts after this, so it holds only the call's own traffic.
        chip().pokeLoraReg(0x01, LORA_RX_MODE);
        trace();
        output(c.call);
        EXPECT_EQ(chip().loraReg(0x01), LORA_RX_MODE);
        const auto& t = chip().trace();
        // Searching from the end finds the last write to the mode register. Earlier ones are the
        // switch to standby and any change of modem, and only the final one can be the restore.
        auto restore = std::find_if(t.rbegin(), t.rend(), [](const auto& x) {
            return x.kind == TraceEntry::Write && x.addr == 0x01;
        });
        ASSERT_NE(restore, t.rend());
        EXPECT_EQ(restore->value, LORA_RX_MODE);
        std::vector<uint32_t> waits;
        // Walks back from the end of the trace to the restore and inserts each delay at the front,
        // which puts them back in the order they happened.
        for (auto it = t.rbegin(); it != restore; ++it)
            if (it->kind == TraceEntry::Delay) waits.insert(waits.begin(), it->delayMs);
        EXPECT_EQ(waits, c.waitsAfterRestore);
    }
}

TEST_F(Config, ClearFlagsRestoresTheMode) {
    auto& r = on(Chip::SX1272);
    chip().pokeLoraReg(0x12, 0xFF);
    // Starts from sleep instead of receive or standby, so the check at the end proves that the
    // mode found is put back and not a fixed one.
    chip().pokeLoraReg(0x01, LORA_SLEEP_MODE);
    r.clearFlags();
    EXPECT_EQ(chip().loraReg(0x12), 0);
    EXPECT_EQ(chip().loraReg(0x01), LORA_SLEEP_MODE);
}

} // namespace
} // namespace sx1272_test
