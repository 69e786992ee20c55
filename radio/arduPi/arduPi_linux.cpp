// The arduPi kit on Linux: SPI through spidev, the transceiver's chip-select
// and reset lines through the GPIO character device, clocks from the kernel.
//
// ARDUPI_SPI_DEVICE and ARDUPI_GPIO_CHIP override the device paths (defaults
// /dev/spidev0.0 and gpiochip0) for boards wired differently.
#include "arduPi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gpiod.h>
#include <linux/spi/spidev.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kCoreClockHz = 250000000;

struct Bus {
    int fd = -1;
    uint8_t mode = SPI_MODE0;
    bool lsbFirst = false;
    uint32_t speedHz = kCoreClockHz / SPI_CLOCK_DIV64;
    bool manualCs = false; // chip select driven by us rather than by spidev
    std::string path;      // named in every error, so a wrong device is obvious
};

Bus& bus() {
    static Bus b;
    return b;
}

const char* envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

[[noreturn]] void fatal(const char* what, const char* detail) {
    std::fflush(stdout);
    std::fprintf(stderr, "arduPi: %s: %s\n", what, detail);
    std::exit(1);
}

// "<device>: <reason>"; callers that build the device's name first pass the
// errno they saved before doing so.
std::string deviceError(const std::string& device, int err = errno) {
    return device + ": " + std::strerror(err);
}

// Kit pins wired to the transceiver and the Pi's GPIO lines behind them.
int gpioOf(uint8_t pin) {
    switch (pin) {
    case ARDUPI_PIN_CS:
        return 8;
    case ARDUPI_PIN_RESET:
        return 4;
    default:
        return -1;
    }
}

struct Gpio {
    gpiod_chip* chip = nullptr;
    gpiod_line* lines[2] = {nullptr, nullptr}; // chip select, reset
    bool csUnavailable = false;
    std::string name;
};

Gpio& gpio() {
    static Gpio g;
    return g;
}

gpiod_chip* gpioChip() {
    auto& g = gpio();
    if (!g.chip) {
        g.name = envOr("ARDUPI_GPIO_CHIP", "gpiochip0");
        const char* name = g.name.c_str();
        g.chip = name[0] == '/' ? gpiod_chip_open(name) : gpiod_chip_open_lookup(name);
        if (!g.chip) fatal("cannot open GPIO chip", deviceError(g.name).c_str());
    }
    return g.chip;
}

void applySettings() {
    auto& b = bus();
    if (b.fd < 0) return;
    uint8_t mode = b.mode | (b.manualCs ? SPI_NO_CS : 0);
    // Not every controller can leave chip select alone; then it toggles CE0
    // as well, which does no harm while we hold the line ourselves.
    if (ioctl(b.fd, SPI_IOC_WR_MODE, &mode) < 0) {
        mode = b.mode;
        if (!b.manualCs || ioctl(b.fd, SPI_IOC_WR_MODE, &mode) < 0)
            fatal("cannot configure SPI device", deviceError(b.path).c_str());
    }
    uint8_t lsb = b.lsbFirst ? 1 : 0;
    uint8_t bits = 8;
    if (ioctl(b.fd, SPI_IOC_WR_LSB_FIRST, &lsb) < 0 || ioctl(b.fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
        ioctl(b.fd, SPI_IOC_WR_MAX_SPEED_HZ, &b.speedHz) < 0)
        fatal("cannot configure SPI device", deviceError(b.path).c_str());
}

struct timespec monoNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

const struct timespec& monoStart() {
    static const struct timespec start = monoNow();
    return start;
}

} // namespace

SPIClass SPI;

void SPIClass::begin() {
    auto& b = bus();
    if (b.fd >= 0) return;
    b.path = envOr("ARDUPI_SPI_DEVICE", "/dev/spidev0.0");
    b.fd = open(b.path.c_str(), O_RDWR | O_CLOEXEC);
    if (b.fd < 0) fatal("cannot open SPI device", deviceError(b.path).c_str());
    applySettings();
}

void SPIClass::end() {
    auto& b = bus();
    if (b.fd >= 0) close(b.fd);
    b.fd = -1;
}

void SPIClass::setBitOrder(uint8_t order) {
    bus().lsbFirst = order == LSBFIRST;
    applySettings();
}

void SPIClass::setClockDivider(uint16_t divider) {
    bus().speedHz = kCoreClockHz / (divider ? divider : 1);
    applySettings();
}

void SPIClass::setDataMode(uint8_t mode) {
    bus().mode = mode & 0x03;
    applySettings();
}

void SPIClass::transfernb(char* tx, char* rx, uint32_t len) {
    auto& b = bus();
    if (b.fd < 0) fatal("SPI transfer", "the bus is not open (SPI.begin was not called)");
    struct spi_ioc_transfer xfer {};
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx);
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx);
    xfer.len = len;
    xfer.speed_hz = b.speedHz;
    xfer.bits_per_word = 8;
    if (ioctl(b.fd, SPI_IOC_MESSAGE(1), &xfer) < 0) fatal("SPI transfer failed", deviceError(b.path).c_str());
}

void pinMode(uint8_t pin, uint8_t mode) {
    const int offset = gpioOf(pin);
    if (offset < 0) {
        std::fprintf(stderr, "arduPi: kit pin %u is not wired to the transceiver; ignored\n", pin);
        return;
    }
    auto& g = gpio();
    const int idx = pin == ARDUPI_PIN_CS ? 0 : 1;
    if (mode != OUTPUT || g.lines[idx] || (idx == 0 && g.csUnavailable)) return;
    gpiod_line* line = gpiod_chip_get_line(gpioChip(), static_cast<unsigned>(offset));
    if (!line || gpiod_line_request_output(line, "rxrelay", 1) < 0) {
        // The kernel's SPI driver may own the chip-select line; spidev then
        // asserts it around every transfer, which is all the driver needs.
        if (idx == 0 && errno == EBUSY) {
            g.csUnavailable = true;
            return;
        }
        const int err = errno;
        const std::string line =
            g.name + " line " + std::to_string(offset) + " (kit pin " + std::to_string(pin) + ")";
        fatal("cannot claim GPIO line", deviceError(line, err).c_str());
    }
    g.lines[idx] = line;
    if (idx == 0) {
        bus().manualCs = true;
        applySettings();
    }
}

void digitalWrite(uint8_t pin, uint8_t value) {
    if (gpioOf(pin) < 0) return;
    auto& g = gpio();
    gpiod_line* line = g.lines[pin == ARDUPI_PIN_CS ? 0 : 1];
    if (!line) pinMode(pin, OUTPUT);
    line = g.lines[pin == ARDUPI_PIN_CS ? 0 : 1];
    if (line && gpiod_line_set_value(line, value ? 1 : 0) < 0) {
        const int err = errno;
        const std::string name = g.name + " line " + std::to_string(gpioOf(pin));
        fatal("cannot set GPIO line", deviceError(name, err).c_str());
    }
}

void delay(unsigned long ms) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

unsigned long millis() {
    const auto& s = monoStart();
    const auto n = monoNow();
    const long long ms = (n.tv_sec - s.tv_sec) * 1000LL + (n.tv_nsec - s.tv_nsec) / 1000000LL;
    return static_cast<unsigned long>(ms);
}

void arduPiWallClock(struct timeval* tv) {
    gettimeofday(tv, nullptr);
}
