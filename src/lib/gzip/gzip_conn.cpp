#include "lib/gzip/gzip_conn.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>

namespace tavro::gzip {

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
// shrink, and compressing them costs far more than the copy it saves, so they
// go out in stored blocks. A tunnel interleaves many streams, so each write is
// judged on its own: a few slices spread over it are sampled, and the byte
// histogram of each tells how far Huffman coding alone would shrink it. That
// separates text, markup and most binary formats from compressed or random
// bytes for a small fraction of the cost of compressing them.
constexpr std::size_t sliceSize = 512;
// One slice per this many bytes (a sixteenth of a write is looked at), at
// least one and at most maxSlices.
constexpr std::size_t bytesPerSlice = 8 * 1024;
constexpr std::size_t maxSlices = 8;
// Random bytes measure about 7.6 bits per byte in a slice this small (the
// estimate falls short of 8 on so few bytes); a quarter of a bit below that
// is about the 3% that pays for compressing.
constexpr double compressibleBits = 7.35;
// Writes too small to sample follow the last judgement, but only for this
// many bytes while storing: small text after a binary transfer is compressed
// again soon, even when no large write comes to judge.
constexpr std::size_t storedSmallSpan = 64 * 1024;

const ErrorKind ErrConcurrent{"gzip: concurrent operation in the same direction"};

Error zlibError(const z_stream& z, std::string_view what) {
    return Error(fmt::format("gzip: {}", z.msg ? z.msg : what));
}

// c * log2(c) for every count a slice can hold.
const std::array<double, sliceSize + 1>& countLogs() {
    static const auto table = [] {
        std::array<double, sliceSize + 1> t{};
        for (std::size_t c = 1; c <= sliceSize; ++c)
            t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
        return t;
    }();
    return table;
}

// Bits per byte of the byte histogram of sliceSize bytes from offset on,
// across the buffers.
double sliceEntropy(std::span<const asio::const_buffer> bufs, std::size_t offset) {
    std::array<std::uint16_t, 256> counts{};
    std::size_t need = sliceSize;
    for (const auto& b : bufs) {
        if (need == 0) break;
        if (offset >= b.size()) {
            offset -= b.size();
            continue;
        }
        const auto* p = static_cast<const unsigned char*>(b.data()) + offset;
        std::size_t n = std::min(need, b.size() - offset);
        for (std::size_t i = 0; i < n; ++i)
            ++counts[p[i]];
        need -= n;
        offset = 0;
    }
    const auto& logs = countLogs();
    double sum = 0;
    for (auto c : counts)
        sum += logs[c];
    return std::log2(static_cast<double>(sliceSize)) - sum / static_cast<double>(sliceSize);
}

// Whether total bytes (at least sliceSize) across the buffers look worth
// compressing, judged by the mean entropy of slices spread evenly over them.
bool looksCompressible(std::span<const asio::const_buffer> bufs, std::size_t total) {
    const std::size_t slices = std::clamp<std::size_t>(total / bytesPerSlice, 1, maxSlices);
    const std::size_t stride = total / slices;
    double bits = 0;
    for (std::size_t i = 0; i < slices; ++i)
        bits += sliceEntropy(bufs, i * stride);
    return bits < compressibleBits * static_cast<double>(slices);
}

} // namespace

gzipConn::gzipConn(ConnPtr conn, int level)
    : ForwardingConn(std::move(conn)), level_(level), curLevel_(level) {}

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
    Result<void> r = chooseLevel(bufs, total);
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
    writing_ = false;
    // Input already taken by the compressor cannot be taken back: after a
    // failure the stream on the wire is broken for good.
    if (!r) {
        wrErr_ = r.error();
        co_return fail(r.error());
    }
    co_return total;
}

Result<void> gzipConn::chooseLevel(std::span<const asio::const_buffer> bufs, std::size_t total) {
    if (level_ <= 0) return {};
    bool store;
    if (total >= sliceSize) {
        store = !looksCompressible(bufs, total);
        storedLeft_ = store ? storedSmallSpan : 0;
    } else {
        store = storedLeft_ > 0;
        storedLeft_ -= std::min(storedLeft_, total);
    }
    int want = store ? Z_NO_COMPRESSION : level_;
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
    auto n = co_await lower_->Write(asio::buffer(out_.data(), outLen_));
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
    co_return co_await lower_->CloseWrite();
}

Result<void> gzipConn::Close() {
    closed_ = true;
    return lower_->Close();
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
                auto n = co_await lower_->Read(asio::buffer(in_));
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
        auto n = co_await lower_->Read(asio::buffer(in_));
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

} // namespace tavro::gzip
