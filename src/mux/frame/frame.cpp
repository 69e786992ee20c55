/*
 * Builds and decodes the multiplexer's frames. Each Pack runs packHeader first, which checks the
 * id and length and encodes the common header into buf_, then adds its own fixed fields from byte
 * 8 and sets headLen_ to cover them. Payloads stay outside buf_, as a view in body_. decodeHeader
 * is the reverse of packHeader.
 */
#include "mux/frame/frame.h"

#include <fmt/format.h>

namespace tavro::frame {

namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

// The top bit must be clear, so the highest usable id is 0x7FFFFFFF.
Result<void> valid(StreamId id) {
    if (id & 0x80000000u) return fail(fmt::format("invalid stream id: {}", id));
    return {};
}

std::string_view typeName(Type t) {
    switch (t) {
    case Type::Rst:
        return "RST";
    case Type::Data:
        return "DATA";
    case Type::WndInc:
        return "WNDINC";
    case Type::GoAway:
        return "GOAWAY";
    }
    return "UNKNOWN";
}

ErrorCode codeFor(ErrorType t) {
    return t == ErrorType::ErrorFrameSize ? ErrorCode::FrameSizeError : ErrorCode::ProtocolError;
}

// The bytes are widened before shifting, since a plain byte would become a signed int and the
// shift by 24 could reach its sign bit. Bytes off to off + 3 must lie within buf_.
std::uint32_t Frame::u32At(std::size_t off) const {
    return (std::uint32_t(buf_[off]) << 24) | (std::uint32_t(buf_[off + 1]) << 16) |
           (std::uint32_t(buf_[off + 2]) << 8) | std::uint32_t(buf_[off + 3]);
}

// Both checks come before the first write, so a failed call leaves the frame as it was. The length
// counts what follows the common header and takes three bytes, high byte first: 0x012345 becomes
// 01 23 45. headLen_ and body_ are reset here, so callers set theirs afterwards.
Result<void> Frame::packHeader(frame::Type t, frame::Flags f, frame::StreamId id, std::uint64_t length) {
    auto ok = valid(id);
    if (!ok) return ok;
    if (length > maxLength) return fail(fmt::format("invalid length: {}", length));
    type_ = static_cast<std::uint8_t>(t);
    flags_ = f.bits;
    streamId_ = id;
    length_ = static_cast<std::uint32_t>(length);
    buf_[0] = static_cast<std::uint8_t>(length_ >> 16);
    buf_[1] = static_cast<std::uint8_t>(length_ >> 8);
    buf_[2] = static_cast<std::uint8_t>(length_);
    buf_[3] = static_cast<std::uint8_t>((type_ << 4) | (flags_ & 0x0F));
    putU32(&buf_[4], id);
    headLen_ = headerSize;
    body_ = {};
    return {};
}

void Frame::decodeHeader() {
    length_ = (std::uint32_t(buf_[0]) << 16) | (std::uint32_t(buf_[1]) << 8) | std::uint32_t(buf_[2]);
    type_ = buf_[3] >> 4;
    flags_ = buf_[3] & 0x0F;
    streamId_ = u32At(4);
    headLen_ = headerSize;
    body_ = {};
}

std::string Frame::String() const {
    auto s = fmt::format("FRAME [TYPE: {} | LENGTH: {} | STREAMID: {:x} | FLAGS: {}", typeName(Type()),
                         length_, streamId_, flags_);
    if (Type() == Type::Rst || Type() == Type::WndInc) {
        s += fmt::format(" | BODY: {:02x}{:02x}{:02x}{:02x}", buf_[8], buf_[9], buf_[10], buf_[11]);
    }
    s += "]";
    return s;
}

// The data is not copied: its bytes must stay alive and unchanged until the frame has been
// written.
Result<void> Data::Pack(frame::StreamId id, asio::const_buffer data, bool fin, bool syn) {
    frame::Flags f;
    if (syn) f.Set(FlagSyn);
    if (fin) f.Set(FlagFin);
    auto ok = packHeader(Type::Data, f, id, data.size());
    if (!ok) return ok;
    body_ = data;
    return {};
}

Result<void> Rst::Pack(frame::StreamId id, frame::ErrorCode code) {
    auto ok = packHeader(Type::Rst, {}, id, 4);
    if (!ok) return ok;
    putU32(&buf_[8], static_cast<std::uint32_t>(code));
    // Eight header bytes plus the four-byte code.
    headLen_ = 12;
    return {};
}

Result<void> WndInc::Pack(frame::StreamId id, std::uint32_t inc) {
    if (inc == 0 || inc > 0x7FFFFFFFu) return fail(fmt::format("invalid window increment: {}", inc));
    auto ok = packHeader(Type::WndInc, {}, id, 4);
    if (!ok) return ok;
    putU32(&buf_[8], inc);
    headLen_ = 12;
    return {};
}

Result<void> GoAway::Pack(frame::StreamId lastStreamId, frame::ErrorCode code, asio::const_buffer debug) {
    // packHeader is given stream 0 below, so the last stream id needs its own check.
    auto ok = valid(lastStreamId);
    if (!ok) return ok;
    // The length covers two four-byte fields and the debug bytes: 5 debug bytes give 13.
    ok = packHeader(Type::GoAway, {}, 0, 8 + std::uint64_t(debug.size()));
    if (!ok) return ok;
    putU32(&buf_[8], lastStreamId);
    putU32(&buf_[12], static_cast<std::uint32_t>(code));
    headLen_ = 16;
    body_ = debug;
    return {};
}

} // namespace tavro::frame
