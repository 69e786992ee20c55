// Channel access: activity detection, the three carrier-sense methods, time on
// air and the hourly airtime budget.
#include "SX1272.h"
#include "arduPi.h"
#include "internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace sx1272_internal;

namespace {

// Longest wait for one detection, counted from before the chip is switched to CAD mode.
constexpr uint16_t kCadWaitMs = 100;
// Unfinished detections allowed over a whole doCAD call, not per detection; the third one ends the
// call as busy, after roughly 300 ms of waiting.
constexpr uint8_t kCadTimeouts = 3;
constexpr int kRounds = 3;
constexpr int kAttempts = 8;
constexpr int kRssiReadings = 8;
constexpr int kRssiClearBelowDbm = -89;

// A random back-off of 1 to 8 units.
int drawBackoff() {
    return std::rand() % 8 + 1;
}

// Cutting millis() to 32 bits keeps differences such as cadEnd - cadStart right across a wrap,
// even where unsigned long has 64 bits.
uint32_t now() {
    return static_cast<uint32_t>(millis());
}

} // namespace

// Asks for counter free detections in a row and stops at the first busy one. With counter 3, three
// free results return 0, while a busy second one returns 2 at once. The result is only ever 0 or
// 2; without the LoRa modem it is 2, so callers do not read that case as a free channel.
int8_t SX1272::doCAD(uint8_t counter) {
    SavedMode keep(*this, Settle::None);
    if (!loraModem) {
        keep.abandon(); // nothing was changed
        return 2;
    }
    // Zero detections would make the counter wrap; it means one.
    if (counter == 0) counter = 1;
    keep.enter(LORA_STANDBY_MODE);

    uint8_t timeoutsLeft = kCadTimeouts;
    bool busy = false;
    do {
        const uint32_t deadline = now() + kCadWaitMs;
        // A done flag left from the previous detection would end the next wait at once with an old
        // result.
        clearFlags();
        writeRegister(REG_OP_MODE, LORA_CAD_MODE);
        const uint8_t flags = waitFlag(REG_IRQ_FLAGS, IRQ_CAD_DONE, deadline, false);
        if (flags & IRQ_CAD_DONE) {
            if (flags & IRQ_CAD_DETECTED)
                busy = true;
            else
                counter--;
        } else if (--timeoutsLeft == 0) {
            busy = true; // a chip that never finishes a detection is no proof of silence
        }
    } while (counter != 0 && !busy);

    // The flags are cleared in the mode the caller had.
    keep.restore();
    clearFlags();
    return busy ? 2 : 0;
}

// Time on air in ms of a frame of pl bytes, from the current bandwidth, spreading factor, coding
// rate, preamble and header fields, so these must be set first. Example: 125 kHz, SF12, 4/5,
// preamble 8, header on, pl 10. A symbol lasts 32.768 ms and the preamble 20.25 symbols; ceil(76 /
// 40) * 5 = 10, plus 8, gives 18 payload symbols; 38.25 symbols are 1253.376 ms, returned as 1254.
uint16_t SX1272::getToA(uint8_t pl) {
    const double bw = bandwidth == BW_125 ? 125000.0 : bandwidth == BW_250 ? 250000.0 : 500000.0;
    const int sf = spreadingFactor;
    const double ts = std::pow(2.0, sf) / bw;
    const double tPreamble = (preambleLength + 4 + 4.25) * ts;
    const int de = (bandwidth == BW_125 && sf == SF_12) ? 1 : 0;
    const int h = headerOff ? 1 : 0;
    const double q =
        std::ceil((8.0 * pl - 4.0 * sf + 44 - 20 * h) / (4.0 * (sf - 2 * de))) * (codingRate + 4);
    // Short payloads at high spreading factors can make q negative; the 8 fixed symbols are still
    // sent.
    const double symbols = q > 0 ? q + 8 : 8;
    const double t = tPreamble + symbols * ts;
    const uint32_t us = static_cast<uint32_t>(std::floor(t * 1000000 + 0.999));
    // Adding 1 after the integer division keeps the result above the true time, even for a whole
    // number of milliseconds.
    return static_cast<uint16_t>(us / 1000 + 1);
}

// One timed detection round for carrier sense: cadStart, doCAD, cadEnd.
int8_t SX1272::carrierSenseCad(uint8_t counter) {
    cadStart = now();
    const int8_t e = doCAD(counter);
    cadEnd = now();
    return e;
}

// The RSSI part of carrier sense; true when the channel stayed loud.
bool SX1272::rssiCheckBusy() {
    if (!rssiCheckOnSend) return false;
    // This first call only tests whether the reading works; on an error the check is skipped, so
    // it cannot hold up sending.
    if (getRSSI() != 0) {
        printf("--> RSSI error\n");
        return false;
    }
    for (int i = 0; i < kRssiReadings; ++i) {
        getRSSI();
        printf("--> RSSI %d\n", rssi);
        delay(1);
        // One reading of -90 or lower is enough to call the channel quiet; only eight louder ones
        // in a row make it busy.
        if (rssi < kRssiClearBelowDbm) return false;
    }
    return true;
}

// The optional random wait after a free detection, then a second detection
// whose result decides.
void SX1272::extendedWait(bool twoLines, int8_t& e) {
    // modeIndex must be a valid index of the preset tables, where entry 0 is unused.
    const int w = drawBackoff();
    const int ms = w * sx1272_CAD_value[modeIndex];
    if (twoLines) {
        printf("--> extended wait for %d\n", w);
        printf(" CAD = %d\n", ms);
    } else {
        printf("--> wait for %d CAD = %d\n", w, ms);
    }
    delay(ms);
    e = carrierSenseCad(sendCadCount);
    printf("--> CAD %u\n", cadEnd - cadStart);
    printf(e == 0 ? "OK2\n" : "#2\n");
}

void SX1272::CarrierSense(uint8_t cs) {
    switch (cs) {
    case 1:
        CarrierSense1();
        break;
    case 2:
        CarrierSense2();
        break;
    case 3:
        CarrierSense3();
        break;
    default:
        break;
    }
}

// Tries up to eight detections per round, with a random wait after each busy one. The method
// returns nothing and its loops are bounded, so a busy channel delays the caller but is not
// reported to it.
void SX1272::CarrierSense1() {
    printf("--> CS1\n");
    if (sendCadCount == 0 || carrierSenseOn == 0) return;
    for (int round = 0; round < kRounds; ++round) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            int8_t e = carrierSenseCad(sendCadCount);
            printf("--> CAD %u\n", cadEnd - cadStart);
            if (e == 0) {
                printf("OK1\n");
                if (extendedIfs) extendedWait(false, e);
            } else {
                printf("#1\n");
                const int w = drawBackoff();
                // With a draw of 4 and a SIFS of 10 ms, the wait is 4 * 3 * 10 = 120 ms.
                const int ms = w * 3 * sx1272_SIFS_value[modeIndex];
                printf("--> wait for %d DIFS=3SIFS= %d\n", w, ms);
                delay(ms);
                printf("--> retry\n");
            }
            if (e == 0) break;
        }
        // A further round is run only when the RSSI stayed loud; with rssiCheckOnSend off there is
        // just one.
        if (!rssiCheckBusy()) break;
    }
}

// Unlike the first method, a busy detection is followed by polling until the channel clears, then
// by a random countdown of free detections on the next attempt that starts free.
void SX1272::CarrierSense2() {
    const uint16_t maxToA = getToA(MAX_LENGTH);
    printf("--> CS2\n");
    if (sendCadCount == 0 || carrierSenseOn == 0) return;
    int window = 2, busyCount = 0, difsBusy = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            // Repeated busy attempts widen the countdown range. With every attempt of the first
            // round busy, window runs 2, 2, 4, 8, 16 and then stays at 16.
            if (difsBusy > 1 && difsBusy <= 4) window *= 2;
            int8_t e = carrierSenseCad(sendCadCount);
            printf("--> DIFS %u\n", cadEnd - cadStart);
            if (e != 0) {
                busyCount++;
                difsBusy++;
                printf("###%d\n", busyCount);
                printf("--> CAD until clear\n");
                int found = 0;
                do {
                    // doCAD is called directly because carrierSenseCad would overwrite cadStart,
                    // which marks the start of this wait and bounds it to twice the longest time
                    // on air.
                    e = doCAD(1);
                    if (e != 0) {
                        found++;
                        printf("R");
                    }
                } while (e != 0 && now() - cadStart < 2u * maxToA);
                printf("\n--> found busy during %d\n", found);
                printf("--> wait duration %u\n", now() - cadStart);
                printf("--> retry\n");
                continue; // the attempt counts as busy
            }
            if (busyCount > 0) {
                // With sendCadCount 3 and window 4, the count lies between 1 and 12.
                int c = std::rand() % (sendCadCount * window) + 1;
                printf("--> count for %d\n", c);
                // Count free single detections down; a busy one switches to
                // the longer detection until that finds the channel free. A
                // channel that stays busy ends the count after twice the
                // longest time on air, so carrier sense cannot hang.
                const uint32_t countStart = now();
                bool longer = false;
                int busyTotal = 0;
                while (c > 0 && now() - countStart < 2u * maxToA) {
                    // Only free single detections lower c; a free longer one just returns to
                    // single ones. For c = 2, the log "*#|--" means single busy, longer busy,
                    // longer free, then two free ones that end the count.
                    if (longer) {
                        if (doCAD(sendCadCount) != 0) {
                            printf("#");
                            busyTotal++;
                        } else {
                            printf("|");
                            longer = false;
                        }
                    } else if (doCAD(1) != 0) {
                        printf("*");
                        busyTotal++;
                        longer = true;
                    } else {
                        printf("-");
                        c--;
                    }
                }
                printf("\n--> found busy during %d\n", busyTotal);
                break; // the attempt counts as free
            }
            printf("OK1\n");
            if (extendedIfs) extendedWait(true, e);
            // If the extended wait found the channel busy, e is no longer 0 and the next attempt
            // starts.
            if (e == 0) break;
        }
        if (!rssiCheckBusy()) break;
    }
}

// Spreads its detections over the longest time on air instead of using back-offs; extendedIfs and
// rssiCheckOnSend play no part here.
void SX1272::CarrierSense3() {
    const uint16_t maxToA = getToA(MAX_LENGTH);
    if (sendCadCount == 0 || carrierSenseOn == 0) return;
    int busyCount = 0;
    for (int round = 0; round < kRounds; ++round) {
        printf("--> CAD for MaxToa=%d\n", maxToA);
        int8_t e = 0;
        for (int i = 0; i < 9; ++i) {
            e = carrierSenseCad(1);
            if (e == 0) {
                printf("%u 0 %d\n", cadEnd, rssi);
                printf(" %u\n", cadEnd - cadStart);
                // The slot is measured from the start of the detection, so its duration is
                // included. For maxToA 9282 the step is 1160 ms, and eight steps cover 9280 ms.
                const uint32_t until = cadStart + maxToA / 8;
                // The signed difference turns negative when the detection outlasted its slot;
                // unsigned, it would become a huge delay.
                const int32_t left = static_cast<int32_t>(until - now());
                if (left > 0) delay(static_cast<unsigned long>(left));
            }
        }
        if (e == 0) break;
        busyCount++;
        printf("###%d\n", busyCount);
        printf("Channel busy. Wait for MaxToA=%d\n", maxToA);
        delay(maxToA);
        printf("--> retry\n");
    }
}

// ---------------------------------------------------------------------------
// Airtime budget

int32_t SX1272::limitToA() {
    if (!toaLimitOn) {
        toaCycleStart = now();
        remainingToA = kToaBudgetMs;
        toaCycleEnd = toaCycleStart + kToaCycleMs;
    }
    toaLimitOn = 1;
    return getRemainingToA();
}

int32_t SX1272::getRemainingToA() {
    if (!toaLimitOn) return kToaBudgetMs;
    // The signed difference keeps this test right when the 32-bit clock wraps; a cycle still
    // counts as running at exactly toaCycleEnd.
    if (static_cast<int32_t>(now() - toaCycleEnd) > 0) {
        // Cycles stay on the hourly grid of the first one.
        toaCycleStart = toaCycleEnd;
        remainingToA = kToaBudgetMs;
        toaCycleEnd = toaCycleStart + kToaCycleMs;
        printf("## new cycle for ToA ##\n");
        printf("cycle begins at %u cycle ends at %u remaining ToA is %d\n", toaCycleStart, toaCycleEnd,
               remainingToA);
    }
    return remainingToA;
}

int32_t SX1272::removeToA(uint16_t toa) {
    // Called first so that a cycle that has ended is renewed before the charge; otherwise the next
    // renewal would wipe the charge out.
    const int32_t remaining = getRemainingToA();
    if (!toaLimitOn) return remaining;
    // Nothing is refused here: the budget can go below zero, and callers must check the remaining
    // value themselves.
    remainingToA -= toa;
    return remainingToA;
}
