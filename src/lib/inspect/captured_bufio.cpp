#include "lib/inspect/captured_bufio.h"

#include <algorithm>

namespace tavro::inspect {

capturedBufio::capturedBufio(Pipe& pipe, std::int64_t maxSize)
    : pipe_(pipe), maxSize_(std::max<std::int64_t>(maxSize, 0)) {}

void capturedBufio::consume(std::size_t n) {
    auto in = input();
    n = std::min(n, in.size());
    auto room = static_cast<std::size_t>(maxSize_ - LenCaptured());
    if (room > 0) capture_.append(in.substr(0, std::min(n, room)));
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

void capturedBufio::Reset() {
    capture_.clear();
    read_ = 0;
    pipe_.shrink();
}

std::string capturedBufio::takeCaptured() {
    std::string c = std::move(capture_);
    capture_ = std::string();
    return c;
}

} // namespace tavro::inspect
