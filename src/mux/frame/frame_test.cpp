/*
 * Checks the frame encodings and the framer's reading, validation, writing and buffering against a
 * BytesConn, a connection built from a byte string. Writing tests pack frames, send them through a
 * framer and compare the connection's output in hex with the expected bytes. Reading tests spell
 * out the input in hex and walk through the frames or errors that come back. The framer reuses its
 * frame objects and does not skip unread payloads, so the reading tests consume each payload
 * before they ask for the next frame.
 */
#include "lib/base/testing.h"
#include "mux/frame/bytes_conn.h"
#include "mux/frame/framer.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::frame;

namespace {

std::string hex(std::string_view s) {
    std::string out;
    // Taking each byte as unsigned char gives exactly two digits per byte: 0x05 becomes "05" and
    // 0xff becomes "ff".
    for (unsigned char c : s)
        out += fmt::format("{:02x}", c);
    return out;
}

// The inverse of hex, but spaces between bytes are allowed so that the tests can set header fields
// apart: "0000 05" gives the bytes 0, 0, 5. A space inside a pair of digits is not skipped, and a
// single digit left at the end is ignored.
std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        while (h[i] == ' ')
            i++;
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes one frame through a framer and returns the bytes it produced.
std::string encode(const Frame& f) {
    asio::io_context io;
    // One connection serves as reader and writer; its input can be empty because nothing is read
    // here.
    BytesConn c("");
    auto fr = NewFramer(c, c);
    auto r = runAwait(io, fr->WriteFrame(f));
    EXPECT_TRUE(r);
    EXPECT_EQ(c.writes, 1); // header and payload go out in one write
    return c.out;
}

} // namespace

TEST(Frame, EncodingsOnTheWire) {
    Data d;
    ASSERT_TRUE(d.Pack(1, asio::buffer("hello", 5), true, true));
    // 000005 is the length and 00000001 the stream id. The byte 13 between them holds type DATA
    // (1) in its upper half and FIN | SYN = 1 | 2 = 3 in its lower half.
    EXPECT_EQ(hex(encode(d)), "0000051300000001" + hex("hello"));
    EXPECT_EQ(d.Length(), 5u);
    EXPECT_TRUE(d.Fin() && d.Syn());

    Data bare;
    // A frame without payload has length 0 and is sent as its 8-byte header alone, here with only
    // FIN set.
    ASSERT_TRUE(bare.Pack(7, {}, true, false));
    EXPECT_EQ(hex(encode(bare)), "0000001100000007");

    Rst r;
    ASSERT_TRUE(r.Pack(5, ErrorCode::StreamClosed));
    EXPECT_EQ(hex(encode(r)), "000004000000000500000004");
    EXPECT_EQ(r.String(), "FRAME [TYPE: RST | LENGTH: 4 | STREAMID: 5 | FLAGS: 0 | BODY: 00000004]");

    WndInc w;
    ASSERT_TRUE(w.Pack(0x1f, 1000));
    EXPECT_EQ(hex(encode(w)), "00000420000000"
                              "1f000003e8");
    EXPECT_EQ(w.String(), "FRAME [TYPE: WNDINC | LENGTH: 4 | STREAMID: 1f | FLAGS: 0 | BODY: 000003e8]");

    GoAway g;
    // The id given to Pack travels in the payload, while the header's stream id is 0. The length
    // is 16: 4 bytes of last stream id, 4 of error code and 8 of debug text.
    ASSERT_TRUE(g.Pack(5, ErrorCode::NoError, asio::buffer("no error", 8)));
    EXPECT_EQ(hex(encode(g)), "0000103000000000"
                              "0000000500000000" +
                                  hex("no error"));
    EXPECT_EQ(g.String(), "FRAME [TYPE: GOAWAY | LENGTH: 16 | STREAMID: 0 | FLAGS: 0]");
    EXPECT_EQ(d.String(), "FRAME [TYPE: DATA | LENGTH: 5 | STREAMID: 1 | FLAGS: 3]");
}

TEST(Frame, PackRejectsInvalidValuesAndLeavesFrameUnchanged) {
    GoAway g;
    // The last stream id is payload, yet it must pass the same check of bit 31 as an id in a
    // header.
    auto e = g.Pack(0x80000000u, ErrorCode::NoError, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "invalid stream id: 2147483648");

    WndInc w;
    ASSERT_TRUE(w.Pack(3, 10));
    // These are the two values just outside the permitted range of 1 to 0x7FFFFFFF.
    for (std::uint32_t bad : {0u, 0x80000000u}) {
        auto r = w.Pack(3, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("invalid window increment: {}", bad));
    }
    // The rejected calls must leave the earlier increment of 10 in place, both in the accessor and
    // in the encoded bytes.
    EXPECT_EQ(w.WindowIncrement(), 10u);
    EXPECT_EQ(hex(encode(w)), "0000042000000003"
                              "0000000a");

    // 16777216 is 0xFFFFFF + 1, the smallest length that does not fit the 24-bit field.
    std::string big(16777216, 'x');
    Data d;
    ASSERT_TRUE(d.Pack(9, asio::buffer("ab", 2), false, false));
    auto r = d.Pack(1, asio::buffer(big), false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid length: 16777216");
    EXPECT_EQ(d.StreamId(), 9u);
    EXPECT_EQ(d.Length(), 2u);
    GoAway g2;
    // This body would fit by itself, but the 8 fixed bytes of GOAWAY count towards the length:
    // 16777208 + 8 = 16777216.
    auto r2 = g2.Pack(1, ErrorCode::NoError, asio::buffer(big.data(), 16777216 - 8));
    EXPECT_EQ(r2.error().message(), "invalid length: 16777216");

    Rst rst;
    auto r3 = rst.Pack(0x80000001u, ErrorCode::ProtocolError);
    EXPECT_EQ(r3.error().message(), "invalid stream id: 2147483649");
}

TEST(Framer, ReadsEveryTypeAndSkipsUnknownPayloads) {
    // DATA(3, SYN, "abc"), type 9 with 3 payload bytes, RST(3, code 0xFFFFFFFF),
    // WNDINC(0x80000005 with bit 31 set in the increment), GOAWAY(last 7, code 2, "dbg"),
    // GOAWAY with empty debug data, DATA with reserved flag bits.
    std::string in = unhex("00000312 00000003") + "abc" + unhex("00000390 00000001") + "xyz" +
                     unhex("00000400 00000003 ffffffff") + unhex("00000420 80000005 80000010") +
                     unhex("00000b30 00000000 00000007 00000002") + "dbg" +
                     unhex("00000830 00000000 00000001 00000000") + unhex("0000001c 00000009");
    // The frames must come out the same for each chunk size, whether a header is complete in the
    // buffer or has to be gathered from several reads.
    for (std::size_t chunk : {std::size_t(1), std::size_t(5), SIZE_MAX}) {
        asio::io_context io;
        BytesConn c(in, chunk);
        auto fr = NewFramer(c, c);
        // The lambda has no captures: parameters are copied into the coroutine's frame, whereas
        // captures would live in the lambda object.
        runAwait(io, [](Framer* fr, std::size_t chunk) -> Task<void> {
            auto r = co_await fr->ReadFrame();
            CO_ASSERT(r);
            CO_ASSERT((*r)->Type() == Type::Data);
            auto* d = static_cast<Data*>(*r);
            EXPECT_TRUE(d->Syn());
            EXPECT_FALSE(d->Fin());
            std::string p(3, '\0');
            auto full = co_await d->Reader().ReadFull(asio::buffer(p));
            EXPECT_TRUE(full);
            EXPECT_EQ(p, "abc");

            r = co_await fr->ReadFrame();
            CO_ASSERT(r);
            EXPECT_EQ(typeName((*r)->Type()), "UNKNOWN");
            EXPECT_EQ((*r)->Flags().bits, 0);
            // Without this the next ReadFrame would take "xyz" for the start of a header.
            auto disc = co_await static_cast<Unknown*>(*r)->PayloadReader().Discard();
            EXPECT_TRUE(disc);

            r = co_await fr->ReadFrame();
            CO_ASSERT(r);
            CO_ASSERT((*r)->Type() == Type::Rst);
            EXPECT_EQ(static_cast<std::uint32_t>(static_cast<Rst*>(*r)->ErrorCode()), 0xFFFFFFFFu);

            r = co_await fr->ReadFrame();
            CO_ASSERT(r);
            CO_ASSERT((*r)->Type() == Type::WndInc);
            EXPECT_EQ((*r)->StreamId(), 0x80000005u); // reserved bit accepted when read
            // 0x80000010 with bit 31 cleared is 0x10.
            EXPECT_EQ(static_cast<WndInc*>(*r)->WindowIncrement(), 0x10u);

            r = co_await fr->ReadFrame();
            CO_ASSERT(r);
            CO_ASSERT((*r)->Type() == Type::GoAway);
            auto* g = static_cast<GoAway*>(*r);
            EXPECT_EQ(g->LastStreamId(), 7u);
            EXPECT_EQ(g->ErrorCode(), ErrorCode::InternalError);
            std::string dbg(3, '\0');
            // The header says 0x0b = 11 bytes; the framer has read the 8 fixed ones, which leaves
            // 3 for the reader.
            auto dr = co_await g->Debug().ReadFull(asio::buffer(dbg));
            EXPECT_TRUE(dr);
            EXPECT_EQ(dbg, "dbg");

            r = co_await fr->ReadFrame();
            CO_ASSERT(r);
            EXPECT_EQ(static_cast<GoAway*>(*r)->Debug().remaining(), 0u);
            char x;
            // An exhausted payload reports ErrEOF by itself, although another frame follows on the
            // connection.
            auto empty = co_await static_cast<GoAway*>(*r)->Debug().Read(asio::buffer(&x, 1));
            EXPECT_TRUE(!empty && empty.error().is(ErrEOF));

            r = co_await fr->ReadFrame();
            CO_ASSERT(r);
            EXPECT_EQ((*r)->Flags().bits, 0xc); // reserved bits carried unchanged
            EXPECT_EQ((*r)->Length(), 0u);

            r = co_await fr->ReadFrame(); // end of stream at a frame boundary
            CO_ASSERT(!r);
            EXPECT_TRUE(r.error().err.is(ErrEOF));
            // No errorType: the end of the connection is not a validation failure.
            EXPECT_FALSE(r.error().errorType);
        }(fr.get(), chunk));
    }
}

// Each input breaks a single rule, so the expected message shows which check fired. The increment
// 80000000 counts as zero because its only set bit is the reserved one, and it is the one case
// confined to a stream.
TEST(Framer, ValidationFailures) {
    struct Case {
        const char* bytes;
        ErrorType type;
        const char* msg;
    } cases[] = {
        {"00000500 00000001 0000000000", ErrorType::ErrorFrameSize, "illegal RST frame length: 0x5"},
        {"00000400 00000000 00000001", ErrorType::ErrorProtocol, "RST stream id must not be zero"},
        {"00000010 00000000", ErrorType::ErrorProtocol, "DATA frame stream id must not be zero, got: 0"},
        {"00000320 00000001 000001", ErrorType::ErrorFrameSize, "illegal WNDINC frame length: 0x3"},
        {"00000420 00000000 00000001", ErrorType::ErrorProtocol, "WNDINC stream id must not be zero, got: 0"},
        {"00000420 00000005 80000000", ErrorType::ErrorProtocolStream,
         "WNDINC increment must not be zero, got: 0"},
        {"00000730 00000000 00000000000000", ErrorType::ErrorFrameSize, "illegal GOAWAY frame length: 0x7"},
        {"00000830 00000003 00000000 00000000", ErrorType::ErrorProtocol,
         "GOAWAY stream id must be zero, not: 3"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        BytesConn conn(unhex(c.bytes));
        auto fr = NewFramer(conn, conn);
        auto r = runAwait(io, fr->ReadFrame());
        ASSERT_FALSE(r) << c.msg;
        // This must hold before the optional is dereferenced in the next check.
        ASSERT_TRUE(r.error().errorType) << c.msg;
        EXPECT_EQ(*r.error().errorType, c.type) << c.msg;
        EXPECT_EQ(r.error().err.message(), c.msg);
        // The error carries its code as well as its type, and the two must agree.
        EXPECT_EQ(r.error().err.code(), static_cast<int>(codeFor(c.type)));
    }
}

TEST(Framer, EndOfStreamInsideHeaderOrPayloadIsUnexpected) {
    asio::io_context io;
    {
        BytesConn c(unhex("000005"));
        auto fr = NewFramer(c, c);
        // Three of the eight header bytes arrive, so the end no longer falls on a frame boundary.
        auto r = runAwait(io, fr->ReadFrame());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().err.is(ErrUnexpectedEOF));
    }
    {
        BytesConn c(unhex("00000400 00000003 0000")); // RST cut inside its code
        auto fr = NewFramer(c, c);
        auto r = runAwait(io, fr->ReadFrame());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().err.is(ErrUnexpectedEOF));
    }
    {
        BytesConn c(unhex("00000510 00000003") + "ab");
        auto fr = NewFramer(c, c);
        runAwait(io, [](Framer* fr) -> Task<void> {
            // The frame itself is read successfully, since DATA needs only its header. The missing
            // bytes show up when the payload is read.
            auto r = co_await fr->ReadFrame();
            EXPECT_TRUE(r);
            std::string p(5, '\0');
            // The request for 5 bytes matches the announced length, so it is the connection that
            // ends early, after 2 bytes.
            auto full = co_await static_cast<Data*>(*r)->Reader().ReadFull(asio::buffer(p));
            CO_ASSERT(!full);
            EXPECT_TRUE(full.error().is(ErrUnexpectedEOF));
        }(fr.get()));
    }
}

TEST(Framer, WriteFramesIsOneWrite) {
    asio::io_context io;
    BytesConn c("");
    auto fr = NewFramer(c, c);
    Data d1, d2;
    WndInc w;
    ASSERT_TRUE(d1.Pack(3, asio::buffer("one", 3), false, true));
    ASSERT_TRUE(w.Pack(4, 7));
    ASSERT_TRUE(d2.Pack(5, asio::buffer("two", 3), true, false));
    // The frames make five buffers, because the WNDINC frame is all head and has no body.
    const Frame* all[] = {&d1, &w, &d2};
    auto r = runAwait(io, fr->WriteFrames(all));
    ASSERT_TRUE(r);
    EXPECT_EQ(c.writes, 1);
    EXPECT_EQ(hex(c.out),
              "0000031200000003" + hex("one") + "000004200000000400000007" + "0000031100000005" + hex("two"));
}

TEST(Framer, BufferGrowsUnderLoadAndShrinksWhenReadsStaySmall) {
    // 2 MB of frames delivered in large pieces, then frames trickling in.
    std::string in;
    std::vector<std::string> payloads;
    for (int i = 0; i < 2200; i++) {
        // 2000 payloads of 1000 to 1006 bytes are followed by 200 payloads of 3 bytes.
        std::string p(i < 2000 ? 1000 + i % 7 : 3, static_cast<char>('a' + i % 26));
        // The first byte changes from frame to frame, so a lost or repeated frame fails the
        // comparison below.
        p[0] = static_cast<char>(i);
        Data d;
        EXPECT_TRUE(d.Pack(1 + 2 * (i % 5), asio::buffer(p), false, false));
        in.append(static_cast<const char*>(d.head().data()), d.head().size());
        in += p;
        payloads.push_back(p);
    }
    // Each of the last 200 frames takes 8 + 3 = 11 bytes, 2200 in all, or 220 reads of 10 bytes.
    // The part before them is about 2 MB: some 124 reads at 16 KiB, but the limit below leaves
    // only 30 + 10 for it.
    const std::size_t fast = in.size() - 200 * 11;
    asio::io_context io;
    BytesConn c(in, 10, fast);
    auto fr = NewFramer(c, c);
    runAwait(io, [](Framer* fr, const std::vector<std::string>* payloads) -> Task<void> {
        for (const auto& want : *payloads) {
            auto r = co_await fr->ReadFrame();
            CO_ASSERT(r && (*r)->Type() == Type::Data);
            std::string got((*r)->Length(), '\0');
            // Comparing every payload also shows that no bytes are lost when the input buffer is
            // replaced by one of another size.
            auto full = co_await static_cast<Data*>(*r)->Reader().ReadFull(asio::buffer(got));
            CO_ASSERT(full);
            CO_ASSERT(got == want);
        }
        auto end = co_await fr->ReadFrame();
        EXPECT_TRUE(!end && end.error().err.is(ErrEOF));
    }(fr.get(), &payloads));
    // Large pieces were read into a grown buffer: far fewer reads than 16 KiB
    // ones would need; the trickle needs one read per 10 bytes.
    EXPECT_LT(c.reads, int(fast / 65536) + 220 + 10);
}
