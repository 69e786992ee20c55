// Messages over a Conn: a request is one JSON document and a newline, a
// response one JSON document read without waiting for the stream to end, and
// a proxied stream starts with a little-endian length and the JSON header.
#pragma once

#include "lib/base/conn.h"
#include "lib/tunnel/proto/msg.h"

#include <cstddef>
#include <cstdint>

namespace tavro::proto {

// Largest JSON document read from a stream; a peer that sends more is
// refused instead of growing our memory without end.
inline constexpr std::size_t maxMessageSize = 1 << 20;
// Largest proxy header accepted. A header names a tunnel and an address, so a
// larger length means a broken stream.
inline constexpr std::int64_t maxProxyHeaderSize = 64 << 10;

// Reads one JSON document. Bytes after it that arrived in the same read are
// dropped, so use it where the document is the last thing on the stream.
// ErrEOF when the stream ends before anything but whitespace, "unexpected
// EOF" when it ends inside the document. A document longer than limit bytes
// is refused.
Task<Result<bj::value>> ReadJSON(Conn& c, std::size_t limit = maxMessageSize);

// Writes the record's document and a newline in one write.
Task<Result<void>> writeDocument(Conn& c, std::string doc);

template <class T> Task<Result<void>> WriteMsg(Conn& c, T msg) {
    std::string doc = Encode(msg);
    auto r = co_await writeDocument(c, std::move(doc));
    co_return r;
}

// Reads one document (as ReadJSON) and decodes it into a T.
template <class T> Task<Result<T>> ReadMsg(Conn& c) {
    auto v = co_await ReadJSON(c);
    if (!v) co_return fail(v.error());
    T msg;
    auto r = FromJSON(*v, msg);
    if (!r) co_return fail(r.error());
    co_return msg;
}

// Reads the 8-byte little-endian signed length and decodes one JSON document
// from at most that many following bytes; all of them are consumed, so the
// stream is left at the first byte of the public connection's data.
Task<Result<ProxyHeader>> ReadProxyHeader(Conn& c);

// The framed header as bytes: length, then the document.
std::string EncodeProxyHeader(const ProxyHeader& header);
Task<Result<void>> WriteProxyHeader(Conn& c, ProxyHeader header);

} // namespace tavro::proto
