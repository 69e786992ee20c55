#include "lib/inspect/captured_bufio.h"

#include <algorithm>

namespace tavro::inspect {

capturedBufio::capturedBufio(Pipe& pipe, std::int64_t maxSize)
    : pipe_(pipe), maxSize_(std::max<std::int64_t>(maxSize, 0)) {}

void capturedBufio::consume(std::size_t n) {
    auto in = input();
    n = std::min(n, in.size());
    auto room = static_cast<std::size_t>(maxSize_ - LenCaptured());
    if (room > 0) {
        const std::size_t k = std::min(n, room);
        if (capture_.size() + k > capture_.capacity() && expected_ >= capture_.size() + k &&
            capture_.size() + k >= expected_ / 4)
            capture_.reserve(expected_);
        capture_.append(in.substr(0, k));
    }
    read_ += static_cast<std::int64_t>(n);
    pipe_.consume(n);
}

Task<void> capturedBufio::drain() {
    while (true) {
        pipe_.consume(pipe_.pending().size());
        pipe_.shrink();
        bool more = co_await pipe_.more();
        if (!more) co_return;
    }
}

void capturedBufio::expect(std::uint64_t n) {
    expected_ = static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(maxSize_)));
}

void capturedBufio::Reset() {
    capture_.clear();
    expected_ = 0;
    read_ = 0;
    pipe_.shrink();
}

std::string capturedBufio::takeCaptured() {
    std::string c = std::move(capture_);
    capture_ = std::string();
    // The copy may be kept in the inspection store for long: the room a
    // message of unknown length grew into is not kept with it. Allocator
    // rounding of small copies is not worth a copy.
    if (c.capacity() - c.size() > c.size() / 8 + 64) c.shrink_to_fit();
    return c;
}

} // namespace tavro::inspect
