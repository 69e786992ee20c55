#include "gateway.h"

#include "SX1272.h"
#include "arduPi.h"

#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

namespace {

// The modem parameters from --bw, --cr and --sf, or else the mode preset.
void configureModem() {
    int8_t e;
    if (optBW != 0 || optCR != 0 || optSF != 0) {
        // Parameters not given are passed on all the same (the driver refuses
        // them and says so in the status), as the configuration lines show.
        e = sx1272.setCR(static_cast<uint8_t>(optCR - 4));
        printf("^$LoRa CR %d: state %d\n", optCR, e);
        e = sx1272.setSF(optSF);
        printf("^$LoRa SF %d: state %d\n", optSF, e);
        uint16_t bw = optBW == 125 ? BW_125 : optBW == 250 ? BW_250 : BW_500;
        e = sx1272.setBW(bw);
        printf("^$LoRa BW %d: state %d\n", optBW, e);
    } else {
        printf("^$LoRa mode %d\n", loraMode);
        e = sx1272.setMode(loraMode);
        printf("^$Setting mode: state %d\n", e);
    }
}

void configureFrequency() {
    int8_t e;
    if (loraMode == 11) {
        printf("^$Configuring for LoRaWAN\n");
        if (optFQ < 0) {
            // The LoRaWAN default channel. It becomes the channel of record so
            // that a later restart of the radio comes back on it too.
            loraChannel = CH_18_868;
            e = sx1272.setChannel(loraChannel);
            optFQ = 868.1;
            printf("^$Set frequency to 868.1MHz: state ");
        } else {
            e = sx1272.setChannel(loraChannel);
            printf("^$Frequency %f: state ", optFQ);
        }
        optRAW = 1;
        optSW = 0x34;
    } else {
        e = sx1272.setChannel(loraChannel);
        if (optFQ > 0) {
            printf("^$Frequency %f: state ", optFQ);
        } else {
            printf("^$Channel CH_%02d_868: state ", loraChannelIndex + 4);
            optFQ = loraChannel / 16384.0;
        }
    }
    printf("%d\n", e);
}

void reportPreamble() {
    int8_t e = sx1272.getPreambleLength();
    printf("^$Get Preamble Length: state %d\n", e);
    printf("^$Preamble Length: %d\n", sx1272.preambleLength);
}

} // namespace

void startConfig() {
    configureModem();
    configureFrequency();

    sx1272.paBoost = 1;
    printf("^$Use PA_BOOST amplifier line\n");
    int8_t e = sx1272.setPowerDBM(14);
    printf("^$Set LoRa power dBm to 14\n");
    printf("^$Power: state %d\n", e);

    reportPreamble();
    if (sx1272.preambleLength != 8) {
        printf("^$Bad Preamble Length: set back to 8\n");
        sx1272.setPreambleLength(8);
        reportPreamble();
    }

    // Only the driver's filter uses the address; the chip's own address
    // register stays as it is.
    sx1272.nodeAddress = loraAddr;
    printf("^$LoRa addr %d: state 0\n", loraAddr);

    if (optAESgw) printf("^$Handle AES encrypted data\n");
    if (optRAW) {
        printf("^$Raw format, not assuming any header in reception\n");
        sx1272.rawMode = 1;
    }
    printf("^$SX1272/76 configured as LR-BS. Waiting RF input for transparent RF-serial bridge\n");
}

void applySyncWord() {
    if (optSW == 0x12) return;
    int8_t e = sx1272.setSyncWord(optSW);
    printf("^$Set sync word to 0x%X\n", optSW);
    printf("^$LoRa sync word: state %d\n", e);
}

void setup() {
    // The driver's carrier sense draws its back-off from rand().
    struct timeval now;
    arduPiWallClock(&now);
    srand(static_cast<unsigned>(now.tv_sec));

    int8_t e = sx1272.ON();
    printf("^$**********Power ON: state %d\n", e);
    if (e == 0) {
        radioON = 1;
        startConfig();
    }

    e = sx1272.getSyncWord();
    if (e == 0) printf("^$Default sync word: 0x%X\n", sx1272.syncWordValue);
    applySyncWord();

    fflush(stdout);
    delay(1000);
}
