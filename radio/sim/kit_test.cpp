// The kit on the simulated transceiver: scenario loading from the
// environment, the virtual clock, the end of the run, the wall clock.
#include "arduPi.h"
#include "sim.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace radiosim {
namespace {

// mkstemp replaces the X's in the array with a unique name and creates the file, so the path must
// be writable memory. The caller removes the file.
std::string writeTemp(const std::string& text) {
    char path[] = "/tmp/kit_testXXXXXX";
    const int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

TEST(SimKit, ReadingTheClockLoadsNothing) {
    // Dropping the simulated transceiver an earlier test left behind makes the next use of the kit
    // read the environment again.
    uninstall();
    ::unsetenv("RXRELAY_SIM");
    EXPECT_EQ(millis(), 0u);
}

TEST(SimKit, MissingOrBadScenarioEndsTheProgramWithAMessage) {
    uninstall();
    ::unsetenv("RXRELAY_SIM");
    // EXPECT_EXIT runs its statement in a child process, so the exit leaves this test running and
    // still without a transceiver for the second check below.
    EXPECT_EXIT(delay(1), ::testing::ExitedWithCode(2), "radio sim: RXRELAY_SIM must name a scenario file");
    const std::string bad = writeTemp(R"({"chip": 5})");
    ::setenv("RXRELAY_SIM", bad.c_str(), 1);
    EXPECT_EXIT(SPI.begin(), ::testing::ExitedWithCode(2), "radio sim: scenario .*: \"chip\" must be");
    std::remove(bad.c_str());
}

TEST(SimKit, ClockWallClockAndTheEndOfTheRun) {
    uninstall();
    const std::string sc = writeTemp(R"({"end_ms": 5000, "wall_start": 1600000000})");
    ::setenv("RXRELAY_SIM", sc.c_str(), 1);
    SPI.begin();
    EXPECT_EQ(millis(), 0u);
    delay(1500);
    char tx[2] = {0x42, 0}, rx[2] = {};
    digitalWrite(ARDUPI_PIN_CS, LOW);
    SPI.transfernb(tx, rx, 2);
    digitalWrite(ARDUPI_PIN_CS, HIGH);
    EXPECT_EQ(rx[1], 0x12);
    // The delay accounts for 1500 ms and the one transfer for the rest; reading the clock or
    // setting a pin adds nothing.
    EXPECT_EQ(current().nowUs(), 1500000 + kSpiTransferUs);
    struct timeval tv {};
    arduPiWallClock(&tv);
    EXPECT_EQ(tv.tv_sec, 1600000001);
    EXPECT_EQ(tv.tv_usec, 500000 + static_cast<long>(kSpiTransferUs));
    // The clock stands just past 1500 ms, so 3499 ms more stays short of the 5000 ms end and the
    // message is printed. The next 2 ms cross it, and the exit status is 0.
    EXPECT_EXIT(
        {
            delay(3499);
            std::fprintf(stderr, "still running\n");
            delay(2);
        },
        ::testing::ExitedWithCode(0), "still running");
    std::remove(sc.c_str());
}

TEST(SimKit, TransmissionsAreLoggedWhereTheEnvironmentSays) {
    uninstall();
    const std::string sc = writeTemp(R"({"end_ms": 0})");
    const std::string log = writeTemp("");
    ::setenv("RXRELAY_SIM", sc.c_str(), 1);
    ::setenv("RXRELAY_SIM_TX", log.c_str(), 1);
    // The log path is copied into the scenario at this first use, so the variable can be unset
    // straight afterwards.
    auto& t = current();
    ::unsetenv("RXRELAY_SIM_TX");
    EXPECT_EQ(t.scenario().txLogPath, log);
    EXPECT_EQ(t.scenario().endMs, 0u);
    std::remove(sc.c_str());
    std::remove(log.c_str());
}

} // namespace
} // namespace radiosim
