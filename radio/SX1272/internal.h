// Register addresses and helpers shared by the driver's source files.
#pragma once

#include <cstdint>

class SX1272;

namespace sx1272_internal {

// A field of a register: the mask of its bits in place and the position of
// its lowest bit.
struct Field {
    uint8_t mask;
    uint8_t shift;

    constexpr uint8_t get(uint8_t reg) const { return static_cast<uint8_t>((reg & mask) >> shift); }
    // `reg` with the field replaced by `value`, cut to the field's width.
    constexpr uint8_t put(uint8_t reg, uint8_t value) const {
        return static_cast<uint8_t>((reg & ~mask) | ((value << shift) & mask));
    }
};

// Bit 7 of the address byte of an SPI transfer selects a write.
inline constexpr uint8_t SPI_WRITE = 0x80;

// Silicon versions (register 0x42) and the chipModel values they give.
inline constexpr uint8_t VERSION_SX1272 = 0x22;
inline constexpr uint8_t VERSION_SX1276 = 0x12;
inline constexpr uint8_t CHIP_SX1272 = 0;
inline constexpr uint8_t CHIP_SX1276 = 1;

// Registers common to both pages.
inline constexpr uint8_t REG_FIFO = 0x00;
inline constexpr uint8_t REG_OP_MODE = 0x01;
inline constexpr uint8_t REG_FRF_MSB = 0x06;
inline constexpr uint8_t REG_FRF_MID = 0x07;
inline constexpr uint8_t REG_FRF_LSB = 0x08;
inline constexpr uint8_t REG_PA_CONFIG = 0x09;
inline constexpr uint8_t REG_PA_RAMP = 0x0A;
inline constexpr uint8_t REG_OCP = 0x0B;
inline constexpr uint8_t REG_LNA = 0x0C;
inline constexpr uint8_t REG_VERSION = 0x42;
inline constexpr uint8_t REG_PA_DAC_SX1276 = 0x4D;
inline constexpr uint8_t REG_PA_DAC_SX1272 = 0x5A;

// LoRa page.
inline constexpr uint8_t REG_FIFO_ADDR_PTR = 0x0D;
inline constexpr uint8_t REG_IRQ_FLAGS = 0x12;
inline constexpr uint8_t REG_RX_NB_BYTES = 0x13;
inline constexpr uint8_t REG_PKT_SNR_VALUE = 0x19;
inline constexpr uint8_t REG_PKT_RSSI_VALUE = 0x1A;
inline constexpr uint8_t REG_RSSI_VALUE_LORA = 0x1B;
inline constexpr uint8_t REG_HOP_CHANNEL = 0x1C;
inline constexpr uint8_t REG_MODEM_CONFIG1 = 0x1D;
inline constexpr uint8_t REG_MODEM_CONFIG2 = 0x1E;
inline constexpr uint8_t REG_SYMB_TIMEOUT_LSB = 0x1F;
inline constexpr uint8_t REG_PREAMBLE_MSB_LORA = 0x20;
inline constexpr uint8_t REG_PAYLOAD_LENGTH_LORA = 0x22;
inline constexpr uint8_t REG_FIFO_RX_BYTE_ADDR = 0x25;
inline constexpr uint8_t REG_MODEM_CONFIG3 = 0x26;
inline constexpr uint8_t REG_DETECT_OPTIMIZE = 0x31;
inline constexpr uint8_t REG_DETECTION_THRESHOLD = 0x37;
inline constexpr uint8_t REG_SYNC_WORD = 0x39;

// FSK page (in LoRa mode reached through LORA_STANDBY_FSK_REGS_MODE).
inline constexpr uint8_t REG_FSK_RSSI_VALUE = 0x11;
inline constexpr uint8_t REG_FSK_PREAMBLE_MSB = 0x25;
inline constexpr uint8_t REG_FSK_SYNC_CONFIG = 0x27;
inline constexpr uint8_t REG_FSK_PACKET_CONFIG1 = 0x30;
inline constexpr uint8_t REG_FSK_PAYLOAD_LENGTH = 0x32;
inline constexpr uint8_t REG_NODE_ADRS = 0x33;
inline constexpr uint8_t REG_BROADCAST_ADRS = 0x34;
inline constexpr uint8_t REG_FSK_FIFO_THRESH = 0x35;
inline constexpr uint8_t REG_IMAGE_CAL = 0x3B;
inline constexpr uint8_t REG_TEMP = 0x3C;
inline constexpr uint8_t REG_FSK_IRQ_FLAGS1 = 0x3E;
inline constexpr uint8_t REG_FSK_IRQ_FLAGS2 = 0x3F;

// PA configuration (0x09), PA DAC and over-current protection (0x0B).
inline constexpr uint8_t PA_SELECT_BOOST = 0x80;
inline constexpr uint8_t PA_MAX_POWER_SX1276 = 0x70; // bits 6-4 all set: the highest maximum
inline constexpr uint8_t PA_OUTPUT_POWER = 0x0F;
inline constexpr uint8_t PA_DAC_DEFAULT = 0x84;
inline constexpr uint8_t PA_DAC_HIGH_POWER = 0x87; // +20 dBm on PA_BOOST
inline constexpr uint8_t OCP_ON = 0x20;
inline constexpr uint8_t OCP_TRIM = 0x1F;
inline constexpr uint8_t OCP_100_MA = 0x0B;
inline constexpr uint8_t OCP_130_MA = 0x10;
inline constexpr uint8_t OCP_150_MA = 0x12;
inline constexpr uint8_t OCP_240_MA = 0x1B;

// Transmitted frames are written to the FIFO from this address on.
inline constexpr uint8_t FIFO_TX_BASE = 0x80;

// Modem configuration 1 (0x1D): the two chips lay it out differently.
inline constexpr Field SX1272_MC1_BANDWIDTH{0xC0, 6};
inline constexpr Field SX1272_MC1_CODING_RATE{0x38, 3};
inline constexpr uint8_t SX1272_MC1_IMPLICIT_HEADER = 0x04;
inline constexpr uint8_t SX1272_MC1_CRC_ON = 0x02;
inline constexpr uint8_t SX1272_MC1_LOW_DATA_RATE = 0x01;
inline constexpr Field SX1276_MC1_BANDWIDTH{0xF0, 4};
inline constexpr Field SX1276_MC1_CODING_RATE{0x0E, 1};
inline constexpr uint8_t SX1276_MC1_IMPLICIT_HEADER = 0x01;

// Modem configuration 2 (0x1E) and, on the SX1276 only, 3 (0x26).
inline constexpr Field MC2_SPREADING_FACTOR{0xF0, 4};
inline constexpr uint8_t SX1272_MC2_AGC_AUTO = 0x04;
inline constexpr uint8_t SX1276_MC2_CRC_ON = 0x04;
inline constexpr uint8_t SX1276_MC3_LOW_DATA_RATE = 0x08;
inline constexpr uint8_t SX1276_MC3_AGC_AUTO = 0x04;

// RSSI registers read this much above the dBm value on the SX1276 (the
// SX1272's offset is OFFSET_RSSI).
inline constexpr int RSSI_OFFSET_SX1276 = 157;

// Hop channel (0x1C): the received header announced a payload CRC.
inline constexpr uint8_t HOP_CHANNEL_CRC_ON_PAYLOAD = 0x40;

// Detection optimise (0x31) and threshold (0x37): SF 6 needs its own pair.
inline constexpr uint8_t DETECT_OPTIMIZE_SF6 = 0x05;
inline constexpr uint8_t DETECT_OPTIMIZE_SF7_TO_12 = 0x03;
inline constexpr uint8_t DETECTION_THRESHOLD_SF6 = 0x0C;
inline constexpr uint8_t DETECTION_THRESHOLD_SF7_TO_12 = 0x0A;

// FSK packet configuration 1 (0x30), sync configuration (0x27), FIFO
// threshold (0x35).
inline constexpr uint8_t FSK_PC1_VARIABLE_LENGTH = 0x80;
inline constexpr uint8_t FSK_PC1_CRC_ON = 0x10;
inline constexpr uint8_t FSK_PC1_ADDRESS_FILTERING = 0x06;
inline constexpr uint8_t FSK_PC1_FILTER_NODE_OR_BROADCAST = 0x04;
inline constexpr uint8_t FSK_SYNC_AUTO_RESTART_RX = 0xC0;
inline constexpr uint8_t FSK_TX_START_NOT_EMPTY = 0x80; // and a threshold of 0

// Image calibration (0x3B, SX1276).
inline constexpr uint8_t IMAGE_CAL_START = 0x40;
inline constexpr uint8_t IMAGE_CAL_RUNNING = 0x20;

// Writing all ones to an interrupt-flag register clears every flag.
inline constexpr uint8_t IRQ_CLEAR_ALL = 0xFF;

// LoRa interrupt flags (register 0x12).
inline constexpr uint8_t IRQ_RX_DONE = 0x40;
inline constexpr uint8_t IRQ_CRC_ERROR = 0x20;
inline constexpr uint8_t IRQ_VALID_HEADER = 0x10;
inline constexpr uint8_t IRQ_TX_DONE = 0x08;
inline constexpr uint8_t IRQ_CAD_DONE = 0x04;
inline constexpr uint8_t IRQ_CAD_DETECTED = 0x01;

// FSK interrupt flags 2 (register 0x3F).
inline constexpr uint8_t FSK_IRQ_PACKET_SENT = 0x08;
inline constexpr uint8_t FSK_IRQ_PAYLOAD_READY = 0x04;
inline constexpr uint8_t FSK_IRQ_CRC_OK = 0x02;

// Airtime budget: 36 s of transmission per hour.
inline constexpr int32_t kToaBudgetMs = 36000;
inline constexpr uint32_t kToaCycleMs = 3600000;

// Waits after the operating mode is put back: most settings need 100 ms to
// take effect, a new payload length 250 ms.
enum class Settle : uint16_t { None = 0, Config = 100, Length = 250 };

// Settings can only be written in standby, but every caller expects to find
// the chip in the mode it left it (receiving, say). A SavedMode reads the
// operating mode when it is made and writes it back, followed by the settling
// wait, when it goes out of scope.
class SavedMode {
public:
    SavedMode(SX1272& radio, Settle settle);
    // The same, then switches to `mode` (a standby) at once.
    SavedMode(SX1272& radio, Settle settle, uint8_t mode);
    ~SavedMode();
    SavedMode(const SavedMode&) = delete;
    SavedMode& operator=(const SavedMode&) = delete;

    void enter(uint8_t mode);
    // Puts the saved mode back and waits now, for steps that must follow it.
    void restore();
    // Leaves the chip in whatever mode it is in at the end of the scope.
    void abandon();

private:
    SX1272& radio_;
    uint8_t saved_;
    Settle settle_;
    bool pending_ = true;
};

// True while the millisecond clock has not reached `deadline` (wrap-safe).
bool beforeDeadline(uint32_t deadline);

// A signed quarter-dB SNR register as whole dB, the magnitude rounded down.
int8_t snrOf(uint8_t raw);

} // namespace sx1272_internal
