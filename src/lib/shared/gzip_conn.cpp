#include "lib/shared/gzip_conn.h"

#include <algorithm>
#include <climits>
#include <fmt/format.h>

namespace tavro::shared {

namespace {

// Large buffers: the connection below sees few, big reads and writes, and a
// typical multiplexer write (a frame or a batch of them) compresses into one
// write below.
constexpr std::size_t inSize = 64 * 1024;
constexpr std::size_t outSize = 256 * 1024;
// zlib counts in unsigned int; larger inputs go in pieces.
constexpr std::size_t maxChunk = 1u << 30;
// windowBits for the gzip wrapper with the largest window.
constexpr int gzipWindow = 15 + 16;
// Already compressed or encrypted bytes (TLS through a tunnel, media) do not
// shrink, and compressing them costs far more than the copy it saves. A write
// of at least probeMin bytes that shrinks by less than 3% switches the stream
// to stored blocks for the next storedSpan bytes; the write after that tries
// compressing again.
constexpr std::size_t probeMin = 4096;
constexpr std::size_t storedSpan = 4 * 1024 * 1024;

const ErrorKind ErrConcurrent{"gzip: concurrent operation in the same direction"};

Error zlibError(const z_stream& z, std::string_view what) {
    return Error(fmt::format("gzip: {}", z.msg ? z.msg : what));
}

} // namespace

gzipConn::gzipConn(ConnPtr conn, int level) : conn_(std::move(conn)), level_(level), curLevel_(level) {}

gzipConn::~gzipConn() {
    if (wrReady_) deflateEnd(&wr_);
    if (rdReady_) inflateEnd(&rd_);
}

Task<Result<std::size_t>> gzipConn::Write(asio::const_buffer buf) {
    std::array<asio::const_buffer, 1> one{buf};
    co_return co_await Writev(one);
}

Task<Result<std::size_t>> gzipConn::Writev(std::span<const asio::const_buffer> bufs) {
    if (closed_ || finished_) co_return fail(ErrClosed);
    if (wrErr_) co_return fail(*wrErr_);
    if (writing_) co_return fail(ErrConcurrent);
    std::size_t total = 0;
    for (const auto& b : bufs)
        total += b.size();
    if (total == 0) co_return 0;
    if (!wrReady_) {
        if (deflateInit2(&wr_, level_, Z_DEFLATED, gzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            wrErr_ = zlibError(wr_, "cannot start the compressor");
            co_return fail(*wrErr_);
        }
        wrReady_ = true;
        out_.resize(outSize);
    }

    writing_ = true;
    Result<void> r = adaptLevel();
    const uLong outBefore = wr_.total_out;
    for (const auto& b : bufs) {
        if (!r) break;
        const auto* p = static_cast<const unsigned char*>(b.data());
        std::size_t left = b.size();
        while (left > 0 && r) {
            std::size_t n = std::min(left, maxChunk);
            wr_.next_in = const_cast<unsigned char*>(p);
            wr_.avail_in = static_cast<uInt>(n);
            r = co_await deflateInput(Z_NO_FLUSH);
            p += n;
            left -= n;
        }
    }
    if (r) r = co_await deflateInput(Z_SYNC_FLUSH);
    if (r) r = co_await sendOutput();
    if (r) noteRatio(total, wr_.total_out - outBefore);
    writing_ = false;
    // Input already taken by the compressor cannot be taken back: after a
    // failure the stream on the wire is broken for good.
    if (!r) {
        wrErr_ = r.error();
        co_return fail(r.error());
    }
    co_return total;
}

Result<void> gzipConn::adaptLevel() {
    if (level_ <= 0) return {};
    int want = storedLeft_ > 0 ? Z_NO_COMPRESSION : level_;
    if (want == curLevel_) return {};
    // Every write ends with a flush, so nothing is pending and the switch
    // emits no output; the buffer is offered anyway, as zlib requires.
    wr_.next_out = out_.data() + outLen_;
    wr_.avail_out = static_cast<uInt>(out_.size() - outLen_);
    int z = deflateParams(&wr_, want, Z_DEFAULT_STRATEGY);
    outLen_ = out_.size() - wr_.avail_out;
    if (z != Z_OK) return fail(zlibError(wr_, "cannot change the compression level"));
    curLevel_ = want;
    return {};
}

void gzipConn::noteRatio(std::size_t in, std::size_t out) {
    if (level_ <= 0) return;
    if (curLevel_ == Z_NO_COMPRESSION) {
        storedLeft_ = in >= storedLeft_ ? 0 : storedLeft_ - in;
    } else if (in >= probeMin && std::uint64_t{out} * 100 > std::uint64_t{in} * 97) {
        storedLeft_ = storedSpan;
    }
}

Task<Result<void>> gzipConn::deflateInput(int flush) {
    for (;;) {
        wr_.next_out = out_.data() + outLen_;
        wr_.avail_out = static_cast<uInt>(out_.size() - outLen_);
        int z = deflate(&wr_, flush);
        outLen_ = out_.size() - wr_.avail_out;
        if (z == Z_STREAM_ERROR) co_return fail(zlibError(wr_, "compressor failed"));
        if (outLen_ == out_.size()) {
            // Full: there may be more output pending for this input or flush.
            auto s = co_await sendOutput();
            if (!s) co_return s;
            continue;
        }
        // Room was left, so deflate took all input and completed the flush.
        co_return Result<void>{};
    }
}

Task<Result<void>> gzipConn::sendOutput() {
    if (outLen_ == 0) co_return Result<void>{};
    auto n = co_await conn_->Write(asio::buffer(out_.data(), outLen_));
    outLen_ = 0;
    if (!n) co_return fail(n.error());
    co_return Result<void>{};
}

Task<Result<void>> gzipConn::CloseWrite() {
    if (closed_) co_return fail(ErrClosed);
    if (writing_) co_return fail(ErrConcurrent);
    if (!finished_ && !wrErr_) {
        if (!wrReady_) {
            if (deflateInit2(&wr_, level_, Z_DEFLATED, gzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                co_return fail(zlibError(wr_, "cannot start the compressor"));
            wrReady_ = true;
            out_.resize(outSize);
        }
        writing_ = true;
        wr_.avail_in = 0;
        auto r = co_await deflateInput(Z_FINISH);
        if (r) r = co_await sendOutput();
        writing_ = false;
        finished_ = true;
        if (!r) {
            wrErr_ = r.error();
            co_return r;
        }
    }
    co_return co_await conn_->CloseWrite();
}

Result<void> gzipConn::Close() {
    closed_ = true;
    return conn_->Close();
}

Task<Result<std::size_t>> gzipConn::Read(asio::mutable_buffer buf) {
    if (closed_) co_return fail(ErrClosed);
    if (rdErr_) co_return fail(*rdErr_);
    if (buf.size() == 0) co_return 0;
    if (reading_) co_return fail(ErrConcurrent);
    if (!rdReady_) {
        rdReady_ = true;
        if (inflateInit2(&rd_, gzipWindow) != Z_OK) {
            rdErr_ = zlibError(rd_, "cannot start the decompressor");
            co_return fail(*rdErr_);
        }
        in_.resize(inSize);
    }
    std::size_t want = std::min(buf.size(), maxChunk);
    auto* out = static_cast<unsigned char*>(buf.data());

    reading_ = true;
    Result<std::size_t> result = 0;
    for (;;) {
        if (rdMemberDone_) {
            // A stream may hold several gzip members one after the other; it
            // ends cleanly only at the end of one.
            if (rd_.avail_in == 0) {
                auto n = co_await conn_->Read(asio::buffer(in_));
                if (!n) {
                    if (n.error().is(ErrEOF)) rdErr_ = n.error();
                    result = fail(n.error());
                    break;
                }
                rd_.next_in = in_.data();
                rd_.avail_in = static_cast<uInt>(*n);
            }
            inflateReset(&rd_);
            rdMemberDone_ = false;
        }
        rd_.next_out = out;
        rd_.avail_out = static_cast<uInt>(want);
        int z = inflate(&rd_, Z_NO_FLUSH);
        std::size_t produced = want - rd_.avail_out;
        if (z == Z_STREAM_END) {
            rdMemberDone_ = true;
            if (produced > 0) {
                result = produced;
                break;
            }
            continue;
        }
        if (z != Z_OK && z != Z_BUF_ERROR) {
            rdErr_ = zlibError(rd_, "invalid compressed data");
            result = fail(*rdErr_);
            break;
        }
        if (produced > 0) {
            result = produced;
            break;
        }
        if (rd_.avail_in > 0) continue;
        auto n = co_await conn_->Read(asio::buffer(in_));
        if (!n) {
            if (n.error().is(ErrEOF)) {
                // Nothing at all before the end is an empty stream; anything
                // else ended inside a member.
                bool untouched = rd_.total_in == 0;
                rdErr_ = untouched ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
                result = fail(*rdErr_);
            } else {
                // Time-outs and the like leave the stream intact.
                result = fail(n.error());
            }
            break;
        }
        rd_.next_in = in_.data();
        rd_.avail_in = static_cast<uInt>(*n);
    }
    reading_ = false;
    co_return result;
}

bool isGzipProto(std::string_view proto) {
    return proto.size() >= 5 && proto.ends_with("/gzip");
}

Result<ConnPtr> MaybeGzipConn(ConnPtr conn, std::string_view negotiatedProto, const log::Logger& logger) {
    if (!isGzipProto(negotiatedProto)) return conn;
    logger.Info("negotiated compressed connection", "proto", negotiatedProto);
    return std::make_shared<gzipConn>(std::move(conn));
}

} // namespace tavro::shared
