// Transceiver access and configuration: SPI register access, power-on and chip
// detection, modem selection and every configuration setting.
#include "SX1272.h"

#include "arduPi.h"
#include "internal.h"

#include <cstdio>
#include <cstring>

using namespace sx1272_internal;

SX1272 sx1272;

const uint8_t sx1272_SIFS_value[11] = {0, 183, 94, 44, 47, 23, 24, 12, 12, 7, 4};
const uint8_t sx1272_CAD_value[11] = {0, 62, 31, 16, 16, 8, 9, 5, 3, 1, 1};

namespace {

// Channels the driver accepts as valid (the 868 MHz channels below 865.2 MHz
// and three of the 433 MHz channels are programmable but not accepted).
constexpr uint32_t kAcceptedChannels[] = {CH_10_868, CH_11_868, CH_12_868, CH_13_868, CH_14_868, CH_15_868,
                                          CH_16_868, CH_17_868, CH_18_868, CH_00_900, CH_01_900, CH_02_900,
                                          CH_03_900, CH_04_900, CH_05_900, CH_06_900, CH_07_900, CH_08_900,
                                          CH_09_900, CH_10_900, CH_11_900, CH_12_900, CH_00_433};

// Quarter-dB signed register to whole dB, the magnitude rounded down.
int8_t snrFromRegister(uint8_t raw) {
    const int8_t r = static_cast<int8_t>(raw);
    return static_cast<int8_t>(r < 0 ? -((-r) >> 2) : (r >> 2));
}

} // namespace

namespace sx1272_internal {

bool beforeDeadline(uint32_t deadline) {
    return static_cast<int32_t>(static_cast<uint32_t>(millis()) - deadline) < 0;
}

int8_t snrOf(uint8_t raw) {
    return snrFromRegister(raw);
}

} // namespace sx1272_internal

SX1272::SX1272() {
    chipModel = 0;
    syncWordValue = 0;
    syncWordDefault = 0x12;
    channelSetStart = channelSetEnd = 0;
    cadStart = cadEnd = 0;
    modeIndex = 0;
    sendCadCount = 9;
    extendedIfs = 0;
    rssiCheckOnSend = 1;
    carrierSenseOn = 0;
    rawMode = 0;
    ackSnr = 0;
    paBoost = 0;
    snrRaw = 0;
    requestAck = 0;
    ackRequested = 0;
    bandwidth = BW_125;
    codingRate = CR_5;
    spreadingFactor = SF_7;
    channel = CH_12_900;
    powerReg = 15;
    snr = 0;
    rssi = 0;
    rssiPacket = 0;
    preambleLength = 0;
    payloadLength = 0;
    nodeAddress = 0;
    headerOff = 0;
    crcOn = 0;
    rxDestination = 0;
    packetNumber = 0;
    receptionStatus = CORRECT_PACKET;
    retryCount = 0;
    retryLimit = 0;
    maxCurrentMa = 0;
    loraModem = 0;
    std::memset(payloadBuffer, 0, sizeof payloadBuffer);
    std::memset(ackPayload, 0, sizeof ackPayload);
    txFrame = RadioFrame{0, 0, 0, 0, 0, payloadBuffer, 0};
    rxFrame = RadioFrame{0, 0, 0, 0, 0, payloadBuffer, 0};
    ackFrame = RadioFrame{0, 0, 0, 0, 0, ackPayload, 0};
    temperature = 0;
    // The parameterless send and receive calls wait 10 s unless told otherwise.
    sendTimeout = MAX_TIMEOUT;
    std::memset(spiBuffer, 0, sizeof spiBuffer);
    toaLimitOn = 0;
    remainingToA = kToaBudgetMs;
    toaCycleStart = static_cast<uint32_t>(millis());
    toaCycleEnd = 0;
}

// ---------------------------------------------------------------------------
// Register access

uint8_t SX1272::readRegister(uint8_t address) {
    digitalWrite(ARDUPI_PIN_CS, LOW);
    spiBuffer[0] = address & 0x7F;
    spiBuffer[1] = 0x00;
    SPI.transfernb(reinterpret_cast<char*>(spiBuffer), reinterpret_cast<char*>(spiBuffer + 2), 2);
    digitalWrite(ARDUPI_PIN_CS, HIGH);
    return spiBuffer[3];
}

void SX1272::writeRegister(uint8_t address, uint8_t data) {
    digitalWrite(ARDUPI_PIN_CS, LOW);
    delay(1);
    spiBuffer[0] = address | 0x80;
    spiBuffer[1] = data;
    SPI.transfernb(reinterpret_cast<char*>(spiBuffer), reinterpret_cast<char*>(spiBuffer + 2), 2);
    digitalWrite(ARDUPI_PIN_CS, HIGH);
}

uint8_t SX1272::standbyMode() const {
    return loraModem ? LORA_STANDBY_MODE : FSK_STANDBY_MODE;
}

// ---------------------------------------------------------------------------
// Power-on, chip detection, modem selection

void SX1272::pulseReset() {
    pinMode(ARDUPI_PIN_RESET, OUTPUT);
    digitalWrite(ARDUPI_PIN_RESET, LOW);
    delay(100);
    digitalWrite(ARDUPI_PIN_RESET, HIGH);
    delay(100);
}

int8_t SX1272::ON() {
    pinMode(ARDUPI_PIN_CS, OUTPUT);
    digitalWrite(ARDUPI_PIN_CS, HIGH);
    delay(100);

    SPI.begin();
    SPI.setBitOrder(MSBFIRST);
    SPI.setClockDivider(SPI_CLOCK_DIV64);
    SPI.setDataMode(SPI_MODE0);
    delay(100);

    pulseReset();
    uint8_t version = readRegister(REG_VERSION);
    if (version == 0x22) {
        printf("SX1272 detected, starting.\n");
        chipModel = 0;
    } else {
        // An SX1276 needs a second reset before it answers reliably.
        pulseReset();
        version = readRegister(REG_VERSION);
        if (version == 0x12) {
            printf("SX1276 detected, starting.\n");
            chipModel = 1;
        } else {
            printf("Unrecognized transceiver.\n");
        }
    }

    RxChainCalibration();
    setMaxCurrent(0x1B);
    const int8_t state = setLORA();
    getPreambleLength();
    setSyncWord(syncWordDefault);
    if (getSyncWord() == 0) syncWordDefault = syncWordValue;
    return state;
}

void SX1272::OFF() {
    SPI.end();
    pinMode(ARDUPI_PIN_CS, OUTPUT);
    digitalWrite(ARDUPI_PIN_CS, LOW);
}

void SX1272::clearFlags() {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    if (loraModem) {
        writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
        writeRegister(REG_IRQ_FLAGS, 0xFF);
    } else {
        writeRegister(REG_OP_MODE, FSK_STANDBY_MODE);
        writeRegister(REG_FSK_IRQ_FLAGS1, 0xFF);
        writeRegister(REG_FSK_IRQ_FLAGS2, 0xFF);
    }
    writeRegister(REG_OP_MODE, st0);
}

int8_t SX1272::setLORA() {
    // The modem can only be switched from sleep; a chip that never reports LoRa
    // standby (absent, unpowered) must not hang the program, so give up after a
    // bounded number of attempts.
    uint8_t st0 = 0;
    for (uint8_t attempt = 0; attempt < SETLORA_MAX_ATTEMPTS; ++attempt) {
        delay(200);
        writeRegister(REG_OP_MODE, FSK_SLEEP_MODE);
        writeRegister(REG_OP_MODE, LORA_SLEEP_MODE);
        writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
        delay(attempt == 0 ? 50 : 60);
        st0 = readRegister(REG_OP_MODE);
        printf("...\n");
        if (st0 == LORA_STANDBY_MODE) {
            loraModem = 1;
            return 0;
        }
    }
    printf("** The transceiver did not enter LoRa mode after %d attempts **\n", SETLORA_MAX_ATTEMPTS);
    return 1;
}

int8_t SX1272::setFSK() {
    if (chipModel == 1) printf("Warning: FSK has not been tested on SX1276!\n");
    writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
    writeRegister(REG_OP_MODE, LORA_SLEEP_MODE);
    writeRegister(REG_OP_MODE, FSK_SLEEP_MODE);
    writeRegister(REG_OP_MODE, FSK_STANDBY_MODE);

    uint8_t config = readRegister(REG_FSK_PACKET_CONFIG1);
    config = static_cast<uint8_t>((config & 0x7D) | 0x04); // filtering on the node address
    writeRegister(REG_FSK_PACKET_CONFIG1, config);
    writeRegister(REG_FSK_FIFO_THRESH, 0x80);
    config = readRegister(REG_FSK_SYNC_CONFIG);
    writeRegister(REG_FSK_SYNC_CONFIG, config & 0x3F);
    delay(100);

    if (readRegister(REG_OP_MODE) == FSK_STANDBY_MODE) {
        loraModem = 0;
        return 0;
    }
    loraModem = 1;
    return 1;
}

bool SX1272::waitCalibration() {
    const uint32_t start = static_cast<uint32_t>(millis());
    while (readRegister(REG_IMAGE_CAL) & 0x20) {
        if (static_cast<uint32_t>(millis()) - start >= CALIBRATION_MAX_MS) {
            printf("** SX1276 image calibration did not finish within %d ms **\n", CALIBRATION_MAX_MS);
            return false;
        }
    }
    return true;
}

void SX1272::RxChainCalibration() {
    if (chipModel != 1) return;
    printf("SX1276 LF/HF calibration\n");
    writeRegister(REG_PA_CONFIG, 0x00);
    writeRegister(REG_IMAGE_CAL, readRegister(REG_IMAGE_CAL) | 0x40);
    waitCalibration();
    setChannel(CH_17_868);
    writeRegister(REG_IMAGE_CAL, readRegister(REG_IMAGE_CAL) | 0x40);
    waitCalibration();
}

// ---------------------------------------------------------------------------
// Modem settings

bool SX1272::isSF(uint8_t spr) {
    return spr >= SF_6 && spr <= SF_12;
}

bool SX1272::isCR(uint8_t cod) {
    return cod >= CR_5 && cod <= CR_8;
}

bool SX1272::isBW(uint16_t band) {
    if (chipModel == 1) return band <= BW_500;
    return band == BW_125 || band == BW_250 || band == BW_500;
}

bool SX1272::isChannel(uint32_t ch) {
    for (uint32_t c : kAcceptedChannels)
        if (c == ch) return true;
    return false;
}

int8_t SX1272::getSF() {
    if (!loraModem) return -1;
    spreadingFactor = readRegister(REG_MODEM_CONFIG2) >> 4;
    return isSF(spreadingFactor) ? 0 : 1;
}

int8_t SX1272::getBW() {
    if (!loraModem) return -1;
    const uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    bandwidth = chipModel == 1 ? config1 >> 4 : static_cast<uint8_t>((config1 >> 6) + BW_125);
    return isBW(bandwidth) ? 0 : 1;
}

int8_t SX1272::getCR() {
    if (!loraModem) return -1;
    const uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    codingRate = chipModel == 1 ? (config1 >> 1) & 0x07 : (config1 >> 3) & 0x07;
    return isCR(codingRate) ? 0 : 1;
}

int8_t SX1272::getMode() {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    if (!loraModem) setLORA();
    const int8_t bw = getBW();
    const int8_t cr = getCR();
    const int8_t sf = getSF();
    const int8_t state = (bw == 0 && cr == 0 && sf == 0) ? 0 : 1;
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

int8_t SX1272::setMode(uint8_t mode) {
    // Spreading factor and bandwidth of presets 1..11 (coding rate is 4/5).
    static constexpr uint8_t kPresetSF[12] = {0, 12, 12, 10, 12, 10, 11, 9, 9, 8, 7, 12};
    static constexpr uint8_t kPresetBW[12] = {0,      BW_125, BW_250, BW_125, BW_500, BW_250,
                                              BW_500, BW_250, BW_500, BW_500, BW_500, BW_125};

    const uint8_t st0 = readRegister(REG_OP_MODE);
    if (!loraModem) setLORA();
    writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);

    int8_t state = -1;
    if (mode >= 1 && mode <= 11) {
        setCR(CR_5);
        setSF(kPresetSF[mode]);
        setBW(kPresetBW[mode]);
        if (mode == 11) {
            setSyncWord(0x34);
            printf("** Using sync word of 0x%X\n", syncWordValue);
        }
        const uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
        const uint8_t config2 = readRegister(REG_MODEM_CONFIG2);
        bool ok = (config2 >> 4) == kPresetSF[mode];
        if (chipModel == 1) {
            ok = ok && (config1 >> 4) == kPresetBW[mode] && ((config1 >> 1) & 0x07) == CR_5;
        } else {
            ok = ok && (config1 >> 6) == kPresetBW[mode] - BW_125 && ((config1 >> 3) & 0x07) == CR_5;
        }
        state = ok ? 0 : 1;
        if (mode != 11) setSyncWord(syncWordDefault);
    }
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

int8_t SX1272::setSF(uint8_t spr) {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    int8_t state = 2;
    if (!loraModem) state = setLORA();
    writeRegister(REG_OP_MODE, standbyMode());
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    uint8_t config2 = readRegister(REG_MODEM_CONFIG2);
    getBW();

    const bool lowDataRate =
        ((spr == SF_11 || spr == SF_12) && bandwidth == BW_125) || (spr == SF_12 && bandwidth == BW_250);
    if (isSF(spr)) config2 = static_cast<uint8_t>((config2 & 0x0F) | (spr << 4));
    if (chipModel == 1) {
        uint8_t config3 = readRegister(REG_MODEM_CONFIG3);
        config3 = static_cast<uint8_t>((config3 & ~0x08) | (lowDataRate ? 0x08 : 0) | 0x04);
        writeRegister(REG_MODEM_CONFIG3, config3);
    } else {
        config1 = static_cast<uint8_t>((config1 & 0xFE) | (lowDataRate ? 0x01 : 0));
        config2 |= 0x04; // automatic gain control
        writeRegister(REG_MODEM_CONFIG1, config1);
    }
    writeRegister(REG_MODEM_CONFIG2, config2);

    // The header mode follows the new spreading factor: SF 6 only works with
    // an implicit header, and any other one must get the explicit header back.
    if (isSF(spr)) spreadingFactor = spr;
    if (spr == SF_6) {
        setHeaderOFF();
        writeRegister(REG_DETECT_OPTIMIZE, 0x05);
        writeRegister(REG_DETECTION_THRESHOLD, 0x0C);
    } else {
        setHeaderON();
        writeRegister(REG_DETECT_OPTIMIZE, 0x03);
        writeRegister(REG_DETECTION_THRESHOLD, 0x0A);
    }

    writeRegister(REG_OP_MODE, st0);
    delay(100);
    if (isSF(spr)) state = 0;
    return state;
}

int8_t SX1272::setBW(uint16_t band) {
    if (!isBW(band)) return 1;
    const uint8_t st0 = readRegister(REG_OP_MODE);
    int8_t state = 2;
    if (!loraModem) state = setLORA();
    writeRegister(REG_OP_MODE, standbyMode());
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    getSF();

    // Low-data-rate optimisation is needed where a symbol lasts 16 ms or more.
    const bool lowDataRate = (band == BW_125 && (spreadingFactor == SF_11 || spreadingFactor == SF_12)) ||
                             (band == BW_250 && spreadingFactor == SF_12);
    if (chipModel == 1) {
        config1 &= 0x0F;
        uint8_t config3 = readRegister(REG_MODEM_CONFIG3) & 0xF7;
        if (band == BW_125 || band == BW_250 || band == BW_500) config1 |= static_cast<uint8_t>(band << 4);
        if (lowDataRate) config3 |= 0x08;
        writeRegister(REG_MODEM_CONFIG3, config3);
        writeRegister(REG_MODEM_CONFIG1, config1);
    } else {
        config1 &= 0x3E;
        if (band == BW_250)
            config1 |= SX1272_BW_250 << 6;
        else if (band == BW_500)
            config1 |= SX1272_BW_500 << 6;
        if (lowDataRate) config1 |= 0x01;
        writeRegister(REG_MODEM_CONFIG1, config1);
    }
    delay(100);

    config1 = readRegister(REG_MODEM_CONFIG1);
    bool fieldOk = false, optOk = true;
    if (chipModel == 1) {
        const uint8_t config3 = readRegister(REG_MODEM_CONFIG3);
        fieldOk = (config1 >> 4) == band;
        optOk = !lowDataRate || (config3 & 0x08);
    } else {
        fieldOk = (config1 >> 6) == band - BW_125;
        optOk = !lowDataRate || (config1 & 0x01);
    }
    if (fieldOk && optOk) {
        state = 0;
        bandwidth = static_cast<uint8_t>(band);
    } else if (fieldOk) {
        state = 1;
    }
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

int8_t SX1272::setCR(uint8_t cod) {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    int8_t state = 2;
    if (!loraModem) state = setLORA();
    writeRegister(REG_OP_MODE, standbyMode());
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    if (chipModel == 1) {
        config1 &= 0xF1;
        if (isCR(cod)) config1 |= static_cast<uint8_t>(cod << 1);
    } else if (isCR(cod)) {
        config1 = static_cast<uint8_t>((config1 & 0xC7) | (cod << 3));
    }
    writeRegister(REG_MODEM_CONFIG1, config1);
    delay(100);

    config1 = readRegister(REG_MODEM_CONFIG1);
    const uint8_t field = chipModel == 1 ? (config1 >> 1) & 0x07 : (config1 >> 3) & 0x07;
    if (isCR(cod)) {
        if (field == cod) state = 0;
        codingRate = cod;
    } else {
        state = 1;
    }
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

// ---------------------------------------------------------------------------
// Header and CRC modes

int8_t SX1272::getHeader() {
    const uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    headerOff = (config1 & implicitHeaderBit()) ? 1 : 0;
    return 0;
}

int8_t SX1272::setHeaderON() {
    if (!loraModem || spreadingFactor == SF_6) return -1;
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    writeRegister(REG_MODEM_CONFIG1, config1 & static_cast<uint8_t>(~implicitHeaderBit()));
    config1 = readRegister(REG_MODEM_CONFIG1);
    if (config1 & implicitHeaderBit()) return 1;
    headerOff = 0;
    return 0;
}

int8_t SX1272::setHeaderOFF() {
    if (!loraModem) return -1;
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    writeRegister(REG_MODEM_CONFIG1, config1 | implicitHeaderBit());
    config1 = readRegister(REG_MODEM_CONFIG1);
    if (!(config1 & implicitHeaderBit())) return 1;
    headerOff = 1;
    return 0;
}

uint8_t SX1272::implicitHeaderBit() const {
    return chipModel == 1 ? 0x01 : 0x04;
}

void SX1272::crcLocation(uint8_t& reg, uint8_t& bit) const {
    if (!loraModem) {
        reg = REG_FSK_PACKET_CONFIG1;
        bit = 0x10;
    } else if (chipModel == 1) {
        reg = REG_MODEM_CONFIG2;
        bit = 0x04;
    } else {
        reg = REG_MODEM_CONFIG1;
        bit = 0x02;
    }
}

int8_t SX1272::getCRC() {
    uint8_t reg, bit;
    crcLocation(reg, bit);
    crcOn = (readRegister(reg) & bit) ? 1 : 0;
    return 0;
}

int8_t SX1272::setCRC_ON() {
    uint8_t reg, bit;
    crcLocation(reg, bit);
    writeRegister(reg, readRegister(reg) | bit);
    if (!(readRegister(reg) & bit)) return 1;
    crcOn = 1;
    return 0;
}

int8_t SX1272::setCRC_OFF() {
    uint8_t reg, bit;
    crcLocation(reg, bit);
    writeRegister(reg, readRegister(reg) & static_cast<uint8_t>(~bit));
    if (readRegister(reg) & bit) return 1;
    crcOn = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Frequency

int8_t SX1272::setChannel(uint32_t ch) {
    channelSetStart = static_cast<uint32_t>(millis());
    const uint8_t st0 = readRegister(REG_OP_MODE);
    writeRegister(REG_OP_MODE, standbyMode());
    writeRegister(REG_FRF_MSB, static_cast<uint8_t>(ch >> 16));
    writeRegister(REG_FRF_MID, static_cast<uint8_t>(ch >> 8));
    writeRegister(REG_FRF_LSB, static_cast<uint8_t>(ch));
    channelSetEnd = static_cast<uint32_t>(millis());
    delay(100);
    const uint32_t freq = readFrequency();
    int8_t state = 1;
    if (freq == ch) {
        channel = ch;
        state = 0;
    }
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

uint32_t SX1272::readFrequency() {
    const uint32_t msb = readRegister(REG_FRF_MSB);
    const uint32_t mid = readRegister(REG_FRF_MID);
    const uint32_t lsb = readRegister(REG_FRF_LSB);
    return msb << 16 | mid << 8 | lsb;
}

int8_t SX1272::getChannel() {
    channel = readFrequency();
    return isChannel(channel) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Output power and over-current protection

uint8_t SX1272::paDacRegister() const {
    return chipModel == 1 ? REG_PA_DAC_SX1276 : REG_PA_DAC_SX1272;
}

int8_t SX1272::getPower() {
    powerReg = readRegister(REG_PA_CONFIG) & 0x0F;
    return 0;
}

int8_t SX1272::setPower(char p) {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    writeRegister(REG_OP_MODE, standbyMode());

    uint8_t value = 0;
    switch (p) {
    case 'H':
        value = 7;
        break;
    case 'L':
        value = 3;
        break;
    case 'M':
    case 'X':
    case 'x':
        value = 15;
        break;
    default:
        // An unknown letter programs nothing: there is no power to set.
        writeRegister(REG_OP_MODE, st0);
        delay(100);
        return -1;
    }

    setMaxCurrent(0x0B);
    if (p == 'x') {
        value = 0x8C; // PA_BOOST, output-power field 12
        setMaxCurrent(0x10);
    }
    if (p == 'X') {
        value |= 0x80;
        writeRegister(paDacRegister(), 0x87); // +20 dBm mode
        setMaxCurrent(0x12);
    } else {
        writeRegister(paDacRegister(), 0x84);
    }
    if (chipModel == 1) value |= 0x70;
    writeRegister(REG_PA_CONFIG, value);
    powerReg = value;
    const int8_t state = readRegister(REG_PA_CONFIG) == powerReg ? 0 : 1;
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

int8_t SX1272::setPowerNum(uint8_t pow) {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    writeRegister(REG_OP_MODE, standbyMode());
    int8_t state = -1;
    // A value above the 4-bit field is refused without touching the register.
    if (pow <= 14) {
        powerReg = pow;
        uint8_t value = pow;
        if (chipModel == 1) value = static_cast<uint8_t>(value | (readRegister(REG_PA_CONFIG) & 0xF0));
        writeRegister(REG_PA_CONFIG, value);
        state = readRegister(REG_PA_CONFIG) == value ? 0 : 1;
    }
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

int8_t SX1272::setPowerDBM(uint8_t dbm) {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    writeRegister(REG_OP_MODE, standbyMode());
    if (dbm == 20) return setPower('X');
    if (dbm > 14) return 2;
    if (paBoost && dbm < 2) {
        // PA_BOOST starts at 2 dBm; a lower request would wrap to full power.
        writeRegister(REG_OP_MODE, st0);
        delay(100);
        return -1;
    }

    writeRegister(paDacRegister(), 0x84);
    setMaxCurrent(dbm > 10 ? 0x10 : 0x0B);
    uint8_t value = 0;
    if (paBoost)
        value = static_cast<uint8_t>((dbm - 2) | 0x80);
    else
        value = chipModel == 1 ? dbm : static_cast<uint8_t>(dbm + 1);
    if (chipModel == 1) value |= 0x70;
    writeRegister(REG_PA_CONFIG, value);
    powerReg = value;
    const int8_t state = readRegister(REG_PA_CONFIG) == value ? 0 : 1;
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

int8_t SX1272::getMaxCurrent() {
    const uint8_t trim = readRegister(REG_OCP) & 0x1F;
    if (trim <= 15)
        maxCurrentMa = static_cast<uint8_t>(45 + 5 * trim);
    else if (trim <= 27)
        maxCurrentMa = static_cast<uint8_t>(10 * trim - 30);
    else
        maxCurrentMa = 240;
    return 0;
}

int8_t SX1272::setMaxCurrent(uint8_t rate) {
    if (rate > 27) return -1;
    const uint8_t st0 = readRegister(REG_OP_MODE);
    writeRegister(REG_OP_MODE, standbyMode());
    writeRegister(REG_OCP, rate | 0x20);
    writeRegister(REG_OP_MODE, st0);
    return 0;
}

// ---------------------------------------------------------------------------
// Preamble, node address, sync word

int8_t SX1272::getPreambleLength() {
    const uint8_t msbReg = loraModem ? REG_PREAMBLE_MSB_LORA : REG_FSK_PREAMBLE_MSB;
    const uint8_t msb = readRegister(msbReg);
    const uint8_t lsb = readRegister(static_cast<uint8_t>(msbReg + 1));
    preambleLength = static_cast<uint16_t>(msb << 8 | lsb);
    return 0;
}

int8_t SX1272::setPreambleLength(uint16_t l) {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    writeRegister(REG_OP_MODE, standbyMode());
    const uint8_t msbReg = loraModem ? REG_PREAMBLE_MSB_LORA : REG_FSK_PREAMBLE_MSB;
    writeRegister(msbReg, static_cast<uint8_t>(l >> 8));
    writeRegister(static_cast<uint8_t>(msbReg + 1), static_cast<uint8_t>(l));
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return 0;
}

int8_t SX1272::setNodeAddress(uint8_t addr) {
    nodeAddress = addr;
    const uint8_t st0 = readRegister(REG_OP_MODE);
    writeRegister(REG_OP_MODE, loraModem ? LORA_STANDBY_FSK_REGS_MODE : FSK_STANDBY_MODE);
    writeRegister(REG_NODE_ADRS, addr);
    writeRegister(REG_BROADCAST_ADRS, BROADCAST_0);
    const uint8_t value = readRegister(REG_NODE_ADRS);
    writeRegister(REG_OP_MODE, st0);
    return value == addr ? 0 : 1;
}

int8_t SX1272::getNodeAddress() {
    uint8_t st0 = 0;
    if (loraModem) {
        st0 = readRegister(REG_OP_MODE);
        writeRegister(REG_OP_MODE, LORA_STANDBY_FSK_REGS_MODE);
    }
    nodeAddress = readRegister(REG_NODE_ADRS);
    if (loraModem) writeRegister(REG_OP_MODE, st0);
    return 0;
}

int8_t SX1272::getSyncWord() {
    if (!loraModem) return -1;
    syncWordValue = readRegister(REG_SYNC_WORD);
    return 0;
}

int8_t SX1272::setSyncWord(uint8_t sw) {
    const uint8_t st0 = readRegister(REG_OP_MODE);
    if (!loraModem) setLORA();
    writeRegister(REG_OP_MODE, standbyMode());
    writeRegister(REG_SYNC_WORD, sw);
    delay(100);
    int8_t state = 1;
    if (readRegister(REG_SYNC_WORD) == sw) {
        syncWordValue = sw;
        state = 0;
    }
    writeRegister(REG_OP_MODE, st0);
    delay(100);
    return state;
}

// ---------------------------------------------------------------------------
// Signal read-outs, temperature, sleep, snapshot

int8_t SX1272::getSNR() {
    if (!loraModem) return -1;
    snrRaw = readRegister(REG_PKT_SNR_VALUE);
    snr = snrFromRegister(snrRaw);
    return 0;
}

int8_t SX1272::getRSSI() {
    int total = 0;
    for (int i = 0; i < 5; ++i) {
        int8_t sample;
        if (loraModem)
            sample = static_cast<int8_t>(readRegister(REG_RSSI_VALUE_LORA) + (chipModel == 1 ? -157 : -139));
        else
            sample =
                static_cast<int8_t>(-(readRegister(REG_FSK_RSSI_VALUE) >> 1)); // minus half the register, dBm
        total += sample;
    }
    rssi = static_cast<int8_t>(total / 5);
    return 0;
}

int8_t SX1272::getRSSIpacket() {
    if (!loraModem) return -1;
    getSNR();
    const uint8_t p = readRegister(REG_PKT_RSSI_VALUE);
    const int offset = (chipModel == 1 ? 157 : 139) + (channel <= CH_04_868 - 1 ? 7 : 0);
    double value;
    if (snr < 0) {
        // Below the noise floor the packet strength is the register corrected
        // by the SNR itself (the register counts quarter dB).
        value = -offset + p + static_cast<int8_t>(snrRaw) * 0.25;
    } else {
        value = -offset + p * 16.0 / 15.0;
    }
    rssiPacket = static_cast<int16_t>(value);
    return 0;
}

int8_t SX1272::getTemp() {
    uint8_t st0 = 0;
    if (loraModem) {
        st0 = readRegister(REG_OP_MODE);
        writeRegister(REG_OP_MODE, LORA_STANDBY_FSK_REGS_MODE);
    }
    const uint8_t t = readRegister(REG_TEMP);
    temperature = (t & 0x80) ? static_cast<uint8_t>(~t + 1) : t;
    if (loraModem) writeRegister(REG_OP_MODE, st0);
    return 0;
}

int8_t SX1272::setSleepMode() {
    writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
    delay(100);
    writeRegister(REG_OP_MODE, LORA_SLEEP_MODE);
    return readRegister(REG_OP_MODE) == LORA_SLEEP_MODE ? 0 : 1;
}

int8_t SX1272::getRegs() {
    if (getMode() != 0 || getPower() != 0 || getChannel() != 0 || getCRC() != 0 || getHeader() != 0 ||
        getPreambleLength() != 0)
        return 1;
    // The payload length is a value, not a status: any length is fine here.
    getPayloadLength();
    if (getNodeAddress() != 0 || getMaxCurrent() != 0 || getTemp() != 0) return 1;
    return 0;
}
