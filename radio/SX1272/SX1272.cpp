// Transceiver access and configuration: SPI register access, power-on and chip
// detection, modem selection and every configuration setting.
#include "SX1272.h"

#include "arduPi.h"
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <optional>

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

// The coding-rate field of modem configuration 1 on either chip.
constexpr Field codingRateField(bool sx1276) {
    // The two chips keep this field at different bit positions of the same register, so code that
    // reads or writes it has to ask for the layout by chip.
    return sx1276 ? SX1276_MC1_CODING_RATE : SX1272_MC1_CODING_RATE;
}

// Quarter-dB signed register to whole dB, the magnitude rounded down.
int8_t snrFromRegister(uint8_t raw) {
    const int8_t r = static_cast<int8_t>(raw);
    // Shifting the magnitude rounds towards zero: 0xF6 is -10 quarter dB, 10 >> 2 is 2, and the
    // result is -2 rather than the -3 a plain shift of -10 would give. The negation is done in
    // int, so -128 is handled too and gives -32.
    return static_cast<int8_t>(r < 0 ? -((-r) >> 2) : (r >> 2));
}

} // namespace

namespace sx1272_internal {

bool beforeDeadline(uint32_t deadline) {
    // Comparing the signed difference keeps this right when the millisecond counter wraps: with
    // now 0xFFFFFFF0 and deadline 0x10 the difference is -32, so the deadline is still ahead. It
    // holds for deadlines less than 2^31 ms away, and reaching the deadline exactly counts as past
    // it.
    return static_cast<int32_t>(static_cast<uint32_t>(millis()) - deadline) < 0;
}

int8_t snrOf(uint8_t raw) {
    return snrFromRegister(raw);
}

// Captures the operating mode without changing it. Methods that may have to call setLORA() first
// use this form and call enter() afterwards; the form below switches at once.
SavedMode::SavedMode(SX1272& radio, Settle settle)
    : radio_(radio), saved_(radio.readRegister(REG_OP_MODE)), settle_(settle) {}

SavedMode::SavedMode(SX1272& radio, Settle settle, uint8_t mode) : SavedMode(radio, settle) {
    enter(mode);
}

// Runs after the return expression of the enclosing method has been evaluated, so a read-back in a
// return statement still happens in the temporary mode.
SavedMode::~SavedMode() {
    restore();
}

// Leaves saved_ alone, so it can be called repeatedly and the mode found at construction is still
// the one put back.
void SavedMode::enter(uint8_t mode) {
    radio_.writeRegister(REG_OP_MODE, mode);
}

void SavedMode::restore() {
    if (!pending_) return;
    // Cleared first so that an explicit restore() followed by the destructor writes the mode and
    // waits only once.
    pending_ = false;
    radio_.writeRegister(REG_OP_MODE, saved_);
    // The enumerator's numeric value is the wait in milliseconds after the mode is written back.
    if (settle_ != Settle::None) delay(static_cast<uint16_t>(settle_));
}

// Leaves the chip in whatever mode it is in now; the destructor then does nothing.
void SavedMode::abandon() {
    pending_ = false;
}

} // namespace sx1272_internal

SX1272::SX1272() {
    // Until ON() recognises a chip this stays 0, and every isSX1276() choice falls to the SX1272
    // side.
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
    // txFrame and rxFrame point at the same payloadBuffer, so data stored through one is seen
    // through the other. Only ackFrame has a buffer of its own.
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
    // SPI is full duplex: bytes 0 and 1 of spiBuffer go out while bytes 2 and 3 come in. The chip
    // sends the register's content during the second byte, after it has seen the address, hence
    // the result in spiBuffer[3]. Clearing the SPI_WRITE bit marks the transfer as a read.
    spiBuffer[0] = static_cast<uint8_t>(address & ~SPI_WRITE);
    spiBuffer[1] = 0x00;
    SPI.transfernb(reinterpret_cast<char*>(spiBuffer), reinterpret_cast<char*>(spiBuffer + 2), 2);
    digitalWrite(ARDUPI_PIN_CS, HIGH);
    return spiBuffer[3];
}

// Costs at least 1 ms per call because of the delay, which adds up in sequences of writes. Nothing
// is verified here, so callers that need certainty read the register back.
void SX1272::writeRegister(uint8_t address, uint8_t data) {
    digitalWrite(ARDUPI_PIN_CS, LOW);
    delay(1);
    spiBuffer[0] = address | SPI_WRITE;
    spiBuffer[1] = data;
    SPI.transfernb(reinterpret_cast<char*>(spiBuffer), reinterpret_cast<char*>(spiBuffer + 2), 2);
    digitalWrite(ARDUPI_PIN_CS, HIGH);
}

// Goes by the loraModem flag and not by the chip, so setLORA() and setFSK() must keep that flag in
// step with the real modem.
uint8_t SX1272::standbyMode() const {
    return loraModem ? LORA_STANDBY_MODE : FSK_STANDBY_MODE;
}

bool SX1272::isSX1276() const {
    return chipModel == CHIP_SX1276;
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

// The order matters: the chip must be identified before calibration, which applies to one model
// only, and LoRa must be active before the preamble and sync word are read. The result is that of
// setLORA() alone; later steps do not change it.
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
    if (version == VERSION_SX1272) {
        printf("SX1272 detected, starting.\n");
        chipModel = CHIP_SX1272;
    } else {
        // An SX1276 needs a second reset before it answers reliably.
        pulseReset();
        version = readRegister(REG_VERSION);
        if (version == VERSION_SX1276) {
            printf("SX1276 detected, starting.\n");
            chipModel = CHIP_SX1276;
        } else {
            // Start-up goes on with chipModel unchanged, so an unknown version is reported to the
            // caller only if setLORA() fails as well.
            printf("Unrecognized transceiver.\n");
        }
    }

    RxChainCalibration();
    setMaxCurrent(OCP_240_MA);
    const int8_t state = setLORA();
    getPreambleLength();
    setSyncWord(syncWordDefault);
    // Adopts what the chip really holds as the default, which setMode() later writes back for
    // presets 1 to 10. If LoRa mode was not reached, getSyncWord() returns -1 and the old default
    // stays.
    if (getSyncWord() == 0) syncWordDefault = syncWordValue;
    return state;
}

void SX1272::OFF() {
    SPI.end();
    pinMode(ARDUPI_PIN_CS, OUTPUT);
    digitalWrite(ARDUPI_PIN_CS, LOW);
}

void SX1272::clearFlags() {
    // Flags are cleared in standby, and the previous mode is written back on return without a
    // settling wait. LoRa has one flag register here, FSK has two.
    SavedMode keep(*this, Settle::None, standbyMode());
    if (loraModem) {
        writeRegister(REG_IRQ_FLAGS, IRQ_CLEAR_ALL);
    } else {
        writeRegister(REG_FSK_IRQ_FLAGS1, IRQ_CLEAR_ALL);
        writeRegister(REG_FSK_IRQ_FLAGS2, IRQ_CLEAR_ALL);
    }
}

int8_t SX1272::setLORA() {
    // The modem can only be switched from sleep; a chip that never reports LoRa
    // standby (absent, unpowered) must not hang the program, so give up after a
    // bounded number of attempts.
    uint8_t mode = 0;
    for (uint8_t attempt = 0; attempt < SETLORA_MAX_ATTEMPTS; ++attempt) {
        // The first attempt waits 200 + 50 ms and later ones 200 + 60 ms, plus the delays inside
        // writeRegister(), so a chip that does not answer holds the caller for about a quarter
        // second per attempt.
        delay(200);
        writeRegister(REG_OP_MODE, FSK_SLEEP_MODE);
        writeRegister(REG_OP_MODE, LORA_SLEEP_MODE);
        writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
        delay(attempt == 0 ? 50 : 60);
        mode = readRegister(REG_OP_MODE);
        printf("...\n");
        // Only a mode that reads back as LoRa standby sets loraModem. On failure the flag keeps
        // its earlier value and the method returns 1.
        if (mode == LORA_STANDBY_MODE) {
            loraModem = 1;
            return 0;
        }
    }
    printf("** The transceiver did not enter LoRa mode after %d attempts **\n", SETLORA_MAX_ATTEMPTS);
    return 1;
}

int8_t SX1272::setFSK() {
    if (isSX1276()) printf("Warning: FSK has not been tested on SX1276!\n");
    // The way out of LoRa mirrors setLORA(): down to LoRa sleep, across to FSK sleep, since the
    // modem changes only in sleep, then up to standby.
    writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
    writeRegister(REG_OP_MODE, LORA_SLEEP_MODE);
    writeRegister(REG_OP_MODE, FSK_SLEEP_MODE);
    writeRegister(REG_OP_MODE, FSK_STANDBY_MODE);

    uint8_t config = readRegister(REG_FSK_PACKET_CONFIG1);
    // The old address filtering bits are cleared before the new choice is set; otherwise an
    // earlier setting could combine with it into a different filter. Clearing the variable length
    // bit selects fixed-length packets.
    config = static_cast<uint8_t>((config & ~(FSK_PC1_VARIABLE_LENGTH | FSK_PC1_ADDRESS_FILTERING)) |
                                  FSK_PC1_FILTER_NODE_OR_BROADCAST);
    writeRegister(REG_FSK_PACKET_CONFIG1, config);
    writeRegister(REG_FSK_FIFO_THRESH, FSK_TX_START_NOT_EMPTY);
    config = readRegister(REG_FSK_SYNC_CONFIG);
    writeRegister(REG_FSK_SYNC_CONFIG, config & static_cast<uint8_t>(~FSK_SYNC_AUTO_RESTART_RX));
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
    // Polls without a pause. The elapsed time is an unsigned difference, so it stays right across
    // a counter wrap: start 0xFFFFFFF0 and now 0x10 give 32 ms.
    while (readRegister(REG_IMAGE_CAL) & IMAGE_CAL_RUNNING) {
        if (static_cast<uint32_t>(millis()) - start >= CALIBRATION_MAX_MS) {
            printf("** SX1276 image calibration did not finish within %d ms **\n", CALIBRATION_MAX_MS);
            return false;
        }
    }
    return true;
}

void SX1272::RxChainCalibration() {
    if (!isSX1276()) return;
    printf("SX1276 LF/HF calibration\n");
    // Output power is set to zero before calibrating, and nothing else in ON() writes this
    // register, so the power has to be set after ON().
    writeRegister(REG_PA_CONFIG, 0x00);
    writeRegister(REG_IMAGE_CAL, readRegister(REG_IMAGE_CAL) | IMAGE_CAL_START);
    waitCalibration();
    // The calibration applies to the band the chip is tuned to, so it runs once at the frequency
    // in force and again after moving to 868 MHz. On success this also leaves channel at
    // CH_17_868, replacing the constructor's default.
    setChannel(CH_17_868);
    writeRegister(REG_IMAGE_CAL, readRegister(REG_IMAGE_CAL) | IMAGE_CAL_START);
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
    // The SX1276 also accepts the codes narrower than 125 kHz, which getBW() may find in the
    // register even though setBW() does not program them.
    if (isSX1276()) return band <= BW_500;
    return band == BW_125 || band == BW_250 || band == BW_500;
}

// Only getChannel() asks this; setChannel() does not, so a frequency outside the list can be
// programmed successfully and still make getChannel() and getRegs() return 1.
bool SX1272::isChannel(uint32_t ch) {
    for (uint32_t c : kAcceptedChannels)
        if (c == ch) return true;
    return false;
}

int8_t SX1272::getSF() {
    if (!loraModem) return -1;
    // The cached value is replaced before it is checked, so after a return of 1 it holds the
    // invalid code that was read. Outside LoRa the method returns -1 and the cache is untouched.
    // getBW() and getCR() follow the same rule.
    spreadingFactor = MC2_SPREADING_FACTOR.get(readRegister(REG_MODEM_CONFIG2));
    return isSF(spreadingFactor) ? 0 : 1;
}

int8_t SX1272::getBW() {
    if (!loraModem) return -1;
    bandwidth = bandwidthOf(readRegister(REG_MODEM_CONFIG1));
    return isBW(bandwidth) ? 0 : 1;
}

int8_t SX1272::getCR() {
    if (!loraModem) return -1;
    codingRate = codingRateField(isSX1276()).get(readRegister(REG_MODEM_CONFIG1));
    return isCR(codingRate) ? 0 : 1;
}

// The bandwidth code (BW_7_8 .. BW_500) that modem configuration 1 holds.
uint8_t SX1272::bandwidthOf(uint8_t config1) const {
    if (isSX1276()) return SX1276_MC1_BANDWIDTH.get(config1);
    return static_cast<uint8_t>(SX1272_MC1_BANDWIDTH.get(config1) + BW_125);
}

int8_t SX1272::getMode() {
    SavedMode keep(*this, Settle::Config);
    if (!loraModem) setLORA();
    // All three are read before the results are combined, so one invalid setting does not stop the
    // other cached values from being refreshed.
    const int8_t bw = getBW();
    const int8_t cr = getCR();
    const int8_t sf = getSF();
    return (bw == 0 && cr == 0 && sf == 0) ? 0 : 1;
}

int8_t SX1272::setMode(uint8_t mode) {
    // Spreading factor and bandwidth of presets 1..11 (coding rate is 4/5).
    static constexpr uint8_t kPresetSF[12] = {0, 12, 12, 10, 12, 10, 11, 9, 9, 8, 7, 12};
    static constexpr uint8_t kPresetBW[12] = {0,      BW_125, BW_250, BW_125, BW_500, BW_250,
                                              BW_500, BW_250, BW_500, BW_500, BW_500, BW_125};

    // Saved before a possible setLORA(). The setters called below save and restore on their own,
    // but what they find is the standby entered here, so the original mode returns only when this
    // method ends.
    SavedMode keep(*this, Settle::Config);
    if (!loraModem) setLORA();
    keep.enter(LORA_STANDBY_MODE);

    int8_t state = -1;
    // This check also guards the table lookups, whose entry 0 is just a filler. Any other number
    // returns -1 without programming a preset.
    if (mode >= 1 && mode <= 11) {
        setCR(CR_5);
        // setSF() judges the low-data-rate bit by the bandwidth still in the chip, and setBW()
        // judges it again by the new spreading factor, so the last call settles it. Going from
        // BW_500 to preset 1, setSF(SF_12) clears the bit and setBW(BW_125) then sets it.
        setSF(kPresetSF[mode]);
        setBW(kPresetBW[mode]);
        if (mode == 11) {
            setSyncWord(0x34);
            printf("** Using sync word of 0x%X\n", syncWordValue);
        }
        const uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
        const uint8_t config2 = readRegister(REG_MODEM_CONFIG2);
        const bool ok = MC2_SPREADING_FACTOR.get(config2) == kPresetSF[mode] &&
                        bandwidthOf(config1) == kPresetBW[mode] &&
                        codingRateField(isSX1276()).get(config1) == CR_5;
        state = ok ? 0 : 1;
        // Undoes the 0x34 of preset 11 when another preset follows it. The outcome of writing the
        // sync word does not affect the returned state.
        if (mode != 11) setSyncWord(syncWordDefault);
    }
    return state;
}

int8_t SX1272::setSF(uint8_t spr) {
    SavedMode keep(*this, Settle::Config);
    int8_t state = 2;
    if (!loraModem) state = setLORA();
    keep.enter(standbyMode());
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    uint8_t config2 = readRegister(REG_MODEM_CONFIG2);
    // Refreshes the cached bandwidth from the chip, because the decision below depends on it.
    getBW();

    // A symbol lasts 2^SF / bandwidth: SF 11 at 125 kHz and SF 12 at 250 kHz both give 16.4 ms and
    // need the optimisation, while SF 11 at 250 kHz takes 8.2 ms and does not. setBW() applies the
    // same rule, so change both together.
    const bool lowDataRate =
        ((spr == SF_11 || spr == SF_12) && bandwidth == BW_125) || (spr == SF_12 && bandwidth == BW_250);
    if (isSF(spr)) config2 = MC2_SPREADING_FACTOR.put(config2, spr);
    // The SX1276 has the low-data-rate and AGC bits in configuration 3; the SX1272 has them in
    // configurations 1 and 2. That is why config2 is written only after this branch.
    if (isSX1276()) {
        uint8_t config3 = readRegister(REG_MODEM_CONFIG3);
        config3 = static_cast<uint8_t>((config3 & ~SX1276_MC3_LOW_DATA_RATE) |
                                       (lowDataRate ? SX1276_MC3_LOW_DATA_RATE : 0) | SX1276_MC3_AGC_AUTO);
        writeRegister(REG_MODEM_CONFIG3, config3);
    } else {
        config1 = static_cast<uint8_t>((config1 & ~SX1272_MC1_LOW_DATA_RATE) |
                                       (lowDataRate ? SX1272_MC1_LOW_DATA_RATE : 0));
        config2 |= SX1272_MC2_AGC_AUTO;
        writeRegister(REG_MODEM_CONFIG1, config1);
    }
    writeRegister(REG_MODEM_CONFIG2, config2);

    // The header mode follows the new spreading factor: SF 6 only works with
    // an implicit header, and any other one must get the explicit header back.
    if (isSF(spr)) spreadingFactor = spr;
    // spreadingFactor must already hold the new value here: setHeaderON() refuses while it is
    // SF_6, so leaving SF 6 would otherwise keep the implicit header. Configuration 1 must be
    // written by now too, because the header methods read it back and change a single bit.
    if (spr == SF_6) {
        setHeaderOFF();
        writeRegister(REG_DETECT_OPTIMIZE, DETECT_OPTIMIZE_SF6);
        writeRegister(REG_DETECTION_THRESHOLD, DETECTION_THRESHOLD_SF6);
    } else {
        setHeaderON();
        writeRegister(REG_DETECT_OPTIMIZE, DETECT_OPTIMIZE_SF7_TO_12);
        writeRegister(REG_DETECTION_THRESHOLD, DETECTION_THRESHOLD_SF7_TO_12);
    }

    if (isSF(spr)) state = 0;
    return state;
}

int8_t SX1272::setBW(uint16_t band) {
    // Refused before the chip is touched. The value 1 is also returned further down when the
    // bandwidth was taken but the low-data-rate bit was not.
    if (!isBW(band)) return 1;
    SavedMode keep(*this, Settle::Config);
    int8_t state = 2;
    if (!loraModem) state = setLORA();
    keep.enter(standbyMode());
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    // Reads the spreading factor from the chip so that the low-data-rate decision does not rest on
    // a stale cached value.
    getSF();

    // Low-data-rate optimisation is needed where a symbol lasts 16 ms or more.
    const bool lowDataRate = (band == BW_125 && (spreadingFactor == SF_11 || spreadingFactor == SF_12)) ||
                             (band == BW_250 && spreadingFactor == SF_12);
    if (isSX1276()) {
        // Only the three bandwidths the SX1272 shares are programmed; the
        // narrower codes leave the field 0.
        const bool shared = band == BW_125 || band == BW_250 || band == BW_500;
        config1 = SX1276_MC1_BANDWIDTH.put(config1, shared ? static_cast<uint8_t>(band) : 0);
        uint8_t config3 = readRegister(REG_MODEM_CONFIG3) & static_cast<uint8_t>(~SX1276_MC3_LOW_DATA_RATE);
        if (lowDataRate) config3 |= SX1276_MC3_LOW_DATA_RATE;
        writeRegister(REG_MODEM_CONFIG3, config3);
        writeRegister(REG_MODEM_CONFIG1, config1);
    } else {
        config1 &= static_cast<uint8_t>(~SX1272_MC1_LOW_DATA_RATE);
        // The SX1272's field counts from 125 kHz (SX1272_BW_125 is 0).
        config1 = SX1272_MC1_BANDWIDTH.put(config1, static_cast<uint8_t>(band - BW_125));
        if (lowDataRate) config1 |= SX1272_MC1_LOW_DATA_RATE;
        writeRegister(REG_MODEM_CONFIG1, config1);
    }
    delay(100);

    config1 = readRegister(REG_MODEM_CONFIG1);
    const uint8_t optimisation = isSX1276() ? readRegister(REG_MODEM_CONFIG3) & SX1276_MC3_LOW_DATA_RATE
                                            : config1 & SX1272_MC1_LOW_DATA_RATE;
    // The bit is demanded only where it is needed; when lowDataRate is false, its state is not
    // checked.
    const bool optOk = !lowDataRate || optimisation;
    const bool fieldOk = bandwidthOf(config1) == band;
    if (fieldOk && optOk) {
        state = 0;
        // The cache changes only after the chip has confirmed the value, so a failed call leaves
        // the previous bandwidth in it.
        bandwidth = static_cast<uint8_t>(band);
    } else if (fieldOk) {
        state = 1;
    }
    return state;
}

int8_t SX1272::setCR(uint8_t cod) {
    SavedMode keep(*this, Settle::Config);
    int8_t state = 2;
    if (!loraModem) state = setLORA();
    keep.enter(standbyMode());
    const Field field = codingRateField(isSX1276());
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    // An invalid code clears the SX1276's field but leaves the SX1272's as it was.
    if (isCR(cod))
        config1 = field.put(config1, cod);
    else if (isSX1276())
        config1 = field.put(config1, 0);
    writeRegister(REG_MODEM_CONFIG1, config1);
    delay(100);

    // With LoRa already active, the result is 0 if the code reads back, 1 if the requested code
    // was invalid and 2 if a valid code did not take.
    const uint8_t readBack = field.get(readRegister(REG_MODEM_CONFIG1));
    if (isCR(cod)) {
        if (readBack == cod) state = 0;
        codingRate = cod;
    } else {
        state = 1;
    }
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
    // SF 6 works only with an implicit header, so the request is refused. The check uses the
    // cached spreadingFactor, not the register.
    if (!loraModem || spreadingFactor == SF_6) return -1;
    uint8_t config1 = readRegister(REG_MODEM_CONFIG1);
    writeRegister(REG_MODEM_CONFIG1, config1 & static_cast<uint8_t>(~implicitHeaderBit()));
    config1 = readRegister(REG_MODEM_CONFIG1);
    if (config1 & implicitHeaderBit()) return 1;
    // headerOff follows the chip: it changes only once the read-back shows the bit cleared, and
    // setHeaderOFF() treats it the same way.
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
    return isSX1276() ? SX1276_MC1_IMPLICIT_HEADER : SX1272_MC1_IMPLICIT_HEADER;
}

// Single source for where the CRC switch lives, which depends on both the modem and the chip.
// getCRC(), setCRC_ON() and setCRC_OFF() all go through it and so cannot disagree on the bit.
void SX1272::crcLocation(uint8_t& reg, uint8_t& bit) const {
    if (!loraModem) {
        reg = REG_FSK_PACKET_CONFIG1;
        bit = FSK_PC1_CRC_ON;
    } else if (isSX1276()) {
        reg = REG_MODEM_CONFIG2;
        bit = SX1276_MC2_CRC_ON;
    } else {
        reg = REG_MODEM_CONFIG1;
        bit = SX1272_MC1_CRC_ON;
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
    // Read-modify-write, because the register also holds unrelated settings that must survive.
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
    // The span from channelSetStart to channelSetEnd covers the switch to standby and the three
    // writes, but not the settling delays or the read-back.
    channelSetStart = static_cast<uint32_t>(millis());
    SavedMode keep(*this, Settle::Config, standbyMode());
    // The value is split into three bytes: 0xD84CCC is written as 0xD8, 0x4C, 0xCC. Bits above the
    // 24th are dropped, so a larger value fails the comparison below and returns 1 with channel
    // unchanged.
    writeRegister(REG_FRF_MSB, static_cast<uint8_t>(ch >> 16));
    writeRegister(REG_FRF_MID, static_cast<uint8_t>(ch >> 8));
    writeRegister(REG_FRF_LSB, static_cast<uint8_t>(ch));
    channelSetEnd = static_cast<uint32_t>(millis());
    delay(100);
    const uint32_t freq = readFrequency();
    if (freq != ch) return 1;
    channel = ch;
    return 0;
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
    return isSX1276() ? REG_PA_DAC_SX1276 : REG_PA_DAC_SX1272;
}

int8_t SX1272::getPower() {
    // Masks off everything but the power field. setPower() and setPowerDBM() store the whole
    // register value, so powerReg can differ after this call even though the chip has not changed.
    powerReg = readRegister(REG_PA_CONFIG) & PA_OUTPUT_POWER;
    return 0;
}

int8_t SX1272::setPower(char p) {
    SavedMode keep(*this, Settle::Config, standbyMode());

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
        return -1;
    }

    // The lower limit is the starting point, and only the boost settings raise it: 130 mA for 'x',
    // 150 mA for 'X'. The current limit is in place before the new power is written.
    setMaxCurrent(OCP_100_MA);
    if (p == 'x') {
        value = PA_SELECT_BOOST | 12;
        setMaxCurrent(OCP_130_MA);
    }
    if (p == 'X') {
        value |= PA_SELECT_BOOST;
        writeRegister(paDacRegister(), PA_DAC_HIGH_POWER);
        setMaxCurrent(OCP_150_MA);
    } else {
        // Every setting but 'X' puts the amplifier's high-power option back to its default;
        // without this an earlier 'X' would stay in force.
        writeRegister(paDacRegister(), PA_DAC_DEFAULT);
    }
    if (isSX1276()) value |= PA_MAX_POWER_SX1276;
    writeRegister(REG_PA_CONFIG, value);
    powerReg = value;
    return readRegister(REG_PA_CONFIG) == powerReg ? 0 : 1;
}

int8_t SX1272::setPowerNum(uint8_t pow) {
    SavedMode keep(*this, Settle::Config, standbyMode());
    // A value above the 4-bit field is refused without touching the register.
    if (pow > 14) return -1;
    powerReg = pow;
    uint8_t value = pow;
    // On the SX1276 the bits above the power field, including the output selection, are kept; on
    // the SX1272 they become 0. The high-power option and the current limit stay as an earlier
    // call set them.
    if (isSX1276()) value = static_cast<uint8_t>(value | (readRegister(REG_PA_CONFIG) & ~PA_OUTPUT_POWER));
    writeRegister(REG_PA_CONFIG, value);
    return readRegister(REG_PA_CONFIG) == value ? 0 : 1;
}

int8_t SX1272::setPowerDBM(uint8_t dbm) {
    SavedMode keep(*this, Settle::Config, standbyMode());
    // These two leave the chip in standby, as callers of this driver have
    // always found it.
    if (dbm == 20) {
        // setPower() has its own guard, which finds standby and restores standby. Without
        // abandon() this method's guard would then put the caller's earlier mode back.
        keep.abandon();
        return setPower('X');
    }
    if (dbm > 14) {
        keep.abandon();
        return 2;
    }
    // PA_BOOST starts at 2 dBm; a lower request would wrap to full power.
    if (paBoost && dbm < 2) return -1;

    writeRegister(paDacRegister(), PA_DAC_DEFAULT);
    setMaxCurrent(dbm > 10 ? OCP_130_MA : OCP_100_MA);
    // The register counts from a different base on each output. For 14 dBm, PA_BOOST takes 12 (14
    // - 2), the SX1272's other output takes 15 (14 + 1) and the SX1276's takes 14 as it is.
    uint8_t value = 0;
    if (paBoost)
        value = static_cast<uint8_t>((dbm - 2) | PA_SELECT_BOOST);
    else
        value = isSX1276() ? dbm : static_cast<uint8_t>(dbm + 1);
    if (isSX1276()) value |= PA_MAX_POWER_SX1276;
    writeRegister(REG_PA_CONFIG, value);
    powerReg = value;
    return readRegister(REG_PA_CONFIG) == value ? 0 : 1;
}

int8_t SX1272::getMaxCurrent() {
    const uint8_t trim = readRegister(REG_OCP) & OCP_TRIM;
    // The trim code has two linear ranges: 15 gives 45 + 75 = 120 mA, 16 gives 160 - 30 = 130 mA
    // and 27 gives 240 mA, where higher codes stay. The largest result still fits the 8-bit field.
    if (trim <= 15)
        maxCurrentMa = static_cast<uint8_t>(45 + 5 * trim);
    else if (trim <= 27)
        maxCurrentMa = static_cast<uint8_t>(10 * trim - 30);
    else
        maxCurrentMa = 240;
    return 0;
}

int8_t SX1272::setMaxCurrent(uint8_t rate) {
    // rate is the trim code that getMaxCurrent() decodes, not milliamperes: passing 100 is
    // refused, while 27 stands for 240 mA. The cached maxCurrentMa is not updated here.
    if (rate > 27) return -1;
    SavedMode keep(*this, Settle::None, standbyMode());
    writeRegister(REG_OCP, rate | OCP_ON);
    return 0;
}

// ---------------------------------------------------------------------------
// Preamble, node address, sync word

int8_t SX1272::getPreambleLength() {
    // Each modem has its own register pair, with the low byte at the next address. Bytes 0x01 and
    // 0x02 combine to 258.
    const uint8_t msbReg = loraModem ? REG_PREAMBLE_MSB_LORA : REG_FSK_PREAMBLE_MSB;
    const uint8_t msb = readRegister(msbReg);
    const uint8_t lsb = readRegister(static_cast<uint8_t>(msbReg + 1));
    preambleLength = static_cast<uint16_t>(msb << 8 | lsb);
    return 0;
}

int8_t SX1272::setPreambleLength(uint16_t l) {
    // Writes the chip only; the cached preambleLength changes when getPreambleLength() is next
    // called.
    SavedMode keep(*this, Settle::Config, standbyMode());
    const uint8_t msbReg = loraModem ? REG_PREAMBLE_MSB_LORA : REG_FSK_PREAMBLE_MSB;
    writeRegister(msbReg, static_cast<uint8_t>(l >> 8));
    writeRegister(static_cast<uint8_t>(msbReg + 1), static_cast<uint8_t>(l));
    return 0;
}

int8_t SX1272::setNodeAddress(uint8_t addr) {
    nodeAddress = addr;
    // The address registers belong to the FSK page, so in LoRa a special standby mode makes them
    // reachable. In plain LoRa standby the same addresses would reach LoRa registers instead.
    SavedMode keep(*this, Settle::None, loraModem ? LORA_STANDBY_FSK_REGS_MODE : FSK_STANDBY_MODE);
    writeRegister(REG_NODE_ADRS, addr);
    writeRegister(REG_BROADCAST_ADRS, BROADCAST_0);
    return readRegister(REG_NODE_ADRS) == addr ? 0 : 1;
}

int8_t SX1272::getNodeAddress() {
    // The optional holds a guard only in LoRa, where the page has to be switched; in FSK the
    // operating mode is not touched. Its destructor switches back on return.
    std::optional<SavedMode> fskPage;
    if (loraModem) fskPage.emplace(*this, Settle::None, LORA_STANDBY_FSK_REGS_MODE);
    nodeAddress = readRegister(REG_NODE_ADRS);
    return 0;
}

int8_t SX1272::getSyncWord() {
    if (!loraModem) return -1;
    syncWordValue = readRegister(REG_SYNC_WORD);
    return 0;
}

int8_t SX1272::setSyncWord(uint8_t sw) {
    SavedMode keep(*this, Settle::Config);
    if (!loraModem) setLORA();
    keep.enter(standbyMode());
    writeRegister(REG_SYNC_WORD, sw);
    delay(100);
    if (readRegister(REG_SYNC_WORD) != sw) return 1;
    // Updated only after the read-back matches. syncWordDefault stays as it is, so setMode() can
    // return to it later.
    syncWordValue = sw;
    return 0;
}

// ---------------------------------------------------------------------------
// Signal read-outs, temperature, sleep, snapshot

int8_t SX1272::getSNR() {
    if (!loraModem) return -1;
    snrRaw = readRegister(REG_PKT_SNR_VALUE);
    // The raw value is kept as well, because getRSSIpacket() needs the quarter-dB fraction that
    // snr has lost.
    snr = snrFromRegister(snrRaw);
    return 0;
}

int8_t SX1272::getRSSI() {
    int total = 0;
    for (int i = 0; i < 5; ++i) {
        int8_t sample;
        if (loraModem)
            sample = static_cast<int8_t>(readRegister(REG_RSSI_VALUE_LORA) - rssiOffset());
        else
            sample =
                static_cast<int8_t>(-(readRegister(REG_FSK_RSSI_VALUE) >> 1)); // minus half the register, dBm
        total += sample;
    }
    // The mean of five consecutive readings, with the fraction cut towards zero: a total of -401
    // gives -80.
    rssi = static_cast<int8_t>(total / 5);
    return 0;
}

int8_t SX1272::getRSSIpacket() {
    if (!loraModem) return -1;
    // Must come first, since the formula is chosen by the sign of snr. As snr is rounded towards
    // zero, a raw value of -3 (-0.75 dB) counts as 0 and takes the second formula.
    getSNR();
    const uint8_t p = readRegister(REG_PKT_RSSI_VALUE);
    const int offset = rssiOffset() + (channel <= CH_04_868 - 1 ? 7 : 0);
    double value;
    if (snr < 0) {
        // Below the noise floor the packet strength is the register corrected
        // by the SNR itself (the register counts quarter dB).
        value = -offset + p + static_cast<int8_t>(snrRaw) * 0.25;
    } else {
        // At or above the noise floor the register is scaled instead: a reading of 45 counts as 48
        // before the offset is taken off.
        value = -offset + p * 16.0 / 15.0;
    }
    rssiPacket = static_cast<int16_t>(value);
    return 0;
}

int SX1272::rssiOffset() const {
    return isSX1276() ? RSSI_OFFSET_SX1276 : OFFSET_RSSI;
}

int8_t SX1272::getTemp() {
    std::optional<SavedMode> fskPage;
    if (loraModem) fskPage.emplace(*this, Settle::None, LORA_STANDBY_FSK_REGS_MODE);
    const uint8_t t = readRegister(REG_TEMP);
    // Stores the magnitude only: 0xFB, which is -5 in two's complement, becomes 5, the same as a
    // reading of 0x05.
    temperature = (t & 0x80) ? static_cast<uint8_t>(~t + 1) : t;
    return 0;
}

int8_t SX1272::setSleepMode() {
    // No SavedMode here, because the chip is meant to stay asleep after the call. Standby comes
    // first and is given 100 ms before sleep is requested.
    writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
    delay(100);
    writeRegister(REG_OP_MODE, LORA_SLEEP_MODE);
    return readRegister(REG_OP_MODE) == LORA_SLEEP_MODE ? 0 : 1;
}

int8_t SX1272::getRegs() {
    // getMode() goes first because it switches to LoRa if needed, and the reads after it depend on
    // the modem. Evaluation stops at the first failure, so the cached values behind it keep their
    // old contents.
    if (getMode() != 0 || getPower() != 0 || getChannel() != 0 || getCRC() != 0 || getHeader() != 0 ||
        getPreambleLength() != 0)
        return 1;
    // The payload length is a value, not a status: any length is fine here.
    getPayloadLength();
    if (getNodeAddress() != 0 || getMaxCurrent() != 0 || getTemp() != 0) return 1;
    return 0;
}
