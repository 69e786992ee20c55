// Fuzz target for HTTP capture: arbitrary bytes as the requests one side sends
// and the responses the other sends back, through the observing connection
// and both parser tasks. Built only with TAVRO_FUZZ (clang's libFuzzer).
//
// Input: a flags byte, a byte for the read size, a byte for the write size,
// two bytes (little endian) for the length of the requests, the requests,
// then the responses.
#include "lib/base/async.h"
#include "lib/inspect/http.h"
#include "mux/frame/bytes_conn.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tavro;
using namespace tavro::inspect;

namespace {

[[noreturn]] void broken(const char* what, std::int64_t a, std::int64_t b) {
    std::fprintf(stderr, "%s: %lld %lld\n", what, static_cast<long long>(a), static_cast<long long>(b));
    std::abort();
}

// One direction's messages must tile its bytes: each record starts where the
// one before it ended, and its copy is the start of its own bytes.
struct Side {
    const std::string* wire = nullptr;
    std::int64_t maxSize = 0;
    std::int64_t offset = 0;

    void check(std::int64_t size, std::int64_t headSize, const std::string& captured) {
        if (headSize <= 0 || headSize > size) broken("head outside the message", headSize, size);
        if (offset + size > static_cast<std::int64_t>(wire->size()))
            broken("message beyond the bytes sent", offset + size, wire->size());
        const auto keep = std::min(size, maxSize);
        if (static_cast<std::int64_t>(captured.size()) != keep)
            broken("copy of the wrong size", captured.size(), keep);
        if (wire->compare(offset, captured.size(), captured) != 0)
            broken("copy differs from the bytes at offset", offset, captured.size());
        offset += size;
    }
};

struct Rig {
    Side reqs, resps;
    ConnPtr conn;
    int running = 0;
};

Task<void> onRequest(Rig* rig, RequestPtr r) {
    if (!r->Request) broken("request without head", 0, 0);
    rig->reqs.check(r->Size, r->headSize, r->Captured);
    if (r->BodySize != r->Size - r->headSize) broken("body size", r->BodySize, r->Size);
    co_return;
}

Task<void> onResponse(Rig* rig, ResponsePtr r) {
    if (!r->Response) broken("response without head", 0, 0);
    rig->resps.check(r->Size, r->headSize, r->Captured);
    if (r->BodySize != r->Size - r->headSize) broken("body size", r->BodySize, r->Size);
    (void)r->CapturedBody();
    (void)r->Provisional();
    co_return;
}

void done(Rig* rig) {
    if (--rig->running == 0) (void)rig->conn->Close();
}

Task<void> readAll(Rig* rig) {
    char buf[4096];
    for (;;) {
        auto n = co_await rig->conn->Read(asio::buffer(buf));
        if (!n) break;
    }
    done(rig);
}

Task<void> writeAll(Rig* rig, std::string bytes, std::size_t chunk) {
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
        auto n = std::min(chunk, bytes.size() - off);
        auto w = co_await rig->conn->Write(asio::buffer(bytes.data() + off, n));
        if (!w) break;
    }
    auto c = co_await rig->conn->CloseWrite();
    (void)c;
    done(rig);
}

std::size_t sizeOf(std::uint8_t b) {
    // Small sizes byte by byte, large ones as whole writes (which the pipe
    // lends instead of copying).
    return b < 0x80 ? std::size_t(b) + 1 : std::size_t(b - 0x7f) * 1024;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint8_t flags = data[0];
    const std::size_t readChunk = sizeOf(data[1]), writeChunk = sizeOf(data[2]);
    const std::size_t reqLen = std::min<std::size_t>(data[3] | (data[4] << 8), size - 5);
    const std::string requests(reinterpret_cast<const char*>(data + 5), reqLen);
    const std::string responses(reinterpret_cast<const char*>(data + 5 + reqLen), size - 5 - reqLen);

    // The server's view reads the requests and writes the responses; the
    // client's view the other way round.
    const bool invert = flags & 1;
    static constexpr std::int64_t maxSizes[] = {0, 1, 64, 1 << 20};
    const std::int64_t maxSize = maxSizes[(flags >> 1) & 3];

    asio::io_context io(1);
    auto ex = io.get_executor();
    Rig rig;
    rig.reqs = {&requests, maxSize};
    rig.resps = {&responses, maxSize};
    const std::string& readBytes = invert ? requests : responses;
    const std::string& writeBytes = invert ? responses : requests;

    HTTPArgs args;
    args.Conn = std::make_shared<frame::BytesConn>(readBytes, readChunk);
    args.MaxSize = maxSize;
    args.Invert = invert;
    args.ReqCallback = [r = &rig](RequestPtr q) { return onRequest(r, std::move(q)); };
    if (!(flags & 8)) args.RespCallback = [r = &rig](ResponsePtr q) { return onResponse(r, std::move(q)); };
    rig.conn = HTTP(ex, std::move(args));
    rig.running = 2;
    spawn(ex, readAll(&rig));
    spawn(ex, writeAll(&rig, writeBytes, writeChunk));
    io.run();
    if (rig.running != 0) broken("the connection stalled", rig.running, 0);
    return 0;
}
