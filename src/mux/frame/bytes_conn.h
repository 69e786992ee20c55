// A Conn over fixed bytes, for tests and fuzzing: reads serve the given input
// (at most `chunk` bytes per read) and then end of stream; writes are recorded.
#pragma once

#include "lib/base/conn.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tavro::frame {

class BytesConn final : public Conn {
public:
    // Reads before position fastUntil are not limited to chunk.
    explicit BytesConn(std::string input, std::size_t chunk = SIZE_MAX, std::size_t fastUntil = 0)
        : in_(std::move(input)), chunk_(chunk), fastUntil_(fastUntil) {}

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
        if (closed_) co_return fail(ErrClosed);
        if (buf.size() == 0) co_return 0;
        if (pos_ == in_.size()) co_return fail(ErrEOF);
        std::size_t n = std::min(buf.size(), in_.size() - pos_);
        if (pos_ >= fastUntil_)
            n = std::min(n, chunk_);
        else
            n = std::min(n, fastUntil_ - pos_);
        std::memcpy(buf.data(), in_.data() + pos_, n);
        pos_ += n;
        reads++;
        co_return n;
    }
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override {
        if (closed_) co_return fail(ErrClosed);
        out.append(static_cast<const char*>(buf.data()), buf.size());
        writes++;
        co_return buf.size();
    }
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override {
        if (closed_) co_return fail(ErrClosed);
        std::size_t n = 0;
        for (const auto& b : bufs) {
            out.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        writes++;
        co_return n;
    }
    Task<Result<void>> CloseWrite() override { co_return Result<void>{}; }
    Result<void> Close() override {
        if (closed_) return fail(ErrClosed);
        closed_ = true;
        return {};
    }
    Addr LocalAddr() const override { return {}; }
    Addr RemoteAddr() const override { return {}; }
    void SetReadDeadline(Deadline) override {}
    void SetWriteDeadline(Deadline) override {}

    std::string out; // everything written, in order
    int writes = 0;  // number of Write/Writev calls
    int reads = 0;

private:
    std::string in_;
    std::size_t chunk_;
    std::size_t fastUntil_;
    std::size_t pos_ = 0;
    bool closed_ = false;
};

} // namespace tavro::frame
