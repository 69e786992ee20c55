// Driver for the SX1272 and SX1276 LoRa transceivers on the SPI bus.
//
// Arduino style on purpose: one global instance `sx1272`, whose public fields
// are the driver's state and are read directly by the caller after each call;
// signed 8-bit statuses (0 done and verified, 1 read-back differs or invalid
// value, 2 nothing verified, -1 invalid argument or wrong modem; receive and
// send operations have their own codes, documented below). Progress lines go
// to standard output. All hardware access goes through the arduPi kit.
#pragma once

#include <cstdint>

// ---- Frequencies: values of registers 0x06..0x08 (F x 32 MHz / 2^19) ----
inline constexpr uint32_t CH_04_868 = 0xD7CCCC; // 863.2 MHz
inline constexpr uint32_t CH_05_868 = 0xD7E000; // 863.5 MHz
inline constexpr uint32_t CH_06_868 = 0xD7F333; // 863.8 MHz
inline constexpr uint32_t CH_07_868 = 0xD80666; // 864.1 MHz
inline constexpr uint32_t CH_08_868 = 0xD81999; // 864.4 MHz
inline constexpr uint32_t CH_09_868 = 0xD82CCC; // 864.7 MHz
inline constexpr uint32_t CH_10_868 = 0xD84CCC; // 865.2 MHz
inline constexpr uint32_t CH_11_868 = 0xD86000; // 865.5 MHz
inline constexpr uint32_t CH_12_868 = 0xD87333; // 865.8 MHz
inline constexpr uint32_t CH_13_868 = 0xD88666; // 866.1 MHz
inline constexpr uint32_t CH_14_868 = 0xD89999; // 866.4 MHz
inline constexpr uint32_t CH_15_868 = 0xD8ACCC; // 866.7 MHz
inline constexpr uint32_t CH_16_868 = 0xD8C000; // 867.0 MHz
inline constexpr uint32_t CH_17_868 = 0xD90000; // 868.0 MHz
inline constexpr uint32_t CH_18_868 = 0xD90666; // 868.1 MHz
inline constexpr uint32_t CH_00_900 = 0xE1C51E; // 903.08 MHz
inline constexpr uint32_t CH_01_900 = 0xE24F5C; // 905.24 MHz
inline constexpr uint32_t CH_02_900 = 0xE2D999; // 907.40 MHz
inline constexpr uint32_t CH_03_900 = 0xE363D7; // 909.56 MHz
inline constexpr uint32_t CH_04_900 = 0xE3EE14; // 911.72 MHz
inline constexpr uint32_t CH_05_900 = 0xE47851; // 913.88 MHz
inline constexpr uint32_t CH_06_900 = 0xE5028F; // 916.04 MHz
inline constexpr uint32_t CH_07_900 = 0xE58CCC; // 918.20 MHz
inline constexpr uint32_t CH_08_900 = 0xE6170A; // 920.36 MHz
inline constexpr uint32_t CH_09_900 = 0xE6A147; // 922.52 MHz
inline constexpr uint32_t CH_10_900 = 0xE72B85; // 924.68 MHz
inline constexpr uint32_t CH_11_900 = 0xE7B5C2; // 926.84 MHz
inline constexpr uint32_t CH_12_900 = 0xE4C000; // 915.0 MHz
inline constexpr uint32_t CH_00_433 = 0x6C5333; // 433.3 MHz
inline constexpr uint32_t CH_01_433 = 0x6C6666; // 433.6 MHz
inline constexpr uint32_t CH_02_433 = 0x6C7999; // 433.9 MHz
inline constexpr uint32_t CH_03_433 = 0x6C9333; // 434.3 MHz

// ---- Bandwidth codes (stored the same way for both chips) ----
inline constexpr uint8_t BW_7_8 = 0;
inline constexpr uint8_t BW_10_4 = 1;
inline constexpr uint8_t BW_15_6 = 2;
inline constexpr uint8_t BW_20_8 = 3;
inline constexpr uint8_t BW_31_25 = 4;
inline constexpr uint8_t BW_41_7 = 5;
inline constexpr uint8_t BW_62_5 = 6;
inline constexpr uint8_t BW_125 = 7;
inline constexpr uint8_t BW_250 = 8;
inline constexpr uint8_t BW_500 = 9;
// The SX1272's own bandwidth field values (register 0x1D bits 7-6).
inline constexpr uint8_t SX1272_BW_125 = 0;
inline constexpr uint8_t SX1272_BW_250 = 1;
inline constexpr uint8_t SX1272_BW_500 = 2;

// ---- Coding rates 4/5 .. 4/8 and spreading factors ----
inline constexpr uint8_t CR_5 = 1;
inline constexpr uint8_t CR_6 = 2;
inline constexpr uint8_t CR_7 = 3;
inline constexpr uint8_t CR_8 = 4;
inline constexpr uint8_t SF_6 = 6;
inline constexpr uint8_t SF_7 = 7;
inline constexpr uint8_t SF_8 = 8;
inline constexpr uint8_t SF_9 = 9;
inline constexpr uint8_t SF_10 = 10;
inline constexpr uint8_t SF_11 = 11;
inline constexpr uint8_t SF_12 = 12;

// ---- Operating-mode register (0x01) values ----
inline constexpr uint8_t LORA_SLEEP_MODE = 0x80;
inline constexpr uint8_t LORA_STANDBY_MODE = 0x81;
inline constexpr uint8_t LORA_TX_MODE = 0x83;
inline constexpr uint8_t LORA_RX_MODE = 0x85;
inline constexpr uint8_t LORA_CAD_MODE = 0x87;
inline constexpr uint8_t LORA_STANDBY_FSK_REGS_MODE = 0xC1;
inline constexpr uint8_t FSK_SLEEP_MODE = 0x00;
inline constexpr uint8_t FSK_STANDBY_MODE = 0x01;
inline constexpr uint8_t FSK_TX_MODE = 0x03;
inline constexpr uint8_t FSK_RX_MODE = 0x05;

// ---- Header, CRC, modem ----
inline constexpr uint8_t HEADER_ON = 0;
inline constexpr uint8_t HEADER_OFF = 1;
inline constexpr uint8_t CRC_ON = 1;
inline constexpr uint8_t CRC_OFF = 0;
inline constexpr uint8_t LORA = 1;
inline constexpr uint8_t FSK = 0;

// ---- Frames ----
inline constexpr uint8_t BROADCAST_0 = 0x00;
inline constexpr uint8_t MAX_LENGTH = 255;
inline constexpr uint8_t MAX_PAYLOAD = 251;
inline constexpr uint8_t MAX_LENGTH_FSK = 64;
inline constexpr uint8_t MAX_PAYLOAD_FSK = 60;
inline constexpr uint8_t ACK_LENGTH = 7;
inline constexpr uint8_t OFFSET_PAYLOADLENGTH = 4;

// ---- Signal arithmetic (dB) ----
inline constexpr uint8_t OFFSET_RSSI = 139;
inline constexpr uint8_t NOISE_FIGURE = 6;
inline constexpr uint8_t NOISE_ABSOLUTE_ZERO = 174;

// ---- Waits (ms) and retries ----
inline constexpr uint16_t MAX_TIMEOUT = 10000;
inline constexpr uint16_t MAX_WAIT = 12000;
inline constexpr uint8_t MAX_RETRIES = 5;

// ---- Reception status ----
inline constexpr uint8_t CORRECT_PACKET = 0;
inline constexpr uint8_t INCORRECT_PACKET = 1;
inline constexpr uint8_t INCORRECT_PACKET_TYPE = 2;

// log10 of the 125, 250 and 500 kHz bandwidths in Hz.
inline constexpr double SignalBwLog[3] = {5.096910013008056, 5.3979400086720375, 5.698970004336019};

// Inter-frame space and CAD durations (ms) per mode preset; index 0 is unused.
extern const uint8_t sx1272_SIFS_value[11];
extern const uint8_t sx1272_CAD_value[11];

// How long the driver waits for a transceiver that does not answer, where the
// chip itself gives no time-out (see setLORA and RxChainCalibration).
inline constexpr uint8_t SETLORA_MAX_ATTEMPTS = 10;
inline constexpr uint16_t CALIBRATION_MAX_MS = 1000;

// One frame in transit: the four header bytes, the frame length and the payload.
struct RadioFrame {
    uint8_t dst;
    uint8_t type;
    uint8_t src;
    uint8_t seq;
    uint8_t length;
    uint8_t* data;
    uint8_t retry;
};

class SX1272 {
public:
    SX1272();

    // ---- Transceiver access and configuration ----
    // Switches the transceiver on, detects the chip, selects LoRa; the result
    // is that of setLORA.
    int8_t ON();
    void OFF();
    uint8_t readRegister(uint8_t address);
    void writeRegister(uint8_t address, uint8_t data);
    void clearFlags();
    int8_t setLORA();
    int8_t setFSK();
    void RxChainCalibration();

    int8_t getMode();
    int8_t setMode(uint8_t mode);

    int8_t getHeader();
    int8_t setHeaderON();
    int8_t setHeaderOFF();
    int8_t getCRC();
    int8_t setCRC_ON();
    int8_t setCRC_OFF();

    bool isSF(uint8_t spr);
    bool isCR(uint8_t cod);
    bool isBW(uint16_t band);
    bool isChannel(uint32_t ch);

    int8_t getSF();
    int8_t setSF(uint8_t spr);
    int8_t getBW();
    int8_t setBW(uint16_t band);
    int8_t getCR();
    int8_t setCR(uint8_t cod);
    int8_t getChannel();
    int8_t setChannel(uint32_t ch);

    int8_t getPower();
    int8_t setPower(char p);
    int8_t setPowerNum(uint8_t pow);
    int8_t setPowerDBM(uint8_t dbm);
    int8_t getMaxCurrent();
    int8_t setMaxCurrent(uint8_t rate);

    int8_t getPreambleLength();
    int8_t setPreambleLength(uint16_t l);
    int8_t getNodeAddress();
    int8_t setNodeAddress(uint8_t addr);
    int8_t getSyncWord();
    int8_t setSyncWord(uint8_t sw);

    int8_t getSNR();
    int8_t getRSSI();
    int8_t getRSSIpacket();
    int8_t getTemp();
    int8_t setSleepMode();
    int8_t getRegs();

    // ---- Packets and acknowledgements ----
    // Enters receive mode: 0, or 1 when the length set-up was not verified.
    int8_t receive();
    // True when a frame for this node (or broadcast, or any in raw mode) started.
    bool availableData(uint16_t wait = MAX_TIMEOUT);
    // Reception codes: 0 frame read, 5 read and acknowledgement requested,
    // 3 CRC error or unknown frame kind, 2 no complete frame in time, -1 wait
    // above MAX_WAIT.
    int8_t getPacket(uint16_t wait = MAX_TIMEOUT);
    int8_t getPacketMAXTimeout();
    // Results: 0 received (and acknowledged when asked), 1 receive mode not
    // entered or acknowledgement not sent, 2 header seen but frame not
    // completed, 3 nothing for this node, 4 CRC error, 5 unknown frame kind.
    int8_t receivePacketTimeout(uint16_t wait);
    int8_t receivePacketTimeout();
    int8_t receivePacketMAXTimeout();
    // Like receivePacketTimeout without address filtering and acknowledgement.
    int8_t receiveAll(uint16_t wait = MAX_TIMEOUT);
    // Kept for callers of the original interface; they only return the wait.
    uint16_t receivePacketTimeoutACK();
    uint16_t receivePacketTimeoutACK(uint16_t wait);
    uint16_t receivePacketMAXTimeoutACK();

    int8_t truncPayload(uint16_t length16);
    int8_t setDestination(uint8_t dest);
    int8_t setPayload(const uint8_t* payload);
    int8_t setPayload(const char* payload);
    int8_t setPacketLength();
    int8_t setPacketLength(uint8_t l);
    uint8_t getPayloadLength();
    void setPacketType(uint8_t type);
    int8_t setTimeout();
    // 0 written, 4 airtime budget exhausted, else the failing step's status.
    int8_t setPacket(uint8_t dest, const uint8_t* payload);
    int8_t setPacket(uint8_t dest, const char* payload);

    // 0 sent, 1 transmission not confirmed before the wait ended.
    int8_t sendWithTimeout();
    int8_t sendWithTimeout(uint16_t wait);
    int8_t sendWithMAXTimeout();
    int8_t sendPacketTimeout(uint8_t dest, const uint8_t* payload, uint16_t length16);
    int8_t sendPacketTimeout(uint8_t dest, const char* payload, uint16_t length16);
    int8_t sendPacketTimeout(uint8_t dest, const uint8_t* payload, uint16_t length16, uint16_t wait);
    int8_t sendPacketTimeout(uint8_t dest, const char* payload, uint16_t length16, uint16_t wait);
    int8_t sendPacketMAXTimeout(uint8_t dest, const uint8_t* payload, uint16_t length16);
    int8_t sendPacketMAXTimeout(uint8_t dest, const char* payload, uint16_t length16);
    // 0 acknowledged, 1/2 bad acknowledgement, 3 none, else a failing step's status.
    int8_t sendPacketTimeoutACK(uint8_t dest, const uint8_t* payload, uint16_t length16);
    int8_t sendPacketTimeoutACK(uint8_t dest, const char* payload, uint16_t length16);
    int8_t sendPacketTimeoutACK(uint8_t dest, const uint8_t* payload, uint16_t length16, uint16_t wait);
    int8_t sendPacketTimeoutACK(uint8_t dest, const char* payload, uint16_t length16, uint16_t wait);
    int8_t sendPacketMAXTimeoutACK(uint8_t dest, const uint8_t* payload, uint16_t length16);
    int8_t sendPacketMAXTimeoutACK(uint8_t dest, const char* payload, uint16_t length16);
    // 0 acknowledgement written to the FIFO, 4 airtime budget exhausted, else
    // the failing step's status.
    int8_t setACK();
    // 0 valid acknowledgement, 1 none or not matching, 2 for another node.
    int8_t getACK(uint16_t wait = MAX_TIMEOUT);

    // ---- Channel access and airtime ----
    // 0 channel free, 2 busy or no answer; n (at least 1) detections.
    int8_t doCAD(uint8_t counter);
    void CarrierSense(uint8_t cs = 1);
    void CarrierSense1();
    void CarrierSense2();
    void CarrierSense3();
    uint16_t getToA(uint8_t pl);
    int32_t limitToA();
    int32_t getRemainingToA();
    int32_t removeToA(uint16_t toa);

    // ---- State record ----
    uint8_t chipModel;
    uint8_t syncWordValue;
    uint8_t syncWordDefault;
    uint32_t channelSetStart;
    uint32_t channelSetEnd;
    uint32_t cadStart;
    uint32_t cadEnd;
    uint8_t modeIndex;
    uint8_t sendCadCount;
    uint8_t extendedIfs;
    uint8_t rssiCheckOnSend;
    uint8_t carrierSenseOn;
    uint8_t rawMode;
    int8_t ackSnr;
    uint8_t paBoost;
    uint8_t snrRaw;
    uint8_t requestAck;
    uint8_t ackRequested;
    uint8_t bandwidth;
    uint8_t codingRate;
    uint8_t spreadingFactor;
    uint32_t channel;
    uint8_t powerReg;
    int8_t snr;
    int8_t rssi;
    int16_t rssiPacket;
    uint16_t preambleLength;
    uint16_t payloadLength;
    uint8_t nodeAddress;
    uint8_t headerOff;
    uint8_t crcOn;
    uint8_t rxDestination;
    uint8_t packetNumber;
    uint8_t receptionStatus;
    uint8_t retryCount;
    uint8_t retryLimit;
    uint8_t maxCurrentMa;
    uint8_t loraModem;
    RadioFrame txFrame;
    RadioFrame rxFrame;
    RadioFrame ackFrame;
    uint8_t payloadBuffer[MAX_PAYLOAD];
    uint8_t ackPayload[2];
    int32_t temperature;
    uint16_t sendTimeout;
    uint8_t spiBuffer[4];
    uint8_t toaLimitOn;
    int32_t remainingToA;
    uint32_t toaCycleStart;
    uint32_t toaCycleEnd;

private:
    bool isSX1276() const;
    uint8_t standbyMode() const;
    uint8_t bandwidthOf(uint8_t config1) const;
    int rssiOffset() const;
    void pulseReset();
    bool waitCalibration();
    uint8_t implicitHeaderBit() const;
    void crcLocation(uint8_t& reg, uint8_t& bit) const;
    uint32_t readFrequency();
    uint8_t paDacRegister() const;
    uint8_t waitFlag(uint8_t reg, uint8_t mask, uint32_t deadline, bool pause);
    int8_t sendAndAwaitAck(uint8_t dest, const uint8_t* payload, uint16_t length16, bool withWait,
                           uint16_t wait);
    int8_t carrierSenseCad(uint8_t counter);
    bool rssiCheckBusy();
    void extendedWait(bool twoLines, int8_t& e);
};

extern SX1272 sx1272;
