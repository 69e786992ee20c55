/*
 * Builds gathered writes and exact-length reads out of a connection's single Write and Read calls.
 */
#include "lib/base/conn.h"

namespace tavro {

Task<Result<std::size_t>> Conn::Writev(std::span<const asio::const_buffer> bufs) {
    std::size_t total = 0;
    for (const auto& b : bufs) {
        auto n = co_await Write(b);
        if (!n) co_return fail(n.error());
        total += *n;
    }
    co_return total;
}

Task<Result<void>> ReadFull(Conn& c, asio::mutable_buffer buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await c.Read(buf + got);
        if (!n) {
            // An end after 3 of 8 bytes is ErrUnexpectedEOF; before the first byte it stays
            // ErrEOF.
            if (got > 0 && n.error().is(ErrEOF)) co_return fail(ErrUnexpectedEOF);
            co_return fail(n.error());
        }
        got += *n;
    }
    co_return Result<void>{};
}

} // namespace tavro
