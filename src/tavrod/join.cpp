#include "tavrod/join.h"

#include <memory>

namespace tavro::tavrod {

namespace {

// Reads start small, so that the many connections that carry a request and
// a response stay small, and grow while they come back full: a bulk transfer
// then moves in large frames, records and system calls (a stream's window is
// 256 KiB).
constexpr std::size_t firstBuffer = 16 * 1024;
constexpr std::size_t largestBuffer = 256 * 1024;

Task<std::uint64_t> copyHalf(ConnPtr from, ConnPtr to) {
    std::size_t size = firstBuffer;
    std::unique_ptr<char[]> buf(new char[size]);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await from->Read(asio::buffer(buf.get(), size));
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
        if (*n == size && size < largestBuffer) {
            size *= 2;
            buf.reset(new char[size]);
        }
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
