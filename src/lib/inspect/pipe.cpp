#include "lib/inspect/pipe.h"

#include <algorithm>
#include <cstring>

namespace tavro::inspect {

Pipe::Pipe(const Executor& ex, std::shared_ptr<Signal> readerWake)
    : readable_(readerWake ? std::move(readerWake) : std::make_shared<Signal>(ex, 1)), taken_(ex, 1) {}

Task<Result<void>> Pipe::Write(asio::const_buffer b) {
    if (closed_) co_return fail(ErrClosedPipe);
    if (b.size() == 0) co_return Result<void>{};
    pending_ = std::string_view(static_cast<const char*>(b.data()), b.size());
    trySend(*readable_);
    while (!pending_.empty() && !closed_) {
        bool ok = co_await recv(taken_);
        if (!ok) break; // cancelled: the reader must not keep a view of a buffer we hand back
    }
    if (!pending_.empty()) {
        pending_ = {};
        co_return fail(ErrClosedPipe);
    }
    co_return Result<void>{};
}

void Pipe::CloseWrite() {
    if (closed_) return;
    closed_ = true;
    trySend(*readable_);
    trySend(taken_);
}

void Pipe::consume(std::size_t n) {
    n = std::min(n, pending_.size());
    pending_.remove_prefix(n);
    if (pending_.empty() && n > 0) trySend(taken_);
}

Task<void> Pipe::waitReadable() {
    while (pending_.empty() && !closed_) {
        bool ok = co_await recv(*readable_);
        if (!ok) co_return;
    }
}

Task<Result<std::size_t>> Pipe::Read(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    co_await waitReadable();
    if (pending_.empty()) {
        if (closed_) co_return fail(ErrEOF);
        co_return fail(Error(asio::error::make_error_code(asio::error::operation_aborted).message()));
    }
    std::size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    consume(n);
    co_return n;
}

} // namespace tavro::inspect
