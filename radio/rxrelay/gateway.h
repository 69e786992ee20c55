// The gateway program's settings and its three phases: option parsing, set-up
// (power on and radio configuration) and one pass of the receive loop.
//
// Arduino style like the driver: the settings are process-wide variables that
// live for the whole run, and all output is printf on standard output.
#pragma once

#include <cstdint>

// ---- Settings from the command line ----
extern uint8_t loraMode;
extern uint16_t optBW;
extern uint8_t optCR;
extern uint8_t optSF;
extern double optFQ;
extern uint32_t loraChannelArray[15];
extern uint8_t loraChannelIndex;
extern uint32_t loraChannel;
extern uint8_t optSW;
extern uint8_t loraAddr;
extern uint8_t optRAW;
extern uint8_t optAESgw;
extern uint8_t optHEX;
extern uint8_t radioON;

// ---- Receive loop state ----
inline constexpr int CMD_SIZE = 100;
extern int32_t status_counter;
extern uint8_t receivedFromLoRa;
extern char cmd[CMD_SIZE];
extern uint8_t unlocked;
extern uint8_t unlocked_try;

// Reads the options into the settings above. Bad values are not refused: they
// reach the driver, whose statuses the configuration lines print.
void parseOptions(int argc, char* argv[]);

// Seeds the pseudo-random generator, powers the transceiver on, configures it
// and programs the sync word.
void setup();

// Applies the whole radio configuration; run at set-up and after every restart.
void startConfig();

// Programs the sync word asked for on the command line, if it is not the
// chip's default.
void applySyncWord();

// One receive attempt and the output it leads to.
void loopPass();
