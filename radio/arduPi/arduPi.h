// arduPi: the small Arduino-style I/O kit the radio driver and the gateway
// program use to reach the hardware. It is the only code that touches SPI,
// GPIO and the clocks; everything above it is plain portable C++.
//
// Two backends implement this header (link exactly one of them):
//   arduPi_linux  the real thing on a Raspberry Pi: /dev/spidev0.0 and the GPIO
//                 character device, clocks from the operating system;
//   arduPi_sim    a simulated transceiver on a virtual clock, for tests.
#pragma once

#include <cstdint>
#include <sys/time.h>

// Pin levels and directions.
inline constexpr uint8_t LOW = 0;
inline constexpr uint8_t HIGH = 1;
inline constexpr uint8_t INPUT = 0;
inline constexpr uint8_t OUTPUT = 1;

// Bit order of SPI transfers.
inline constexpr uint8_t LSBFIRST = 0;
inline constexpr uint8_t MSBFIRST = 1;

// SPI clock polarity/phase modes.
inline constexpr uint8_t SPI_MODE0 = 0;
inline constexpr uint8_t SPI_MODE1 = 1;
inline constexpr uint8_t SPI_MODE2 = 2;
inline constexpr uint8_t SPI_MODE3 = 3;

// SPI clock dividers of the 250 MHz core clock (DIV64 is about 3.9 MHz).
inline constexpr uint16_t SPI_CLOCK_DIV2 = 2;
inline constexpr uint16_t SPI_CLOCK_DIV4 = 4;
inline constexpr uint16_t SPI_CLOCK_DIV8 = 8;
inline constexpr uint16_t SPI_CLOCK_DIV16 = 16;
inline constexpr uint16_t SPI_CLOCK_DIV32 = 32;
inline constexpr uint16_t SPI_CLOCK_DIV64 = 64;
inline constexpr uint16_t SPI_CLOCK_DIV128 = 128;
inline constexpr uint16_t SPI_CLOCK_DIV256 = 256;

// Kit pin numbers wired to the transceiver: pin 10 is the chip-select line of
// SPI0 (GPIO 8), pin 6 the transceiver's reset line (GPIO 4).
inline constexpr uint8_t ARDUPI_PIN_CS = 10;
inline constexpr uint8_t ARDUPI_PIN_RESET = 6;

class SPIClass {
public:
    // Opens the bus. A backend that cannot reach its device reports it on
    // stderr and ends the process with a non-zero status.
    void begin();
    void end();
    void setBitOrder(uint8_t order);
    void setClockDivider(uint16_t divider);
    void setDataMode(uint8_t mode);
    // One full-duplex transfer of len bytes: tx goes out while rx fills.
    void transfernb(char* tx, char* rx, uint32_t len);
};

extern SPIClass SPI;

void pinMode(uint8_t pin, uint8_t mode);
void digitalWrite(uint8_t pin, uint8_t value);

// Milliseconds: delay waits, millis reads a monotonic clock that starts near
// zero when the kit is first used (wraps after about 49 days).
void delay(unsigned long ms);
unsigned long millis();

// The wall-clock time for time stamps (Unix seconds and microseconds).
void arduPiWallClock(struct timeval* tv);
