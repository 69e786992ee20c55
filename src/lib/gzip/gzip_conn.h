// A Conn that compresses everything written to it into one gzip stream and
// decompresses everything read from one, over another Conn. Used on the tunnel
// connection when both sides agree on a "/gzip" application protocol.
#pragma once

#include "lib/base/forwarding_conn.h"
#include "log/logger.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <zlib.h>

namespace tavro::gzip {

class gzipConn final : public ForwardingConn<> {
public:
    // level is a zlib compression level; the fastest one suits a connection
    // whose bytes are mostly already compressed or small frames.
    explicit gzipConn(ConnPtr conn, int level = Z_BEST_SPEED);
    ~gzipConn() override;
    gzipConn(const gzipConn&) = delete;
    gzipConn& operator=(const gzipConn&) = delete;

    // Decompressed bytes. The first read starts the decompressor, which reads
    // the gzip header; a malformed stream fails this read and every later one
    // with the same error. End of the stream (the trailer, then the end of the
    // connection) is ErrEOF; the connection ending inside the stream is
    // ErrUnexpectedEOF.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    // Compresses and flushes, so the peer can read every byte written at once;
    // returns the uncompressed count. A write whose bytes look incompressible
    // (compressed or encrypted data) goes out in stored blocks instead. The
    // buffers of one call leave in as few writes to the connection below as
    // its output buffer allows.
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override;
    // Finishes the compressed stream (its trailer) and ends the write
    // direction below.
    Task<Result<void>> CloseWrite() override;
    // Closes the connection below at once. It cannot wait to write the trailer,
    // so a peer that is still reading sees the stream cut short; call
    // CloseWrite first for a clean end.
    Result<void> Close() override;

    Conn& inner() { return *lower_; }

private:
    // Runs deflate over the input already set in wr_ with the given flush
    // mode, sending full output buffers on as they fill.
    Task<Result<void>> deflateInput(int flush);
    Task<Result<void>> sendOutput();
    // Switches between the configured level and stored blocks for the write
    // about to go out, by how compressible its bytes look.
    Result<void> chooseLevel(std::span<const asio::const_buffer> bufs, std::size_t total);

    int level_;
    int curLevel_;
    std::size_t storedLeft_ = 0; // small-write bytes that may still go out stored
    z_stream wr_{};
    z_stream rd_{};
    bool wrReady_ = false;
    bool rdReady_ = false; // the decompressor is created once, on the first read
    bool rdMemberDone_ = false;
    bool writing_ = false, reading_ = false;
    bool finished_ = false; // the trailer has been written
    bool closed_ = false;
    std::optional<Error> rdErr_, wrErr_; // failures that leave a stream unusable
    std::vector<unsigned char> in_, out_;
    std::size_t outLen_ = 0;
};

// Whether a negotiated application protocol asks for compression: it ends with
// "/gzip".
bool isGzipProto(std::string_view proto);

// conn itself, or a gzipConn over it when the negotiated application protocol
// (empty when none was negotiated or the connection is not TLS) asks for
// compression; that choice is logged.
Result<ConnPtr> MaybeGzipConn(ConnPtr conn, std::string_view negotiatedProto, const log::Logger& logger);

} // namespace tavro::gzip
