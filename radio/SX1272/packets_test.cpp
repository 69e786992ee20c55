// Frames on the air: reception codes, the address filter, raw mode, sending,
// and both sides of the acknowledgement.
#include "test_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sx1272_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Drives the radio driver against a simulated transceiver and checks return codes, driver fields,
// printed lines and the bytes that went on the air. The gateway() helpers install a scenario,
// power the radio on and configure it as node 1; the test then receives or sends, and the
// scheduled frames arrive at their times on the virtual clock. The fixture owns both chip and
// driver, and every new gateway() call replaces them, so a reference from an earlier call must not
// be used afterwards.
class Packets : public DriverTest {
protected:
    // A gateway as the program sets it up: preset 1 on 865.2 MHz, address 1.
    SX1272& gateway(Scenario sc) {
        // Frames in the scenario are timed from the start of the run, so power-on and the set-up
        // below use up part of the time before the first one is due.
        auto& r = on(std::move(sc));
        // Whatever the set-up prints is captured and dropped here. gtest allows one stdout capture
        // at a time, so this one has to end before a test starts its own.
        output([&] {
            r.setMode(1);
            r.setChannel(CH_10_868);
            r.paBoost = 1;
            r.setPowerDBM(14);
        });
        r.nodeAddress = 1;
        return r;
    }

    SX1272& gateway(Chip c, std::vector<AirFrame> frames) {
        Scenario sc;
        sc.chip = c;
        sc.frames = std::move(frames);
        return gateway(std::move(sc));
    }

    std::string payload(const SX1272& r) const {
        // The length comes from payloadLength and not from a terminator, so zero bytes in a
        // payload are kept.
        return std::string(reinterpret_cast<const char*>(r.payloadBuffer), r.payloadLength);
    }
};

TEST_F(Packets, FrameForThisNodeIsReadWithItsMetadata) {
    for (Chip c : {Chip::SX1272, Chip::SX1276}) {
        auto& r = gateway(c, {frame(5000, dataFrame(1, 0x10, 8, 3, "hello"), 7, -62)});
        int8_t e = r.receivePacketTimeout(10000);
        EXPECT_EQ(e, 0);
        EXPECT_EQ(r.rxFrame.dst, 1);
        EXPECT_EQ(r.rxFrame.type, 0x10);
        EXPECT_EQ(r.rxFrame.src, 8);
        EXPECT_EQ(r.rxFrame.seq, 3);
        // The frame length includes the four header bytes (destination, type, source, sequence): 4
        // + 5 for "hello" gives 9, while getPayloadLength() gives 5.
        EXPECT_EQ(r.rxFrame.length, 9);
        // This compares addresses: the frame's data points into the driver's own buffer and is no
        // separate copy.
        EXPECT_EQ(r.rxFrame.data, r.payloadBuffer);
        EXPECT_EQ(payload(r), "hello");
        EXPECT_EQ(r.getPayloadLength(), 5);
        EXPECT_EQ(r.snr, 7);
        EXPECT_EQ(r.rssiPacket, -62);
        EXPECT_EQ(r.ackRequested, 0);
        EXPECT_EQ(r.receptionStatus, CORRECT_PACKET);
        // A reception leaves the chip in standby with its flags cleared.
        EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);
        EXPECT_EQ(chip().loraReg(0x12), 0);
        EXPECT_TRUE(chip().transmissions().empty());
    }
}

// Pins the status for every outcome: 0 accepted, 2 reception begun but not finished, 3 nothing for
// this node, 4 CRC error, 5 unknown kind. A frame for another node and plain silence share the 3.
// The last case is silent because its frame, due at 20000 ms, comes after the 10000 ms wait has
// run out.
TEST_F(Packets, ReceptionResults) {
    struct Case {
        const char* name;
        AirFrame f;
        bool stuck;
        int8_t result;
    };
    AirFrame crcBad = frame(5000, dataFrame(1, 0x10, 8, 3, "x"));
    crcBad.crcError = true;
    // Copied from the bad frame with the error flag taken back, so this frame differs from a good
    // one only in announcing no CRC; the driver accepts it.
    AirFrame crcAbsent = crcBad;
    crcAbsent.crcError = false;
    crcAbsent.crcPresent = false;
    const Case cases[] = {
        {"broadcast", frame(5000, dataFrame(0, 0x10, 8, 3, "x")), false, 0},
        {"other node", frame(5000, dataFrame(2, 0x10, 8, 3, "x")), false, 3},
        {"unknown kind", frame(5000, dataFrame(1, 0x30, 8, 3, "x")), false, 5},
        {"ack kind", frame(5000, dataFrame(1, 0x20, 8, 3, "x")), false, 0},
        {"crc error", crcBad, false, 4},
        {"no crc in the header", crcAbsent, false, 0},
        {"stuck", {}, true, 2},
        {"nothing", frame(20000, dataFrame(1, 0x10, 8, 3, "x")), false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario sc;
        if (c.stuck)
            sc.stuck.push_back({5000, 0});
        else
            sc.frames.push_back(c.f);
        auto& r = gateway(sc);
        EXPECT_EQ(r.receivePacketTimeout(10000), c.result);
        EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);
        EXPECT_TRUE(chip().transmissions().empty()); // never acknowledged
    }
}

TEST_F(Packets, StuckReceptionEndsAtTheMaximumWait) {
    Scenario sc;
    sc.stuck.push_back({5000, 1});
    auto& r = gateway(sc);
    // The bounds below are points on the virtual clock and not the duration of this call, so
    // set-up time is included in them.
    EXPECT_EQ(r.receivePacketTimeout(10000), 2);
    // The header came at about 5.4 s; the frame read then waits MAX_TIMEOUT.
    EXPECT_GE(millis(), 15000u);
    EXPECT_LT(millis(), 16000u);
}

TEST_F(Packets, RawModeTakesEveryByteAsPayload) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; ++i)
        bytes.push_back(static_cast<uint8_t>(0x55 + i)); // first byte is no address of ours
    auto& r = gateway(Chip::SX1276, {frame(5000, bytes)});
    r.rawMode = 1;
    EXPECT_EQ(r.receivePacketTimeout(10000), 0);
    // With a header split off, 16 of the 20 bytes would be left. Raw mode counts all 20 and leaves
    // the four header fields at 0.
    EXPECT_EQ(r.payloadLength, 20);
    EXPECT_EQ(r.rxFrame.dst, 0);
    EXPECT_EQ(r.rxFrame.type, 0);
    EXPECT_EQ(r.rxFrame.src, 0);
    EXPECT_EQ(r.rxFrame.seq, 0);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.payloadBuffer));
}

TEST_F(Packets, PayloadNeverOverrunsTheBuffer) {
    // A raw frame of 255 bytes is cut to the 251-byte buffer; a frame shorter
    // than its header has no payload.
    std::vector<uint8_t> big(255, 0xAB);
    // Both frames belong to one scenario, far enough apart for the second receive call to pick up
    // the second one.
    auto& r = gateway(Chip::SX1276, {frame(5000, big), frame(16000, {1, 0x10})});
    r.rawMode = 1;
    EXPECT_EQ(r.receivePacketTimeout(10000), 0);
    EXPECT_EQ(r.payloadLength, MAX_PAYLOAD);
    // With raw mode off, the two bytes are read as destination 1 and type 0x10, so the frame
    // passes the filter. Taking a four-byte header from two bytes would go below zero; the payload
    // length has to stop at 0.
    r.rawMode = 0;
    EXPECT_EQ(r.receivePacketTimeout(10000), 0);
    EXPECT_EQ(r.payloadLength, 0);
}

TEST_F(Packets, WaitAboveTheMaximumIsReportedAfterReading) {
    auto& r = gateway(Chip::SX1276, {frame(5000, dataFrame(1, 0x10, 8, 3, "abc"))});
    // The reception is run step by step here, because getPacket() needs a wait of its own. The
    // order matters: start receiving, wait for a header, which also yields the destination, then
    // read the frame.
    ASSERT_EQ(r.receive(), 0);
    ASSERT_TRUE(r.availableData(10000));
    EXPECT_EQ(r.rxDestination, 1);
    // The -1 reports the excessive wait but does not mean the frame is lost: the payload is in the
    // buffer all the same.
    EXPECT_EQ(r.getPacket(13000), -1);
    EXPECT_EQ(payload(r), "abc");
}

TEST_F(Packets, ReceiveAllIgnoresTheAddress) {
    auto& r = gateway(Chip::SX1276, {frame(5000, dataFrame(9, 0x18, 8, 3, "abc"))});
    // The frame is for node 9 and this node is 1, yet its fields are filled in. Its type 0x18 asks
    // for an acknowledgement, and none is sent.
    EXPECT_EQ(r.receiveAll(12000), 5);
    EXPECT_EQ(r.rxFrame.dst, 9);
    EXPECT_TRUE(chip().transmissions().empty());
}

TEST_F(Packets, CrcErrorsCountRetriesUpToTheLimit) {
    AirFrame bad = frame(5000, dataFrame(1, 0x10, 8, 3, "x"));
    bad.crcError = true;
    AirFrame bad2 = bad, bad3 = bad;
    // The copies are moved 3 s apart so that each of the three receive calls meets one bad frame.
    bad2.atMs = 8000;
    bad3.atMs = 11000;
    auto& r = gateway(Chip::SX1276, {bad, bad2, bad3});
    r.retryLimit = 2;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.receivePacketTimeout(10000), 4);
    // Three errors against a limit of 2: the counter ends at 2, not 3.
    EXPECT_EQ(r.retryCount, 2);
    EXPECT_EQ(r.receptionStatus, INCORRECT_PACKET);
}

TEST_F(Packets, AcknowledgementAnswersAFrameThatAsksForIt) {
    const auto bytes = dataFrame(1, 0x18, 8, 12, "hi");
    auto& r = gateway(Chip::SX1276, {frame(5000, bytes, 7, -60)});
    // In microseconds: the start at 5000 ms plus the time on the air. chip() can be used only
    // after gateway() has installed the scenario.
    const uint64_t frameEndUs = 5000000 + chip().airtimeUs(static_cast<uint32_t>(bytes.size()));
    int8_t e = 0;
    // The status is carried out of the lambda and checked after the capture ends, since gtest
    // writes failures to stdout and they would otherwise land in the captured text.
    const std::string out = output([&] { e = r.receivePacketTimeout(10000); });
    EXPECT_EQ(e, 0);
    EXPECT_EQ(r.ackRequested, 1);

    ASSERT_EQ(chip().transmissions().size(), 1u);
    const auto& tx = chip().transmissions()[0];
    // The acknowledgement swaps the addresses and repeats sequence 12. Then come its payload
    // length 2, a 0 for a frame received without CRC error, and the SNR in quarter decibels: 7 dB
    // is sent as 28.
    EXPECT_THAT(tx.bytes, ElementsAre(8, 0x20, 1, 12, 2, 0, 7 * 4));
    // Length set-up (250 ms) and the pause (500 ms) come first, then carrier
    // sense: three detections of about two symbols.
    EXPECT_GE(tx.atUs - frameEndUs, 750000u);
    // The upper bound leaves 350 ms for carrier sense after the fixed 750 ms.
    EXPECT_LT(tx.atUs - frameEndUs, 1100000u);

    const auto l = lines(out);
    // Guards the iterators and indexes below, which need ten acknowledgement lines and four from
    // carrier sense; the exact count is checked at the end.
    ASSERT_GE(l.size(), 14u);
    const std::vector<std::string> ackLines(l.begin(), l.begin() + 10);
    EXPECT_THAT(ackLines, ElementsAre("## ACK set and written in FIFO ##", "## ACK to send:",
                                      "Destination: 8", "Source: 1", "ACK number: 12", "ACK length: 2",
                                      "ACK payload: 0", "ACK SNR last rcv pkt: 7", " ##", ""));
    EXPECT_EQ(l[10], "--> CS1");
    EXPECT_THAT(l[11], ::testing::StartsWith("--> CAD "));
    EXPECT_EQ(l[12], "OK1");
    EXPECT_EQ(l[13], "--> RSSI -110");
    EXPECT_EQ(l.size(), 14u);
    // The carrier-sense settings are back as they were.
    EXPECT_EQ(r.sendCadCount, 9);
    EXPECT_EQ(r.carrierSenseOn, 0);
    EXPECT_EQ(r.extendedIfs, 0);
    EXPECT_EQ(chip().loraReg(0x12), 0);
}

TEST_F(Packets, SendingFramesNumbersThem) {
    auto& r = gateway(Chip::SX1272, {});
    r.nodeAddress = 6;
    EXPECT_EQ(r.sendPacketTimeout(2, "hello", 5), 0);
    EXPECT_EQ(r.sendPacketTimeout(BROADCAST_0, reinterpret_cast<const uint8_t*>("\x01\x02"), 2, 5000), 0);
    ASSERT_EQ(chip().transmissions().size(), 2u);
    EXPECT_THAT(chip().transmissions()[0].bytes, ElementsAre(2, 0x10, 6, 0, 'h', 'e', 'l', 'l', 'o'));
    EXPECT_THAT(chip().transmissions()[1].bytes, ElementsAre(0, 0x10, 6, 1, 1, 2));
    // This is the number the next frame will get, 0 and 1 having been used.
    EXPECT_EQ(r.packetNumber, 2);
    // Four header bytes plus the two payload bytes of the last frame.
    EXPECT_EQ(r.txFrame.length, 6);
    EXPECT_EQ(chip().loraReg(0x12), 0);
    EXPECT_EQ(chip().loraReg(0x01), LORA_STANDBY_MODE);
}

TEST_F(Packets, SendTimesOutWhenTheChipNeverConfirms) {
    auto& r = gateway(Chip::SX1276, {});
    // SF 12 needs about 1.4 s for this frame; 100 ms is not enough.
    EXPECT_EQ(r.sendPacketTimeout(2, "hello", 5, 100), 1);
}

TEST_F(Packets, PreparingFrames) {
    // The radio is never switched on here; the checks look only at return values and driver
    // fields.
    auto& r = fresh({});
    EXPECT_EQ(r.truncPayload(300), 0);
    EXPECT_EQ(r.payloadLength, 251);
    EXPECT_EQ(r.truncPayload(17), 0);
    EXPECT_EQ(r.payloadLength, 17);
    r.setPacketType(0x18);
    EXPECT_EQ(r.txFrame.type, 0x18);
    // Setting type 0x18 also raises the request flag, so the two stay in step.
    EXPECT_EQ(r.requestAck, 1);
    EXPECT_EQ(r.setTimeout(), 0);
    EXPECT_EQ(r.sendTimeout, 10000);
    EXPECT_EQ(r.receivePacketTimeoutACK(), 10000);
    EXPECT_EQ(r.receivePacketTimeoutACK(1234), 1234);
    EXPECT_EQ(r.receivePacketMAXTimeoutACK(), MAX_TIMEOUT);
}

TEST_F(Packets, NoAcknowledgement) {
    auto& r = gateway(Chip::SX1276, {});
    int8_t e = 0;
    const std::string out = output([&] { e = r.sendPacketTimeoutACK(2, "ping", 4); });
    // Silence gives 3, which keeps it apart from an answer that arrives but is refused (1 or 2).
    EXPECT_EQ(e, 3);
    EXPECT_EQ(out, "wait for ACK\nno ACK\n");
    EXPECT_EQ(r.requestAck, 0);
    ASSERT_EQ(chip().transmissions().size(), 1u);
    EXPECT_EQ(chip().transmissions()[0].bytes[1], 0x18);
    // The next plain frame no longer asks for an acknowledgement.
    EXPECT_EQ(r.sendPacketTimeout(2, "ping", 4), 0);
    EXPECT_EQ(chip().transmissions()[1].bytes[1], 0x10);
}

// An answer counts only if its type is 0x20, it comes from the node addressed, repeats the
// sequence number and reports no CRC error; a failure in one of these gives 1. An answer sent to
// address 0 gives 2.
TEST_F(Packets, AcknowledgementResults) {
    struct Case {
        const char* name;
        std::vector<uint8_t> ack;
        int8_t result;
    };
    // Our node 1 sends its first frame (sequence 0) to node 2.
    const Case cases[] = {
        {"valid", {1, 0x20, 2, 0, 2, 0, 0x14}, 0},
        {"crc error at the peer", {1, 0x20, 2, 0, 2, 1, 0x14}, 1},
        {"wrong sequence", {1, 0x20, 2, 5, 2, 0, 0x14}, 1},
        {"from another node", {1, 0x20, 3, 0, 2, 0, 0x14}, 1},
        {"not an acknowledgement", {1, 0x10, 2, 0, 2, 0, 0x14}, 1},
        {"broadcast", {0, 0x20, 2, 0, 2, 0, 0x14}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each case restarts numbering at 0, which the sequence in the table
        // relies on. The answer at 6000 ms has to fall after the ping has gone out and within the
        // wait for it.
        auto& r = gateway(Chip::SX1276, {frame(6000, c.ack)});
        int8_t e = 0;
        const std::string out = output([&] { e = r.sendPacketTimeoutACK(2, "ping", 4); });
        EXPECT_EQ(e, c.result);
        EXPECT_EQ(r.requestAck, 0);
        if (c.result == 0) {
            EXPECT_EQ(out, "wait for ACK\n## ACK received:\nDestination: 1\nSource: 2\nACK number: 0\n"
                           "ACK length: 2\nACK payload: 0\nACK SNR of rcv pkt at gw: 5\n ##\n\n");
            // The last byte is 0x14, or 20 quarter decibels, which makes 5 dB.
            EXPECT_EQ(r.ackSnr, 5);
        } else {
            // A refused answer prints neither its contents nor the "no ACK" line that silence
            // gives.
            EXPECT_EQ(out, "wait for ACK\n");
        }
    }
}

TEST_F(Packets, AirtimeBudgetRefusesFrames) {
    auto& r = gateway(Chip::SX1276, {frame(5000, dataFrame(1, 0x18, 8, 12, "hi"))});
    r.limitToA();
    // Taking 35900 out of 36000 leaves 100 ms.
    r.removeToA(36000 - 100); // less than any SF 12 frame needs
    std::string out = output([&] { EXPECT_EQ(r.sendPacketTimeout(2, "hello", 5), 4); });
    EXPECT_THAT(out, ::testing::MatchesRegex("## not enough ToA at [0-9]+\n"));
    // The acknowledged send passes the failing step's status on, unless a
    // wait was given: then it reports 1.
    output([&] {
        EXPECT_EQ(r.sendPacketTimeoutACK(2, "hello", 5), 4);
        EXPECT_EQ(r.sendPacketTimeoutACK(2, "hello", 5, 5000), 1);
    });
    // The request flag is cleared after a refused send too, so it cannot leak into the next plain
    // frame.
    EXPECT_EQ(r.requestAck, 0);
    int8_t e = 0;
    out = output([&] { e = r.receivePacketTimeout(10000); });
    EXPECT_EQ(e, 1); // the acknowledgement could not be sent
    EXPECT_THAT(out, ::testing::MatchesRegex("## not enough ToA for ACK at [0-9]+\n"));
    // Covers all four attempts above: three sends and one acknowledgement, each refused before
    // reaching the air.
    EXPECT_TRUE(chip().transmissions().empty());
}

} // namespace
} // namespace sx1272_test
