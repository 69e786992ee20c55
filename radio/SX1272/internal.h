// Register addresses and helpers shared by the driver's source files.
#pragma once

#include <cstdint>

namespace sx1272_internal {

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

// True while the millisecond clock has not reached `deadline` (wrap-safe).
bool beforeDeadline(uint32_t deadline);

// A signed quarter-dB SNR register as whole dB, the magnitude rounded down.
int8_t snrOf(uint8_t raw);

} // namespace sx1272_internal
