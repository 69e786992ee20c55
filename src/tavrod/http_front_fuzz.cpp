// Fuzz target for the public HTTP front: a request head as a public client
// sends it, arriving in pieces. Built only with TAVRO_FUZZ (clang's libFuzzer).
//
// Input: one byte that picks the size of the pieces, then the bytes.
#include "tavrod/http_front.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tavro::tavrod;

namespace {

[[noreturn]] void broken(const char* what, std::size_t at) {
    std::fprintf(stderr, "%s after %zu bytes\n", what, at);
    std::abort();
}

// A head that arrives in pieces reads as the same head in one piece.
void sameScan(const HeadScan& a, const HeadScan& b, std::size_t at) {
    if (a.state != b.state) broken("the state depends on how the bytes arrived", at);
    if (a.state != HeadScan::State::Done) return;
    if (a.headLen != b.headLen || a.method != b.method || a.target != b.target || a.host != b.host ||
        a.contentLength != b.contentLength || a.authorization != b.authorization)
        broken("the head depends on how the bytes arrived", at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = data[0] + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    std::size_t searchFrom = 0;
    HeadScan scan;
    std::size_t have = 0;
    while (scan.state == HeadScan::State::NeedMore && have < input.size()) {
        have = std::min(input.size(), have + piece);
        scan = scanRequestHead(input.substr(0, have), searchFrom);
        if (searchFrom > have) broken("the next search starts beyond the bytes", have);
        std::size_t fresh = 0;
        sameScan(scan, scanRequestHead(input.substr(0, have), fresh), have);
    }
    if (scan.state == HeadScan::State::Done) {
        if (scan.headLen == 0 || scan.headLen > have || scan.host.empty()) broken("a done head", have);
        if (normalizeHost(scan.host) != scan.host) broken("a host that is not normal", have);
        (void)basicAuthMatches(scan.authorization, "user:password");
        (void)badRequestResponse(scan.target);
        (void)notFoundResponse(scan.host);
    }
    (void)normalizeHost(input);
    return 0;
}
