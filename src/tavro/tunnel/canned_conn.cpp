/*
 * Plays back a fixed string as a connection and hands writes to a sink. Both reads draw on take,
 * which copies the next unread bytes and advances off_. They differ once the bytes run out: the
 * base reports ErrEOF at once, the client variant waits until it is closed.
 */
#include "tavro/tunnel/canned_conn.h"

#include <algorithm>
#include <cstring>

namespace tavro {

namespace {

class discardSink final : public writeSink {
public:
    Result<std::size_t> Write(asio::const_buffer b) override { return b.size(); }
    Result<void> Close() override { return {}; }
};

} // namespace

std::shared_ptr<writeSink> discard() {
    static const auto sink = std::make_shared<discardSink>();
    return sink;
}

std::size_t cannedConn::take(asio::mutable_buffer buf) {
    std::size_t n = std::min(buf.size(), bytes_.size() - off_);
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ += n;
    return n;
}

Task<Result<std::size_t>> cannedConn::Read(asio::mutable_buffer buf) {
    // Answered first, because take would return 0 and look like the end of the bytes.
    if (buf.size() == 0) co_return 0;
    std::size_t n = take(buf);
    if (n == 0) co_return fail(ErrEOF);
    co_return n;
}

Task<Result<std::size_t>> cannedConn::Write(asio::const_buffer buf) {
    co_return sink_->Write(buf);
}

Task<Result<void>> cannedConn::CloseWrite() {
    co_return Result<void>{};
}

cannedClientConn::cannedClientConn(const Executor& ex, std::string bytes)
    : cannedConn(std::move(bytes), discard()), closedSig_(ex, 1) {}

Task<Result<std::size_t>> cannedClientConn::Read(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    std::size_t n = take(buf);
    if (n > 0) co_return n;
    while (!closed_) {
        bool ok = co_await recv(closedSig_);
        if (!ok) break;
    }
    co_return fail(ErrEOF);
}

Result<void> cannedClientConn::Close() {
    if (closed_) return {};
    // Set before the signal, so the Read it wakes finds the connection closed.
    closed_ = true;
    trySend(closedSig_);
    return sink_->Close();
}

} // namespace tavro
