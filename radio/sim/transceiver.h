// A register-level model of an SX1272 or SX1276 on a virtual clock.
//
// It answers SPI register transactions the way the chip does as far as the
// radio driver uses it: the LoRa and FSK register pages (the FSK page is
// reached in FSK mode, or in LoRa mode with bit 6 of the operating mode set),
// operating modes with the LoRa/FSK switch allowed only from sleep, the FIFO
// with its address pointer and base addresses, interrupt flags cleared by
// writing ones, reception of the scenario's frames, transmission after the
// frame's time on air, channel-activity detection, RSSI and SNR registers,
// temperature and image calibration. Time moves only when the owner advances
// the clock; events due up to the current time are applied lazily, just before
// the next register access observes them.
#pragma once

#include "scenario.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace radiosim {

// One entry of the optional trace of everything the driver did to the chip.
struct TraceEntry {
    enum Kind { Read, Write, Pin, Delay } kind;
    uint64_t atUs;
    uint8_t addr;  // register (Read/Write) or pin number (Pin)
    uint8_t value; // value read/written, or pin level
    uint32_t delayMs = 0;
};

struct Transmission {
    uint64_t atUs;
    std::vector<uint8_t> bytes;
};

// The LoRa modem settings as the registers hold them.
struct LoraSettings {
    uint8_t sf;
    uint32_t bwHz;
    uint8_t cr; // 1..4 for 4/5..4/8
    bool implicitHeader;
    bool crcOn;
    bool lowDataRateOpt;
    uint16_t preamble;
};

class Transceiver {
public:
    explicit Transceiver(Scenario sc);

    // ---- SPI and pins ----
    // One SPI transaction: the first byte is the address (bit 7 set for a
    // write), the rest are data bytes (a burst); rx receives what the chip
    // shifts out. Nothing answers unless chip select (kit pin 10) is low.
    void transfer(const uint8_t* tx, uint8_t* rx, uint32_t len);
    void setPin(uint8_t pin, uint8_t level);

    // ---- Clock ----
    uint64_t nowUs() const { return now_; }
    void advanceUs(uint64_t us) { now_ += us; }
    void noteDelay(uint32_t ms);

    // ---- Inspection for tests ----
    const Scenario& scenario() const { return sc_; }
    // A register as the driver would read it from the LoRa page (pages as
    // the current mode selects them are not applied), or from the FSK page.
    uint8_t loraReg(uint8_t addr) const { return lora_[addr & 0x7F]; }
    uint8_t fskReg(uint8_t addr) const;
    uint8_t fifo(uint8_t index) const { return fifo_[index]; }
    void pokeLoraReg(uint8_t addr, uint8_t value) { lora_[addr & 0x7F] = value; }
    const std::vector<Transmission>& transmissions() const { return tx_; }
    std::vector<TraceEntry>& trace() { return trace_; }
    bool tracing = false;
    // A chip whose image calibration never finishes.
    bool imageCalStuck = false;
    LoraSettings loraSettings() const;
    // Time on air of a frame of `len` bytes with the current settings.
    uint64_t airtimeUs(uint32_t len) const;

private:
    bool isSX1276() const { return sc_.chip == Chip::SX1276; }
    bool loraMode() const { return (lora_[0x01] & 0x80) != 0; }
    bool fskPage(uint8_t addr) const;
    void reset();
    uint8_t read(uint8_t addr);
    void write(uint8_t addr, uint8_t value);
    void writeOpMode(uint8_t value);
    void update();
    void enterMode(uint8_t mode);
    void startReception(uint64_t atUs, const AirFrame* frame, const StuckEvent* stuck);
    void finishReception();
    bool busyBetween(uint64_t fromUs, uint64_t toUs) const;
    int channelRssiDbm(uint64_t atUs) const;
    int rssiOffset() const;
    bool matches(const AirFrame& f) const;
    void logTransmission(const Transmission& t) const;

    Scenario sc_;
    uint64_t now_ = 0;
    bool csLow_ = false;
    bool inReset_ = false;
    uint8_t lora_[128]{};
    uint8_t fsk_[128]{};
    uint8_t fifo_[256]{};

    // Receiver: listening since listenFrom_ (valid in LoRa receive mode).
    bool listening_ = false;
    uint64_t listenFrom_ = 0;
    size_t nextFrame_ = 0;
    size_t nextStuck_ = 0;
    struct Reception {
        const AirFrame* frame = nullptr; // null: a stuck reception
        uint8_t stuckDst = 0;
        uint64_t startUs = 0;
        uint64_t headerUs = 0;
        uint64_t doneUs = 0; // UINT64_MAX: never
        uint32_t len = 0;
        bool headerSeen = false;
    };
    std::optional<Reception> rx_;
    uint8_t rxBytesSoFar_ = 0;

    std::optional<uint64_t> txDoneUs_;
    std::optional<uint64_t> cadStartUs_;
    std::optional<uint64_t> cadDoneUs_;
    std::optional<uint64_t> calDoneUs_;

    std::vector<Transmission> tx_;
    std::vector<TraceEntry> trace_;
};

} // namespace radiosim
