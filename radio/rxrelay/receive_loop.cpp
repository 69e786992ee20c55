#include "SX1272.h"
#include "arduPi.h"
#include "gateway.h"
#include "stamp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

int32_t status_counter = 0;
uint8_t receivedFromLoRa = 0;
char cmd[CMD_SIZE] = "****************";
uint8_t unlocked = 0;
uint8_t unlocked_try = 3;

namespace {

// A restart after a stuck reception: the chip is switched off and on and
// gets its whole configuration again.
void restartRadio() {
    sx1272.OFF();
    radioON = 0;
    printf("^$Resetting radio module\n");
    int8_t e = sx1272.ON();
    printf("^$Setting power ON: state %d\n", e);
    if (e == 0) {
        radioON = 1;
        startConfig();
        // The power-on brought back the chip's default sync word.
        applySyncWord();
    }
    status_counter = 0;
}

int bandwidthKHz(uint8_t code) {
    if (code == BW_125) return 125;
    if (code == BW_250) return 250;
    return 500;
}

unsigned long frequencyKHz() {
    double khz = optFQ * 1000.0;
    if (!(khz > 0.0)) return 0;
    if (khz >= 4294967295.0) return 4294967295UL;
    return static_cast<unsigned long>(static_cast<uint32_t>(khz));
}

void printFrame() {
    receivedFromLoRa = 1;

    struct timeval now;
    arduPiWallClock(&now);
    char stamp[STAMP_SIZE];
    formatStamp(now, stamp, sizeof stamp);

    uint8_t len = sx1272.getPayloadLength();
    sx1272.getSNR();
    sx1272.getRSSIpacket();

    const RadioFrame& f = sx1272.rxFrame;
    int bw = bandwidthKHz(sx1272.bandwidth);
    int cr = sx1272.codingRate + 4;
    int sf = sx1272.spreadingFactor;
    printf("--- rxlora. dst=%d type=0x%02X src=%d seq=%d", f.dst, f.type, f.src, f.seq);
    printf(" len=%d SNR=%d RSSIpkt=%d BW=%d CR=4/%d SF=%d\n", len, sx1272.snr, sx1272.rssiPacket, bw, cr, sf);
    printf("^p%d,%d,%d,%d,", f.dst, f.type, f.src, f.seq);
    printf("%d,%d,%d\n", len, sx1272.snr, sx1272.rssiPacket);
    printf("^r%d,%d,%d,%lu\n", bw, cr, sf, frequencyKHz());
    printf("^t%s\n", stamp);
    printf("%c%c", 0xFF, 0xFE);
    fflush(stdout);

    // The buffer cannot hold more than MAX_PAYLOAD bytes, whatever length the
    // chip reported.
    int n = std::min<int>(len, sizeof sx1272.payloadBuffer);
    for (int i = 0; i < n; i++) {
        if (optHEX)
            printf("%02X ", sx1272.payloadBuffer[i]);
        else
            putchar(sx1272.payloadBuffer[i]);
    }
    // The copy keeps its terminating zero inside the buffer: a longer payload
    // is cut after CMD_SIZE - 1 bytes, which still holds any command.
    int copied = std::min(n, CMD_SIZE - 1);
    memcpy(cmd, sx1272.payloadBuffer, copied);
    cmd[copied] = '\0';
    printf("\n");
    fflush(stdout);
}

// Remote configuration is locked in this gateway: a command frame is
// announced and refused.
void handleCommand() {
    printf("^$Parsing command\n");
    printf("^$%s\n", cmd);
    char letter = cmd[2];
    if ((letter != 'U' && unlocked != 1) || unlocked_try == 0) {
        printf("^$Remote config locked\n");
        letter = '*';
    }
    switch (letter) {
    default:
        printf("Unrecognized cmd\n");
        break;
    }
    fflush(stdout);
}

} // namespace

void loopPass() {
    receivedFromLoRa = 0;

    if (radioON) {
        if (status_counter == 0 || status_counter == 60) {
            printf("^$Low-level gw status ON\n");
            fflush(stdout);
            status_counter = 0;
        }

        int8_t e = sx1272.receivePacketTimeout(10000);
        status_counter++;

        if (e != 0 && e != 3) {
            printf("^$Receive error %d\n", e);
            if (e == 2) {
                restartRadio();
                e = 1;
            }
            fflush(stdout);
        }

        if (e == 0 && sx1272.ackRequested) {
            printf("^$ACK requested by %d\n", sx1272.rxFrame.src);
            fflush(stdout);
        }

        if (e == 0) printFrame();
    } else {
        // Without a radio there is nothing to wait on; pause as long as a
        // receive attempt would rather than spin.
        delay(10000);
    }

    if (receivedFromLoRa && cmd[0] == '/' && cmd[1] == '@') handleCommand();
}
