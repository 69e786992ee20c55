#include "lib/inspect/captured_bufio.h"

#include <algorithm>

namespace tavro::inspect {

capturedBufio::capturedBufio(Pipe& pipe, std::int64_t maxSize)
    : pipe_(pipe), maxSize_(std::max<std::int64_t>(maxSize, 0)) {}

std::string_view capturedBufio::input() const {
    if (off_ < buf_.size()) return std::string_view(buf_).substr(off_);
    return pipe_.pending();
}

void capturedBufio::consume(std::size_t n) {
    auto in = input();
    n = std::min(n, in.size());
    auto room = static_cast<std::size_t>(maxSize_ - LenCaptured());
    if (room > 0) capture_.append(in.substr(0, std::min(n, room)));
    read_ += static_cast<std::int64_t>(n);
    if (off_ < buf_.size()) {
        off_ += n;
        if (off_ == buf_.size()) release();
    } else {
        pipe_.consume(n);
    }
}

// An idle connection keeps no more than a small buffer, whatever it once
// had to hold.
void capturedBufio::release() {
    if (buf_.capacity() > 4 * bufferSize)
        std::string().swap(buf_);
    else
        buf_.clear();
    off_ = 0;
}

void capturedBufio::compact() {
    if (off_ == 0) return;
    buf_.erase(0, off_);
    off_ = 0;
}

void capturedBufio::detach() {
    auto p = pipe_.pending();
    if (p.empty()) return;
    compact();
    buf_.append(p);
    pipe_.consume(p.size());
}

Task<bool> capturedBufio::more() {
    // Reading in place, the parser stopped inside the pending bytes: keep
    // the rest so the writer can go on.
    if (off_ >= buf_.size()) detach();
    compact();
    if (pipe_.pending().empty()) co_await pipe_.waitReadable();
    auto p = pipe_.pending();
    if (p.empty()) co_return false;
    if (buf_.empty()) co_return true; // nothing unfinished: read in place again
    auto k = std::min(p.size(), bufferSize);
    buf_.append(p.substr(0, k));
    pipe_.consume(k);
    co_return true;
}

Task<void> capturedBufio::drain() {
    release();
    while (true) {
        auto p = pipe_.pending();
        if (!p.empty()) {
            pipe_.consume(p.size());
            continue;
        }
        if (pipe_.eof()) co_return;
        co_await pipe_.waitReadable();
        if (pipe_.pending().empty() && !pipe_.eof()) co_return; // cancelled
    }
}

void capturedBufio::Reset() {
    capture_.clear();
    read_ = 0;
}

std::string capturedBufio::takeCaptured() {
    std::string c = std::move(capture_);
    capture_ = std::string();
    return c;
}

} // namespace tavro::inspect
