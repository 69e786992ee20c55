// rxrelay: the LoRa gateway. Configures the transceiver from the options,
// then prints every received frame on standard output, for ever.
#include "gateway.h"

int main(int argc, char* argv[]) {
    parseOptions(argc, argv);
    setup();
    for (;;)
        loopPass();
}
