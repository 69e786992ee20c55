/*
 * Sends and receives protocol messages on a Conn. Plain messages are delimited by JSON syntax
 * alone, so ReadJSON feeds an incremental parser until one value is complete; proxy headers carry
 * a length and are read to the exact byte, which leaves the data behind them on the stream.
 * Writers build the whole message in one string before their single Write. The Conn is held by
 * reference, so it must outlive the task.
 */
#include "lib/tunnel/proto/io.h"

#include <array>

namespace tavro::proto {

Task<Result<bj::value>> ReadJSON(Conn& c, std::size_t limit) {
    bj::parse_options opts;
    opts.allow_invalid_utf8 = true;
    bj::stream_parser p({}, opts);
    std::array<char, 4096> buf;
    std::size_t total = 0;
    bool started = false; // a byte other than whitespace has arrived
    for (;;) {
        auto n = co_await c.Read(asio::buffer(buf));
        if (!n) {
            if (!n.error().is(ErrEOF)) co_return fail(n.error());
            if (!started) co_return fail(ErrEOF);
            bj::error_code ec;
            p.finish(ec); // a bare number ends only with the stream
            if (ec) co_return fail(ErrUnexpectedEOF);
            co_return p.release();
        }
        std::string_view chunk(buf.data(), *n);
        if (!started) started = chunk.find_first_not_of(" \t\r\n") != chunk.npos;
        total += *n;
        // Only the part within the limit is parsed, so a document is never
        // accepted past it, not even one that ends in the same read.
        if (total > limit) chunk.remove_suffix(std::min(chunk.size(), total - limit));
        bj::error_code ec;
        // The parser keeps its state between chunks, so a document may be split at any byte;
        // write_some stops after the first complete value instead of failing on what follows.
        p.write_some(chunk.data(), chunk.size(), ec);
        if (ec) co_return fail("json: " + ec.message());
        if (p.done()) co_return p.release();
        // Reached only with the value still open. With a limit of 10 and 12 bytes read, 10 were
        // parsed and the loop must not read on.
        if (total >= limit) co_return fail("json document larger than " + std::to_string(limit) + " bytes");
    }
}

// Taken by value so that the bytes live in the coroutine frame while the write is suspended.
Task<Result<void>> writeDocument(Conn& c, std::string doc) {
    doc += '\n';
    auto n = co_await c.Write(asio::buffer(doc));
    if (!n) co_return fail(n.error());
    co_return Result<void>{};
}

Task<Result<ProxyHeader>> ReadProxyHeader(Conn& c) {
    std::array<unsigned char, 8> lenBytes;
    auto r = co_await ReadFull(c, asio::buffer(lenBytes));
    if (!r) co_return fail(r.error());
    std::uint64_t u = 0;
    // The last byte is the most significant: 2c 01 and six zero bytes give 300.
    for (int i = 7; i >= 0; --i)
        u = (u << 8) | lenBytes[i];
    // A length with the top bit set turns negative here and is caught below, before anything is
    // allocated.
    auto len = static_cast<std::int64_t>(u);
    if (len > maxProxyHeaderSize)
        co_return fail("proxy header of " + std::to_string(len) + " bytes is too large");
    // A length of zero or less holds no document.
    if (len <= 0) co_return fail(ErrEOF);
    std::string body(static_cast<std::size_t>(len), '\0');
    auto rb = co_await ReadFull(c, asio::buffer(body));
    if (!rb) {
        // The length has promised a body, so an end here is a truncation, unlike an end before the
        // length.
        if (rb.error().is(ErrEOF)) co_return fail(ErrUnexpectedEOF);
        co_return fail(rb.error());
    }
    auto v = json::parseFirst(body);
    if (!v) co_return fail(v.error());
    ProxyHeader h;
    auto d = FromJSON(*v, h);
    if (!d) co_return fail(d.error());
    co_return h;
}

std::string EncodeProxyHeader(const ProxyHeader& header) {
    std::string doc = Encode(header);
    std::string out(8, '\0');
    auto len = static_cast<std::uint64_t>(doc.size());
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    out += doc;
    return out;
}

Task<Result<void>> WriteProxyHeader(Conn& c, ProxyHeader header) {
    std::string framed = EncodeProxyHeader(header);
    auto n = co_await c.Write(asio::buffer(framed));
    if (!n) co_return fail(n.error());
    co_return Result<void>{};
}

} // namespace tavro::proto
