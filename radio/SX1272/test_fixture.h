// Shared set-up of the driver tests: a fresh driver instance on a freshly
// installed simulated transceiver, with stdout captured where it matters.
#pragma once

#include "SX1272.h"
#include "arduPi.h"
#include "sim.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace sx1272_test {

using radiosim::AirFrame;
using radiosim::Chip;
using radiosim::Scenario;
using radiosim::TraceEntry;

inline AirFrame frame(uint64_t atMs, std::vector<uint8_t> bytes, int snr = 8, int rssi = -60) {
    AirFrame f;
    f.atMs = atMs;
    f.bytes = std::move(bytes);
    f.snrDb = snr;
    f.rssiDbm = rssi;
    return f;
}

inline std::vector<uint8_t> dataFrame(uint8_t dst, uint8_t type, uint8_t src, uint8_t seq,
                                      std::string payload) {
    std::vector<uint8_t> b = {dst, type, src, seq};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

class DriverTest : public ::testing::Test {
protected:
    // Installs the scenario and builds a driver on it (not switched on).
    SX1272& fresh(Scenario sc) {
        chip_ = &radiosim::install(std::move(sc));
        radio_.emplace();
        return *radio_;
    }

    // Installs the scenario and switches the radio on; the power-on output is
    // kept in onOutput.
    SX1272& on(Scenario sc) {
        auto& r = fresh(std::move(sc));
        ::testing::internal::CaptureStdout();
        onStatus = r.ON();
        onOutput = ::testing::internal::GetCapturedStdout();
        return r;
    }

    SX1272& on(Chip c) {
        Scenario sc;
        sc.chip = c;
        return on(std::move(sc));
    }

    // Runs f with stdout captured and returns what it printed.
    template <class F> std::string output(F&& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    // Starts recording every register access, pin change and delay.
    void trace() {
        chip().trace().clear();
        chip().tracing = true;
    }

    std::vector<TraceEntry> writes() const {
        std::vector<TraceEntry> w;
        for (const auto& e : chip_->trace())
            if (e.kind == TraceEntry::Write) w.push_back(e);
        return w;
    }

    radiosim::Transceiver& chip() { return *chip_; }
    SX1272& radio() { return *radio_; }

    int8_t onStatus = 0;
    std::string onOutput;

private:
    radiosim::Transceiver* chip_ = nullptr;
    std::optional<SX1272> radio_;
};

inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

} // namespace sx1272_test
