// The arduPi kit on the simulated transceiver and its virtual clock.
#include "arduPi.h"
#include "sim.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace radiosim {
namespace {

std::unique_ptr<Transceiver>& slot() {
    static std::unique_ptr<Transceiver> t;
    return t;
}

// The program's time is up once the virtual clock passes the scenario's end.
void checkEnd(const Transceiver& t) {
    const uint64_t end = t.scenario().endMs;
    if (end != 0 && t.nowUs() > end * 1000) {
        std::fflush(stdout);
        std::exit(0);
    }
}

} // namespace

Transceiver& install(Scenario sc) {
    slot() = std::make_unique<Transceiver>(std::move(sc));
    return *slot();
}

void uninstall() {
    slot().reset();
}

Transceiver& current() {
    if (!slot()) {
        const char* path = std::getenv("RXRELAY_SIM");
        if (!path || !*path) {
            std::fprintf(stderr, "radio sim: RXRELAY_SIM must name a scenario file\n");
            std::exit(2);
        }
        auto sc = loadScenario(path);
        if (!sc) {
            std::fprintf(stderr, "radio sim: %s\n", sc.error().c_str());
            std::exit(2);
        }
        if (const char* tx = std::getenv("RXRELAY_SIM_TX")) sc->txLogPath = tx;
        install(std::move(*sc));
    }
    return *slot();
}

} // namespace radiosim

using radiosim::current;

SPIClass SPI;

void SPIClass::begin() {
    current();
}
void SPIClass::end() {}
void SPIClass::setBitOrder(uint8_t) {}
void SPIClass::setClockDivider(uint16_t) {}
void SPIClass::setDataMode(uint8_t) {}

void SPIClass::transfernb(char* tx, char* rx, uint32_t len) {
    auto& t = current();
    t.transfer(reinterpret_cast<const uint8_t*>(tx), reinterpret_cast<uint8_t*>(rx), len);
    t.advanceUs(radiosim::kSpiTransferUs);
    radiosim::checkEnd(t);
}

void pinMode(uint8_t, uint8_t) {
    current();
}

void digitalWrite(uint8_t pin, uint8_t value) {
    current().setPin(pin, value);
}

void delay(unsigned long ms) {
    auto& t = current();
    t.noteDelay(static_cast<uint32_t>(ms));
    t.advanceUs(static_cast<uint64_t>(ms) * 1000);
    radiosim::checkEnd(t);
}

// Reading the clock does not load a scenario: the driver's instance reads it
// while it is constructed, before main, and the clock then starts at zero.
unsigned long millis() {
    const auto& t = radiosim::slot();
    return t ? static_cast<unsigned long>(t->nowUs() / 1000) : 0;
}

void arduPiWallClock(struct timeval* tv) {
    auto& t = current();
    const uint64_t us = t.nowUs();
    tv->tv_sec = static_cast<time_t>(t.scenario().wallStart + static_cast<int64_t>(us / 1000000));
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}
