/*
 * Reads and writes a connection for callers that expect an asio error_code and a byte count,
 * keeping the full Error in the shared ConnStreamErrors because the code alone loses its detail.
 */
#include "lib/pxy/conn_stream.h"

namespace tavro::pxy {

error_code toAsio(const Error& e) {
    if (e.is(ErrEOF)) return asio::error::eof;
    if (e.is(ErrTimeout)) return asio::error::timed_out;
    if (e.is(ErrClosed)) return asio::error::operation_aborted;
    // Every other kind of error collapses into this code.
    return asio::error::connection_reset;
}

Task<std::pair<error_code, std::size_t>> connReadSome(ConnPtr c, asio::mutable_buffer b,
                                                      std::shared_ptr<ConnStreamErrors> errs) {
    if (b.size() == 0) co_return std::pair<error_code, std::size_t>{};
    auto n = co_await c->Read(b);
    if (!n) {
        // Set only on failure; a later successful read leaves it in place.
        errs->read = n.error();
        co_return std::pair<error_code, std::size_t>{toAsio(n.error()), 0};
    }
    co_return std::pair<error_code, std::size_t>{error_code{}, *n};
}

// Taking bufs by value keeps the array that the span views alive while Writev is suspended; the
// bytes it points to must be kept alive by the caller.
Task<std::pair<error_code, std::size_t>> connWriteAll(ConnPtr c, std::vector<asio::const_buffer> bufs,
                                                      std::shared_ptr<ConnStreamErrors> errs) {
    if (bufs.empty()) co_return std::pair<error_code, std::size_t>{};
    auto n = co_await c->Writev(std::span<const asio::const_buffer>(bufs));
    if (!n) {
        errs->write = n.error();
        co_return std::pair<error_code, std::size_t>{toAsio(n.error()), 0};
    }
    co_return std::pair<error_code, std::size_t>{error_code{}, *n};
}

} // namespace tavro::pxy
