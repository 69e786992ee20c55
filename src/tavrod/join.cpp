#include "tavrod/join.h"

#include <memory>

namespace tavro::tavrod {

namespace {

// Large reads: a stream's window is 256 KiB, and fewer, larger frames and
// records cost less per byte.
constexpr std::size_t copyBuffer = 64 * 1024;

Task<std::uint64_t> copyHalf(ConnPtr from, ConnPtr to) {
    std::unique_ptr<char[]> buf(new char[copyBuffer]);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await from->Read(asio::buffer(buf.get(), copyBuffer));
        if (!n) {
            if (n.error().is(ErrEOF)) {
                auto r = co_await to->CloseWrite();
                if (r) co_return total;
            }
            break;
        }
        auto w = co_await to->Write(asio::buffer(buf.get(), *n));
        if (!w) break;
        total += *n;
    }
    // A broken direction ends both: nobody is left to read the other one's
    // result.
    (void)from->Close();
    (void)to->Close();
    co_return total;
}

} // namespace

Task<JoinCounts> Join(ConnPtr a, ConnPtr b) {
    auto toB = copyHalf(a, b);
    auto toA = copyHalf(b, a);
    auto [intoB, intoA] = co_await (std::move(toB) && std::move(toA));
    (void)a->Close();
    (void)b->Close();
    co_return JoinCounts{intoA, intoB};
}

} // namespace tavro::tavrod
