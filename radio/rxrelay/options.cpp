#include "SX1272.h"
#include "gateway.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <getopt.h>

uint8_t loraMode = 1;
uint16_t optBW = 0;
uint8_t optCR = 0;
uint8_t optSF = 0;
double optFQ = -1.0;
uint32_t loraChannelArray[15] = {CH_04_868, CH_05_868, CH_06_868, CH_07_868, CH_08_868,
                                 CH_09_868, CH_10_868, CH_11_868, CH_12_868, CH_13_868,
                                 CH_14_868, CH_15_868, CH_16_868, CH_17_868, CH_18_868};
uint8_t loraChannelIndex = 6;
uint32_t loraChannel = loraChannelArray[6];
uint8_t optSW = 0x12;
uint8_t loraAddr = 1;
uint8_t optRAW = 0;
uint8_t optAESgw = 0;
uint8_t optHEX = 0;
uint8_t radioON = 0;

namespace {

// The frequency register value for a carrier in MHz. A double outside the
// unsigned 32-bit range (a negative or absurd --freq, or "nan") has no defined
// conversion, so it saturates the way the Pi's own conversion does.
uint32_t frequencyRegister(double mhz) {
    double v = mhz * 1000000.0 * 0.016384;
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

} // namespace

void parseOptions(int argc, char* argv[]) {
    static const struct option longOptions[] = {{"mode", required_argument, nullptr, 'a'},
                                                {"aes", no_argument, nullptr, 'b'},
                                                {"bw", required_argument, nullptr, 'c'},
                                                {"cr", required_argument, nullptr, 'd'},
                                                {"sf", required_argument, nullptr, 'e'},
                                                {"raw", no_argument, nullptr, 'f'},
                                                {"freq", required_argument, nullptr, 'g'},
                                                {"ch", required_argument, nullptr, 'h'},
                                                {"sw", required_argument, nullptr, 'i'},
                                                {"hex", no_argument, nullptr, 'k'},
                                                {nullptr, 0, nullptr, 0}};

    int c;
    int optionIndex = 0;
    while ((c = getopt_long(argc, argv, "a:bc:d:e:fg:h:i:jk", longOptions, &optionIndex)) != -1) {
        switch (c) {
        case 'a':
            loraMode = static_cast<uint8_t>(atoi(optarg));
            break;
        case 'b':
            optAESgw = 1;
            break;
        case 'c':
            optBW = static_cast<uint16_t>(atoi(optarg));
            break;
        case 'd':
            optCR = static_cast<uint8_t>(atoi(optarg));
            break;
        case 'e':
            optSF = static_cast<uint8_t>(atoi(optarg));
            break;
        case 'f':
            optRAW = 1;
            break;
        case 'g':
            optFQ = atof(optarg);
            loraChannel = frequencyRegister(optFQ);
            break;
        case 'h': {
            uint8_t n = static_cast<uint8_t>(atoi(optarg));
            if (n < 4 || n > 18) n = 4;
            loraChannelIndex = n - 4;
            loraChannel = loraChannelArray[loraChannelIndex];
            // A channel given after a frequency replaces it entirely, so the
            // configuration line and every frame's frequency name the channel
            // actually programmed.
            optFQ = -1.0;
            break;
        }
        case 'i': {
            uint8_t v = static_cast<uint8_t>(atoi(optarg));
            // The decimal digits are read as hexadecimal ones: 34 means 0x34.
            optSW = static_cast<uint8_t>((v / 10) * 16 + v % 10);
            break;
        }
        case 'k':
            optHEX = 1;
            break;
        default:
            // -j is accepted and does nothing; getopt_long has already reported
            // unknown options and missing arguments itself.
            break;
        }
    }
}
