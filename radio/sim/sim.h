// Control of the simulated transceiver behind the arduPi_sim kit.
//
// A program linked with arduPi_sim loads its scenario on the first kit call
// from the JSON file named by RXRELAY_SIM (a missing or bad file is reported
// on stderr and ends the process with status 2); transmitted frames are
// appended to the file named by RXRELAY_SIM_TX, one JSON line each. When the
// virtual clock passes the scenario's end_ms the process exits with status 0.
// The wall clock is the scenario's wall_start plus the virtual time.
//
// Tests install a scenario directly and inspect the model.
#pragma once

#include "scenario.h"
#include "transceiver.h"

namespace radiosim {

// Virtual time one SPI transaction takes (about what a spidev ioctl costs).
inline constexpr uint64_t kSpiTransferUs = 20;

// The transceiver behind the kit (loaded from RXRELAY_SIM on first use).
Transceiver& current();

// Replaces the transceiver and restarts the virtual clock at zero.
Transceiver& install(Scenario sc);

// Forgets the transceiver: the next kit call loads RXRELAY_SIM again.
void uninstall();

} // namespace radiosim
