// Fuzz target for the server name of a TLS ClientHello as a public client
// sends it, arriving in pieces. Built only with TAVRO_FUZZ (clang's
// libFuzzer).
//
// Input: one byte that picks where the bytes are cut, then the bytes.
#include "tavrod/sni.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tavro::tavrod;

namespace {

[[noreturn]] void broken(const char* what, std::size_t at) {
    std::fprintf(stderr, "%s after %zu bytes\n", what, at);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = std::size_t(data[0]) * 7 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    const HelloScan whole = scanClientHello(input);
    if (whole.state == HelloScan::State::Done) {
        for (char c : whole.serverName)
            if (c >= 'A' && c <= 'Z') broken("a server name that is not lower case", input.size());
    }
    // More bytes never undo a decision: once a prefix is decided, every
    // longer one is decided the same way.
    for (std::size_t have = step; have < input.size(); have += step) {
        const HelloScan part = scanClientHello(input.substr(0, have));
        if (part.state == HelloScan::State::NeedMore) continue;
        if (part.state != whole.state || part.serverName != whole.serverName)
            broken("more bytes changed the decision", have);
        break;
    }
    return 0;
}
