/*
 * Puts a four-byte type in front of a stream's data when opening and takes it off again when
 * accepting, so the receiver of an accepted stream starts reading at the first payload byte.
 */
#include "mux/typed.h"

#include <array>

namespace tavro::mux {

Task<Result<StreamPtr>> TypedStreamSession::OpenTypedStream(StreamType t) {
    auto s = s_->OpenStream();
    if (!s) co_return fail(s.error());
    // Type 0x01020304 goes out as 1, 2, 3, 4.
    std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16),
                                  static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
    auto w = co_await (*s)->Write(asio::buffer(b));
    if (!w) co_return fail(w.error());
    co_return *s;
}

Task<Result<TypedStreamPtr>> TypedStreamSession::AcceptTypedStream() {
    auto s = co_await s_->AcceptStream();
    if (!s) co_return fail(s.error());
    std::array<std::uint8_t, 4> b{};
    auto r = co_await ReadFull(**s, asio::buffer(b));
    if (!r) {
        (void)(*s)->Close();
        co_return fail(r.error());
    }
    // Widened before the shift: a byte promoted to int, such as 0x80, would be shifted into the
    // sign bit.
    StreamType t =
        (StreamType(b[0]) << 24) | (StreamType(b[1]) << 16) | (StreamType(b[2]) << 8) | StreamType(b[3]);
    co_return std::make_shared<TypedStream>(std::move(*s), t);
}

Task<Result<ConnPtr>> TypedStreamSession::Accept() {
    auto s = co_await AcceptTypedStream();
    if (!s) co_return fail(s.error());
    co_return ConnPtr(*s);
}

} // namespace tavro::mux
