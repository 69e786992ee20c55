/*
 * Implements the framer on top of Input, a read buffer that adapts its size to the traffic.
 * ReadFrame takes a header from Input, picks the reused frame object for its type, reads the fixed
 * payload and validates the result. Any variable payload stays on the connection, and the frame's
 * PayloadReader counts it down while drawing from the same Input. For this reason a payload must
 * be used up before the next header is read. Writing is separate: it collects references to heads
 * and bodies and passes them to the connection in a single Writev.
 */
#include "mux/frame/framer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace tavro::frame {

Task<Result<void>> Input::fill() {
    if (start_ != end_) co_return Result<void>{};
    // A new size takes effect only here and in readSome, both times with an empty buffer, because
    // resize drops the contents.
    if (!buf_ || wantCap_ != cap_) resize(wantCap_);
    auto n = co_await conn_.Read(asio::buffer(buf_.get(), cap_));
    if (!n) co_return fail(n.error());
    start_ = 0;
    end_ = *n;
    // A full buffer suggests that more is waiting, so the next one is four times as large: 16 KiB,
    // 64 KiB, 256 KiB, then 1 MiB, where it stays.
    if (*n == cap_) {
        smallReads_ = 0;
        wantCap_ = std::min(cap_ * 4, maxCapacity);
    } else if (*n < minCapacity && cap_ > minCapacity) {
        // Only an unbroken run of 64 small reads shrinks the buffer; one read of 16 KiB or more
        // starts the count again.
        if (++smallReads_ >= smallReadsToShrink) wantCap_ = minCapacity;
    } else {
        smallReads_ = 0;
    }
    co_return Result<void>{};
}

Task<Result<std::size_t>> Input::readSome(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    if (start_ == end_) {
        // The size is settled before the comparison below, which depends on cap_.
        if (!buf_ || wantCap_ != cap_) resize(wantCap_);
        // Reads as large as the buffer bypass it: the bytes land where they
        // are wanted.
        if (buf.size() >= cap_) {
            // Going around the buffer keeps the byte order only because the buffer is empty at
            // this point.
            auto n = co_await conn_.Read(buf);
            co_return n;
        }
        auto f = co_await fill();
        if (!f) co_return fail(f.error());
    }
    co_return takeSome(static_cast<std::uint8_t*>(buf.data()), buf.size());
}

std::size_t Input::takeSome(std::uint8_t* out, std::size_t n) {
    // start_ never passes end_, so the difference cannot wrap around.
    std::size_t k = std::min(n, end_ - start_);
    if (k == 0) return 0;
    std::memcpy(out, buf_.get() + start_, k);
    start_ += k;
    return k;
}

// Must be called with an empty buffer, as nothing is copied over. start_ and end_ may keep old
// equal values; fill sets them after its next successful read.
void Input::resize(std::size_t cap) {
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    cap_ = cap;
    smallReads_ = 0;
}

bool Input::take(std::uint8_t* out, std::size_t n) {
    // All or nothing: on false no byte is consumed, so the caller can fall back to readFull and
    // get the same bytes from the start.
    if (end_ - start_ < n) return false;
    std::memcpy(out, buf_.get() + start_, n);
    start_ += n;
    return true;
}

Task<Result<void>> Input::readFull(asio::mutable_buffer buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await readSome(buf + got);
        if (!n) {
            // The end of the connection is clean only before the first byte. With 3 of 8 bytes
            // read it becomes ErrUnexpectedEOF.
            if (got > 0 && n.error().is(ErrEOF)) co_return fail(ErrUnexpectedEOF);
            co_return fail(n.error());
        }
        got += *n;
    }
    co_return Result<void>{};
}

Task<Result<std::size_t>> PayloadReader::Read(asio::mutable_buffer buf) {
    if (remaining_ == 0) co_return fail(ErrEOF);
    // The limit keeps a large caller's buffer from swallowing the header of the next frame.
    if (buf.size() > remaining_) buf = asio::buffer(buf.data(), remaining_);
    auto n = co_await in_->readSome(buf);
    if (!n) {
        if (n.error().is(ErrEOF)) co_return fail(ErrUnexpectedEOF);
        co_return fail(n.error());
    }
    remaining_ -= static_cast<std::uint32_t>(*n);
    co_return *n;
}

Task<Result<void>> PayloadReader::ReadFull(asio::mutable_buffer buf) {
    // A request beyond the payload fails before anything is read.
    if (buf.size() > remaining_) co_return fail(ErrUnexpectedEOF);
    auto r = co_await in_->readFull(buf);
    if (!r) {
        if (r.error().is(ErrEOF)) co_return fail(ErrUnexpectedEOF);
        co_return r;
    }
    remaining_ -= static_cast<std::uint32_t>(buf.size());
    co_return Result<void>{};
}

std::size_t PayloadReader::TakeBuffered(std::uint8_t* out, std::size_t n) {
    // The buffer may already hold later frames, so the amount is capped by remaining_ as well as
    // by what is buffered.
    std::size_t k = in_->takeSome(out, std::min<std::size_t>(n, remaining_));
    remaining_ -= static_cast<std::uint32_t>(k);
    return k;
}

Task<Result<void>> PayloadReader::Fill() {
    // With nothing remaining, waiting would be for the next frame, which may never come.
    if (remaining_ == 0 || in_->buffered() > 0) co_return Result<void>{};
    auto r = co_await in_->fill();
    if (!r && r.error().is(ErrEOF)) co_return fail(ErrUnexpectedEOF);
    co_return r;
}

Task<Result<void>> PayloadReader::Discard() {
    // Smaller than the smallest Input buffer, so these reads go through that buffer. A payload of
    // 10000 bytes takes at least three rounds.
    std::uint8_t scratch[4096];
    while (remaining_ > 0) {
        auto n = co_await Read(asio::buffer(scratch));
        if (!n) co_return fail(n.error());
    }
    co_return Result<void>{};
}

// The fallback for framers without a combined write: one write per frame, stopping at the first
// failure, when earlier frames have already gone out.
Task<Result<void>> Framer::WriteFrames(std::span<const Frame* const> frames) {
    for (const Frame* f : frames) {
        auto r = co_await WriteFrame(*f);
        if (!r) co_return r;
    }
    co_return Result<void>{};
}

class FramerImpl final : public Framer {
public:
    FramerImpl(Conn& reader, Conn& writer) : in_(reader), writer_(writer) {
        // The readers share the framer's own Input, so buffered payload bytes and headers stay in
        // one sequence. RST and WNDINC need no reader, as their payload fits the frame's buffer.
        data_.reader_.in_ = &in_;
        goAway_.reader_.in_ = &in_;
        unknown_.reader_.in_ = &in_;
    }

    Task<ReadResult> ReadFrame() override;
    Task<Result<void>> WriteFrame(const Frame& f) override;
    Task<Result<void>> WriteFrames(std::span<const Frame* const> frames) override;

private:
    static void appendBuffers(const Frame& f, std::vector<asio::const_buffer>& out);
    // Reads the fixed part of a payload (4 or 8 bytes) into the frame's buffer.
    Task<Result<void>> readFixed(Frame& f, std::size_t n);

    Input in_;
    Conn& writer_;
    // The header is read here first, because its type decides which frame object receives it.
    std::array<std::uint8_t, headerSize> header_{};
    Data data_;
    Rst rst_;
    WndInc wndInc_;
    GoAway goAway_;
    Unknown unknown_;
    // Refilled by both write methods, so a write started while another is suspended would change
    // the list under it.
    std::vector<asio::const_buffer> bufs_;
};

namespace {

std::unexpected<ReadError> invalid(ErrorType t, std::string msg) {
    return std::unexpected<ReadError>(
        ReadError{tavro::Error(std::move(msg), static_cast<int>(codeFor(t))), t});
}

// Leaves errorType empty, which is how callers tell a connection error from an invalid frame.
std::unexpected<ReadError> failed(tavro::Error e) {
    return std::unexpected<ReadError>(ReadError{std::move(e), {}});
}

} // namespace

Task<Result<void>> FramerImpl::readFixed(Frame& f, std::size_t n) {
    // n is at most 8, the room left behind the header in the 16-byte buffer.
    if (in_.take(&f.buf_[headerSize], n)) co_return Result<void>{};
    auto r = co_await in_.readFull(asio::buffer(&f.buf_[headerSize], n));
    // The header has already been read, so even an end before the first payload byte falls inside
    // the frame.
    if (!r && r.error().is(ErrEOF)) co_return fail(ErrUnexpectedEOF);
    co_return r;
}

Task<ReadResult> FramerImpl::ReadFrame() {
    if (!in_.take(header_.data(), headerSize)) {
        auto h = co_await in_.readFull(asio::buffer(header_));
        if (!h) co_return failed(h.error());
    }
    // The type is the upper half of the fourth byte: 0x13 >> 4 = 1, DATA.
    auto type = static_cast<Type>(header_[3] >> 4);
    Frame* f;
    switch (type) {
    case Type::Rst:
        f = &rst_;
        break;
    case Type::Data:
        f = &data_;
        break;
    case Type::WndInc:
        f = &wndInc_;
        break;
    case Type::GoAway:
        f = &goAway_;
        break;
    default:
        f = &unknown_;
        break;
    }
    std::memcpy(f->buf_.data(), header_.data(), headerSize);
    f->decodeHeader();
    const auto id = f->StreamId();
    const auto len = f->Length();

    switch (type) {
    case Type::Rst: {
        // The length is checked before the fixed read, which assumes exactly 4 bytes.
        if (len != 4)
            co_return invalid(ErrorType::ErrorFrameSize,
                              fmt::format("illegal RST frame length: 0x{:x}", len));
        auto r = co_await readFixed(*f, 4);
        if (!r) co_return failed(r.error());
        // 8 header bytes plus 4 of payload, so that head() covers the whole frame.
        f->headLen_ = 12;
        if (id == 0) co_return invalid(ErrorType::ErrorProtocol, "RST stream id must not be zero");
        break;
    }
    case Type::Data:
        if (id == 0) {
            co_return invalid(ErrorType::ErrorProtocol,
                              fmt::format("DATA frame stream id must not be zero, got: {}", id));
        }
        data_.reader_.remaining_ = len;
        break;
    case Type::WndInc: {
        if (len != 4) {
            co_return invalid(ErrorType::ErrorFrameSize,
                              fmt::format("illegal WNDINC frame length: 0x{:x}", len));
        }
        auto r = co_await readFixed(*f, 4);
        if (!r) co_return failed(r.error());
        f->headLen_ = 12;
        if (id == 0) {
            co_return invalid(ErrorType::ErrorProtocol,
                              fmt::format("WNDINC stream id must not be zero, got: {}", id));
        }
        // The payload has been consumed by now, so after this stream-level failure the connection
        // stands at the next header.
        if (wndInc_.WindowIncrement() == 0) {
            co_return invalid(
                ErrorType::ErrorProtocolStream,
                fmt::format("WNDINC increment must not be zero, got: {}", wndInc_.WindowIncrement()));
        }
        break;
    }
    case Type::GoAway: {
        if (len < 8) {
            co_return invalid(ErrorType::ErrorFrameSize,
                              fmt::format("illegal GOAWAY frame length: 0x{:x}", len));
        }
        auto r = co_await readFixed(*f, 8);
        if (!r) co_return failed(r.error());
        f->headLen_ = 16;
        if (id != 0)
            co_return invalid(ErrorType::ErrorProtocol,
                              fmt::format("GOAWAY stream id must be zero, not: {}", id));
        // Cannot wrap, since lengths below 8 were rejected above; a length of 11 leaves 3 debug
        // bytes.
        goAway_.reader_.remaining_ = len - 8;
        break;
    }
    default:
        unknown_.reader_.remaining_ = len;
        break;
    }
    co_return f;
}

void FramerImpl::appendBuffers(const Frame& f, std::vector<asio::const_buffer>& out) {
    if (f.Type() != Type::Rst && f.Type() != Type::Data && f.Type() != Type::WndInc &&
        f.Type() != Type::GoAway) {
        std::fputs("fatal: cannot write unknown frame\n", stderr);
        std::abort();
    }
    // Only references are stored, so the frame and its body must stay alive and unchanged until
    // the write has finished.
    out.push_back(f.head());
    if (f.body().size() > 0) out.push_back(f.body());
}

Task<Result<void>> FramerImpl::WriteFrame(const Frame& f) {
    bufs_.clear();
    appendBuffers(f, bufs_);
    auto n = co_await writer_.Writev(bufs_);
    if (!n) co_return fail(n.error());
    co_return Result<void>{};
}

Task<Result<void>> FramerImpl::WriteFrames(std::span<const Frame* const> frames) {
    bufs_.clear();
    for (const Frame* f : frames)
        appendBuffers(*f, bufs_);
    auto n = co_await writer_.Writev(bufs_);
    if (!n) co_return fail(n.error());
    co_return Result<void>{};
}

// The framer keeps references to both connections, which must outlive it; they may be the same
// object.
std::unique_ptr<Framer> NewFramer(Conn& reader, Conn& writer) {
    return std::make_unique<FramerImpl>(reader, writer);
}

} // namespace tavro::frame
