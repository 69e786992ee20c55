// Fuzz target for the framer and the session's read path: the input is what
// a peer sends. Built only with TAVRO_FUZZ (clang's libFuzzer).
#include "lib/base/async.h"
#include "mux/frame/bytes_conn.h"
#include "mux/stream.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tavro;
using namespace tavro::mux;

namespace {

// Reads frames until the input ends or a frame is malformed, consuming every
// payload, and re-encodes what it can.
Task<void> frames(frame::Framer* fr) {
    for (int i = 0; i < 100000; i++) {
        auto r = co_await fr->ReadFrame();
        if (!r) co_return;
        frame::Frame* f = *r;
        (void)f->String();
        if (f->Type() == frame::Type::Data) {
            auto d = co_await static_cast<frame::Data*>(f)->Reader().Discard();
            if (!d) co_return;
        } else if (f->Type() == frame::Type::GoAway) {
            auto d = co_await static_cast<frame::GoAway*>(f)->Debug().Discard();
            if (!d) co_return;
        } else if (f->Type() != frame::Type::Rst && f->Type() != frame::Type::WndInc) {
            auto d = co_await static_cast<frame::Unknown*>(f)->PayloadReader().Discard();
            if (!d) co_return;
        }
    }
}

// The application: reads each accepted stream to its end, answers a little,
// closes it.
Task<void> serve(StreamPtr s) {
    char buf[1000];
    for (;;) {
        auto r = co_await s->Read(asio::buffer(buf));
        if (!r) break;
        if (buf[0] == 'w') {
            auto w = co_await s->Write(asio::buffer(buf, *r));
            if (!w) break;
        }
    }
    (void)co_await s->CloseWrite();
    (void)s->Close();
}

Task<void> acceptAll(SessionPtr s) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto st = co_await s->AcceptStream();
        if (!st) co_return;
        spawn(ex, serve(std::move(*st)));
    }
}

Task<void> writeSome(StreamPtr s) {
    static const std::string data(20000, 'd');
    (void)co_await s->Write(asio::buffer(data));
    (void)co_await s->CloseWrite();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks how the input is cut into reads and the role.
    const std::size_t chunk = (data[0] & 0x3F) + 1;
    const bool client = data[0] & 0x40;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    asio::io_context io(1);
    {
        frame::BytesConn c(input, chunk);
        auto fr = frame::NewFramer(c, c);
        spawn(io.get_executor(), frames(fr.get()));
        io.run();
    }
    io.restart();
    {
        Config cfg;
        cfg.AcceptBacklog = 4;
        cfg.MaxWindowSize = 4096;
        auto conn = std::make_shared<frame::BytesConn>(input, chunk);
        auto s = client ? Client(io.get_executor(), conn, cfg) : Server(io.get_executor(), conn, cfg);
        for (int i = 0; i < 3; i++) {
            auto st = s->OpenStream();
            if (st) spawn(io.get_executor(), writeSome(std::move(*st)));
        }
        spawn(io.get_executor(), acceptAll(s));
        io.run();
    }
    return 0;
}
