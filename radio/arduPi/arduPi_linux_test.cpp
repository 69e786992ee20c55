// The Linux backend without hardware: a missing device must end the program
// with a clear message, and the clocks must behave.
#include "arduPi.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(ArduPiLinux, MissingSpiDeviceIsAClearErrorNotACrash) {
    ::setenv("ARDUPI_SPI_DEVICE", "/nonexistent/spidev9.9", 1);
    EXPECT_EXIT(SPI.begin(), ::testing::ExitedWithCode(1),
                "arduPi: cannot open SPI device: /nonexistent/spidev9.9: No such file or directory");
}

// A path that opens but is no SPI device (a wrong ARDUPI_SPI_DEVICE) fails at
// the first setting, and the message still says which device it was.
TEST(ArduPiLinux, DeviceThatIsNotSpiIsNamedInTheError) {
    ::setenv("ARDUPI_SPI_DEVICE", "/dev/null", 1);
    EXPECT_EXIT(SPI.begin(), ::testing::ExitedWithCode(1),
                "arduPi: cannot configure SPI device: /dev/null: ");
}

TEST(ArduPiLinux, TransferBeforeBeginIsAClearError) {
    char tx[2] = {0x42, 0}, rx[2] = {};
    EXPECT_EXIT(SPI.transfernb(tx, rx, 2), ::testing::ExitedWithCode(1), "the bus is not open");
}

TEST(ArduPiLinux, MissingGpioChipIsAClearError) {
    ::setenv("ARDUPI_GPIO_CHIP", "/nonexistent/gpiochip9", 1);
    EXPECT_EXIT(pinMode(ARDUPI_PIN_RESET, OUTPUT), ::testing::ExitedWithCode(1),
                "arduPi: cannot open GPIO chip: /nonexistent/gpiochip9");
    ::setenv("ARDUPI_GPIO_CHIP", "/dev/null", 1);
    EXPECT_EXIT(digitalWrite(ARDUPI_PIN_CS, HIGH), ::testing::ExitedWithCode(1),
                "arduPi: cannot open GPIO chip: /dev/null: ");
}

TEST(ArduPiLinux, DelayAdvancesMillis) {
    const unsigned long before = millis();
    delay(20);
    const unsigned long elapsed = millis() - before;
    EXPECT_GE(elapsed, 20u);
}

TEST(ArduPiLinux, WallClockIsTheSystemTime) {
    struct timeval tv {};
    arduPiWallClock(&tv);
    EXPECT_GT(tv.tv_sec, 1600000000);
    EXPECT_LT(tv.tv_usec, 1000000);
}

} // namespace
