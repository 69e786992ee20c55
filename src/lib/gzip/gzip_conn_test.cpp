/*
 * Runs gzipConn over TCP pairs and checks how MaybeGzipConn chooses by protocol name. Wrapping
 * both ends with gz tests a round trip, while wrapping one end leaves the gzip bytes visible at
 * the other, where gzipOf and gunzip, built on zlib alone, act as the reference. Bulk data goes
 * through writeInPieces and readAll, awaited together so that the reader drains what the writer
 * sends. Failures come back as Result values, which lets a test compare the exact error.
 */
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/gzip/gzip_conn.h"
#include "log/log_testing.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <zlib.h>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// Text that compresses well, mixed with random bytes that do not.
std::string payload(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        if (rng() % 2) {
            s += "GET /api/tunnels/" + std::to_string(rng() % 1000) +
                 " HTTP/1.1\r\nHost: example.test\r\n\r\n";
        } else {
            for (int i = 0; i < 200; ++i)
                s.push_back(static_cast<char>(rng()));
        }
    }
    // The last chunk can run past n, by up to 199 bytes when it is a random one.
    s.resize(n);
    return s;
}

// One-shot gzip member of data, as any gzip writer makes it.
std::string gzipOf(const std::string& data) {
    z_stream z{};
    // Window bits 31 means 15, a 32 KiB window, plus 16, which selects the gzip header and trailer
    // instead of the zlib ones.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Asked after deflateInit2 so that the bound counts the gzip wrapper; with that much room a
    // single Z_FINISH call reaches Z_STREAM_END.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Decompresses every member of a gzip stream; nullopt when it is malformed or
// does not end at the end of a member.
std::optional<std::string> gunzip(const std::string& data) {
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int r = inflate(&z, Z_NO_FLUSH);
        // Collected before the result is examined, because the call that returns Z_STREAM_END can
        // also deliver a member's last bytes.
        out.append(buf, sizeof buf - z.avail_out);
        if (r == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            // inflateReset leaves next_in and avail_in alone, so decoding goes on at the first
            // byte after the finished member.
            inflateReset(&z);
            continue;
        }
        // Input that runs out inside a member ends here too: unable to make progress, inflate
        // returns Z_BUF_ERROR. Empty data does so on the first call.
        if (r != Z_OK) {
            inflateEnd(&z);
            return std::nullopt;
        }
    }
    inflateEnd(&z);
    return out;
}

// Takes piece sizes from the list in turn, then ends the write direction so that the reader gets
// its end of stream. Sizes 3, 1, 5000, 17 cut at offsets 3, 4, 5004 and 5021, where the list
// starts over. Only a pointer to the data is kept, so the string must outlive the task, and sizes
// must not be empty.
Task<Result<void>> writeInPieces(ConnPtr c, const std::string* data, std::vector<std::size_t> sizes) {
    std::size_t off = 0, i = 0;
    while (off < data->size()) {
        std::size_t n = std::min(sizes[i++ % sizes.size()], data->size() - off);
        auto w = co_await c->Write(asio::buffer(data->data() + off, n));
        if (!w) co_return fail(w.error());
        if (*w != n) co_return fail("short write");
        off += n;
    }
    co_return co_await c->CloseWrite();
}

// Everything until end of stream, read with buffers of the given sizes in
// turn. Fails with the error that ended the stream unless it was ErrEOF.
Task<Result<std::string>> readAll(ConnPtr c, std::vector<std::size_t> sizes) {
    std::string got;
    // One buffer, as large as the largest size, serves each read; a smaller turn is offered only
    // its first part.
    std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
    for (std::size_t i = 0;; ++i) {
        auto n = co_await c->Read(asio::buffer(buf.data(), sizes[i % sizes.size()]));
        if (!n) {
            if (n.error().is(ErrEOF)) co_return got;
            co_return fail(n.error());
        }
        got.append(buf.data(), *n);
    }
}

// Awaits writer and reader together, because a payload larger than the buffers in between would
// block a writer that nobody reads from. One round of write sizes adds up to 4260848 bytes, so a
// 24 MiB payload takes nearly six rounds.
Task<Result<void>> transfer(ConnPtr from, ConnPtr to, const std::string* data, std::string* got) {
    auto w = writeInPieces(from, data, {1, 7, 1000, 65536, 1 << 20, 3 << 20});
    auto r = readAll(to, {1, 13, 4096, 100000, 1 << 20});
    auto both = std::move(w) && std::move(r);
    auto [wr, rd] = co_await std::move(both);
    if (!wr) co_return fail(wr.error().wrap("write"));
    if (!rd) co_return fail(rd.error().wrap("read"));
    *got = std::move(*rd);
    co_return Result<void>{};
}

ConnPtr gz(ConnPtr c) {
    return std::make_shared<gzip::gzipConn>(std::move(c));
}

} // namespace

// Each direction is one long stream across 50 rounds, so state kept between messages is tested
// along with flushing. Requests grow from 9 bytes for round 0 to 1823 for round 49 (10 characters
// of text and 49 * 37 of filling).
TEST(GzipConn, EachWriteArrivesAtOnceBothWays) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [ta, tb] = co_await tcpPair();
        auto a = gz(ta), b = gz(tb);
        for (int i = 0; i < 50; ++i) {
            // The peer never closes, so each message must be readable on its
            // own: a missing flush shows up as a time-out here.
            std::string msg =
                "request " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 37), 'x');
            auto w = co_await a->Write(asio::buffer(msg));
            CO_ASSERT(w);
            EXPECT_EQ(*w, msg.size());
            std::string got(msg.size(), '\0');
            auto read = ReadFull(*b, asio::buffer(got));
            auto r = co_await withTimeout(std::move(read), 5s);
            CO_ASSERT_MSG(r, i << ": " << r.error().message());
            EXPECT_EQ(got, msg);

            std::string reply = "ok " + std::to_string(i);
            auto w2 = co_await b->Write(asio::buffer(reply));
            CO_ASSERT(w2);
            std::string got2(reply.size(), '\0');
            auto read2 = ReadFull(*a, asio::buffer(got2));
            auto r2 = co_await withTimeout(std::move(read2), 5s);
            CO_ASSERT_MSG(r2, i);
            EXPECT_EQ(got2, reply);
        }
    }());
}

TEST(GzipConn, LargePayloadsBothWaysAtOnce) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [ta, tb] = co_await tcpPair();
        auto a = gz(ta), b = gz(tb);
        // Different seeds give the directions different bytes, so data that landed in the wrong
        // one would not compare equal.
        const std::string ab = payload(24 << 20, 1), ba = payload(9 << 20, 2);
        std::string gotB, gotA;
        auto t1 = transfer(a, b, &ab, &gotB);
        auto t2 = transfer(b, a, &ba, &gotA);
        auto both = std::move(t1) && std::move(t2);
        auto all = withTimeout(std::move(both), 120s);
        auto r = co_await std::move(all);
        CO_ASSERT_MSG(r, r.error().message());
        auto [r1, r2] = *r;
        CO_ASSERT_MSG(r1, r1.error().message());
        CO_ASSERT_MSG(r2, r2.error().message());
        // Compared as a bool, so that a mismatch prints two sizes rather than megabytes of data.
        EXPECT_TRUE(gotB == ab) << gotB.size() << " of " << ab.size();
        EXPECT_TRUE(gotA == ba) << gotA.size() << " of " << ba.size();
    }());
}

TEST(GzipConn, SpeaksPlainGzip) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        // What we write is one ordinary gzip stream, flushed piece by piece.
        {
            auto [ta, tb] = co_await tcpPair();
            auto a = gz(ta);
            const std::string text = payload(1 << 20, 3);
            std::string raw;
            // Only the sending end is wrapped; tb is plain TCP, so raw collects the bytes as they
            // travel.
            auto t = transfer(a, tb, &text, &raw);
            auto r = co_await std::move(t);
            CO_ASSERT_MSG(r, r.error().message());
            auto plain = gunzip(raw);
            CO_ASSERT(plain);
            EXPECT_TRUE(*plain == text);
            // Text chunks of about 53 bytes mix evenly with random ones of 200, so only about a
            // fifth of the payload can shrink.
            EXPECT_LT(raw.size(), text.size());
        }
        // What any gzip writer sends, members one after the other and cut at
        // odd places, reads back whole.
        {
            auto [ta, tb] = co_await tcpPair();
            auto b = gz(tb);
            const std::string one = payload(300000, 4), two = "second member";
            const std::string wire = gzipOf(one) + gzipOf(two);
            std::string got;
            // Pieces of 3, 1 and 5000 bytes spread the first member's 10-byte gzip header over
            // three writes.
            auto w = writeInPieces(ta, &wire, {3, 1, 5000, 17});
            auto rd = readAll(b, {4096});
            auto both = std::move(w) && std::move(rd);
            auto [wr, rr] = co_await std::move(both);
            CO_ASSERT(wr);
            CO_ASSERT_MSG(rr, rr.error().message());
            EXPECT_TRUE(*rr == one + two);
            char c;
            auto again = co_await b->Read(asio::buffer(&c, 1));
            EXPECT_TRUE(!again && again.error().is(ErrEOF));
        }
    }());
}

// Sends 6 MiB of random bytes, about 10 MiB of text, then 1 MiB more of each, and judges by the
// size on the wire how much was compressed.
TEST(GzipConn, SwitchesBetweenCompressingAndStoring) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        // Random bytes do not shrink, so the writer stops compressing them;
        // text after them must compress again, and the whole stream must stay
        // one valid gzip stream across the switches.
        std::string random(6 << 20, '\0');
        std::mt19937_64 rng(11);
        for (auto& ch : random)
            ch = static_cast<char>(rng());
        std::string text;
        while (text.size() < (10u << 20))
            text += "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\n";
        // The second random part repeats the first MiB, but some 16 MiB later, far outside
        // deflate's 32 KiB window, so it cannot shrink to back-references.
        const std::string data = random + text + random.substr(0, 1 << 20) + text.substr(0, 1 << 20);

        auto [ta, tb] = co_await tcpPair();
        auto a = gz(ta);
        std::string raw;
        auto w = writeInPieces(a, &data, {65536});
        auto rd = readAll(tb, {65536});
        auto both = std::move(w) && std::move(rd);
        auto [wr, rr] = co_await std::move(both);
        CO_ASSERT(wr);
        CO_ASSERT(rr);
        auto plain = gunzip(*rr);
        CO_ASSERT(plain);
        EXPECT_TRUE(*plain == data);
        // Random parts cost their size (and little more), the text mostly
        // compresses: at most a few MiB of it went out stored.
        EXPECT_LT(rr->size(), (7u << 20) + (6u << 20)) << rr->size();
        EXPECT_GT(rr->size(), 7u << 20);
    }());
}

// Checks each mix of parts in three ways: the stream decodes to the input, its size shows that the
// text shrank, and the random parts appear in it unchanged.
TEST(GzipConn, NoticesCompressibleBytesRightAfterIncompressibleOnes) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        // A tunnel carries many streams: text that follows or sits between
        // random bytes (an image, TLS) must be compressed at once, while the
        // random bytes still go out stored (verbatim on the wire).
        std::string random(1 << 20, '\0');
        std::mt19937_64 rng(5);
        for (auto& ch : random)
            ch = static_cast<char>(rng());
        std::string text;
        while (text.size() < (1u << 20))
            text += "GET /api/requests/http?limit=" + std::to_string(rng() % 100) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:4040\r\nAccept: application/json\r\n\r\n";
        text.resize(1 << 20);
        const std::string randomPart = random.substr(0, 64 << 10), textPart = text.substr(0, 64 << 10);
        // A stretch of one kind of data, cut into writes of writeSize bytes. The pointer also
        // marks the kind: the totals below compare it with the addresses of the random strings.
        struct Part {
            const std::string* data;
            std::size_t writeSize;
        };
        struct Case {
            const char* name;
            std::vector<Part> parts;
        } cases[] = {
            {"text after random", {{&random, 65536}, {&text, 65536}}},
            {"small text writes after random", {{&random, 65536}, {&text, 300}}},
            {"text between random",
             {{&randomPart, 65536},
              {&textPart, 65536},
              {&randomPart, 65536},
              {&textPart, 65536},
              {&randomPart, 65536},
              {&textPart, 65536}}},
        };
        for (const auto& c : cases) {
            auto [ta, tb] = co_await tcpPair();
            auto a = gz(ta);
            std::string data;
            std::size_t randomBytes = 0, textBytes = 0, randomParts = 0;
            for (const auto& p : c.parts) {
                data += *p.data;
                bool isRandom = p.data == &random || p.data == &randomPart;
                (isRandom ? randomBytes : textBytes) += p.data->size();
                randomParts += isRandom;
            }
            // The lambda captures nothing and takes its inputs by value, since the coroutine can
            // run on after the lambda object is gone and parameters are what its frame keeps.
            auto w = [](ConnPtr a, std::vector<Part> parts) -> Task<Result<void>> {
                for (const auto& p : parts)
                    for (std::size_t off = 0; off < p.data->size(); off += p.writeSize) {
                        std::size_t n = std::min(p.writeSize, p.data->size() - off);
                        auto r = co_await a->Write(asio::buffer(p.data->data() + off, n));
                        if (!r) co_return fail(r.error());
                    }
                co_return co_await a->CloseWrite();
            }(a, c.parts);
            auto rd = readAll(tb, {65536});
            auto both = std::move(w) && std::move(rd);
            auto [wr, rr] = co_await std::move(both);
            CO_ASSERT_MSG(wr, c.name);
            CO_ASSERT_MSG(rr, c.name);
            auto plain = gunzip(*rr);
            CO_ASSERT_MSG(plain && *plain == data, c.name);
            // Allows random bytes one percent of growth and text a third of its size. The first
            // case must stay below 1048576 + 10485 + 349525 = 1408586 bytes.
            EXPECT_LT(rr->size(), randomBytes + randomBytes / 100 + textBytes / 3) << c.name;
            // Every random part went out stored.
            const std::string probe = random.substr(1000, 4096);
            // Stored blocks carry their bytes unchanged, so the probe, which lies in the first 64
            // KiB of the random data, turns up once per random part: once in the first two cases,
            // three times in the last.
            std::size_t verbatim = 0;
            for (auto at = rr->find(probe); at != std::string::npos; at = rr->find(probe, at + 1))
                ++verbatim;
            EXPECT_EQ(verbatim, randomParts) << c.name;
        }
    }());
}

TEST(GzipConn, BrokenStreams) {
    struct Case {
        const char* name;
        std::string wire;
        std::string error; // the error that ends reading, every time
    };
    const std::string good = gzipOf(payload(200000, 5));
    // The trailer is four bytes of CRC, then four of length, so size - 6 is the third CRC byte.
    // The compressed data stays valid and only the final check can fail.
    std::string badCheck = good;
    badCheck[badCheck.size() - 6] ^= 0x5a; // inside the CRC of the trailer
    // Only the empty case is a clean end: a connection that closes before the first header byte
    // reads as EOF, whereas half of the good stream stops inside compressed data.
    const Case cases[] = {
        {"not gzip", "this is not a gzip stream at all", "gzip: incorrect header check"},
        {"cut short", good.substr(0, good.size() / 2), "unexpected EOF"},
        {"bad check", badCheck, "gzip: incorrect data check"},
        {"empty", "", "EOF"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        runAwait(io, [](const Case* c) -> Task<void> {
            auto [ta, tb] = co_await tcpPair();
            auto b = gz(tb);
            auto w = co_await ta->Write(asio::buffer(c->wire));
            CO_ASSERT(w);
            auto cw = co_await ta->CloseWrite();
            CO_ASSERT(cw);
            auto rd = readAll(b, {65536});
            auto r = co_await withTimeout(std::move(rd), 10s);
            CO_ASSERT_MSG(r, c->name << ": hung");
            // readAll turns ErrEOF into success, so the empty case yields an empty string here;
            // the extra read below sees the EOF itself.
            if (c->error == "EOF") {
                EXPECT_TRUE(r->has_value()) << c->name;
                EXPECT_EQ(r->value(), "") << c->name;
            } else {
                CO_ASSERT_MSG(!(r->has_value()), c->name);
                EXPECT_EQ(r->error().message(), c->error) << c->name;
            }
            // The failure stays: later reads fail the same way without
            // waiting for the connection.
            char ch;
            auto again = co_await b->Read(asio::buffer(&ch, 1));
            CO_ASSERT_MSG(!(again), c->name);
            EXPECT_EQ(again.error().message(), c->error) << c->name;
        }(&c));
    }
}

// A read that times out must not count as a broken stream: unlike the errors in BrokenStreams, it
// leaves the decompressor usable.
TEST(GzipConn, TimeOutKeepsTheStream) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [ta, tb] = co_await tcpPair();
        auto a = gz(ta), b = gz(tb);
        auto w = co_await a->Write(asio::buffer("first", 5));
        CO_ASSERT(w);
        char buf[16];
        auto r1 = co_await b->Read(asio::buffer(buf));
        CO_ASSERT(r1);
        EXPECT_EQ(std::string(buf, *r1), "first");

        b->SetReadDeadline(Clock::now() + 20ms);
        auto r2 = co_await b->Read(asio::buffer(buf));
        CO_ASSERT(!(r2));
        EXPECT_TRUE(r2.error().is(ErrTimeout));

        // Without this the deadline, by now past, would fail the next read as well.
        b->SetReadDeadline(noDeadline);
        auto w2 = co_await a->Write(asio::buffer("second", 6));
        CO_ASSERT(w2);
        // These bytes continue the compressed stream begun with "first", so they decode only if
        // the decompressor kept its state through the time-out.
        auto r3 = co_await b->Read(asio::buffer(buf));
        CO_ASSERT_MSG(r3, r3.error().message());
        EXPECT_EQ(std::string(buf, *r3), "second");
    }());
}

// Takes one pair through a half close, a reply and a full close, then cuts a second pair short.
// The reply has to come before Close, as it proves that CloseWrite left the read side of a open.
TEST(GzipConn, HalfCloseAndClose) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [ta, tb] = co_await tcpPair();
        auto a = gz(ta), b = gz(tb);
        auto w = co_await a->Write(asio::buffer("last words", 10));
        CO_ASSERT(w);
        auto cw = co_await a->CloseWrite();
        CO_ASSERT(cw);
        auto after = co_await a->Write(asio::buffer("x", 1));
        EXPECT_TRUE(!after && after.error().is(ErrClosed));

        // Buffers of 4 bytes need at least three reads for the 10 bytes, so output left over from
        // one read must reach the next.
        auto rd = readAll(b, {4});
        auto got = co_await std::move(rd);
        CO_ASSERT_MSG(got, got.error().message());
        EXPECT_EQ(*got, "last words");

        // The other direction goes on.
        auto back = co_await b->Write(asio::buffer("reply", 5));
        CO_ASSERT(back);
        char buf[8];
        auto r = co_await a->Read(asio::buffer(buf));
        CO_ASSERT(r);
        EXPECT_EQ(std::string(buf, *r), "reply");

        EXPECT_EQ(a->LocalAddr(), ta->LocalAddr());
        EXPECT_EQ(a->RemoteAddr(), ta->RemoteAddr());
        EXPECT_TRUE(a->Close());
        auto rc = co_await a->Read(asio::buffer(buf));
        EXPECT_TRUE(!rc && rc.error().is(ErrClosed));
        auto wc = co_await a->Write(asio::buffer("x", 1));
        EXPECT_TRUE(!wc && wc.error().is(ErrClosed));

        // Closed without a trailer: the peer sees the stream cut short.
        auto [tc, td] = co_await tcpPair();
        auto c = gz(tc), d = gz(td);
        auto wx = co_await c->Write(asio::buffer("cut", 3));
        CO_ASSERT(wx);
        EXPECT_TRUE(c->Close());
        // Write flushed the three bytes, so they can be decoded, but without a trailer the end is
        // an error, and readAll then returns only that.
        auto tail = readAll(d, {8});
        auto rt = co_await std::move(tail);
        CO_ASSERT(!(rt));
        EXPECT_TRUE(rt.error().is(ErrUnexpectedEOF)) << rt.error().message();
    }());
}

// The name must end in "/gzip", slash included: "gzip" and "1/gzipx" leave the connection as it
// was, while "/gzip" alone is enough.
TEST(MaybeGzipConn, ByNegotiatedProtocol) {
    asio::io_context io;
    log::testing::Capture cap;
    auto logger = log::New("obj", "dialer");
    logger.SetHandler(cap.handler());
    const struct {
        const char* proto;
        bool gzip;
    } cases[] = {{"1/gzip", true}, {"/gzip", true}, {"2/gzip", true},  {"1", false},
                 {"", false},      {"gzip", false}, {"1/gzipx", false}};
    for (const auto& c : cases) {
        cap.lines.clear();
        // This socket is never connected; choosing and wrapping a connection needs no traffic.
        ConnPtr raw = std::make_shared<TcpConn>(asio::ip::tcp::socket(io));
        auto r = gzip::MaybeGzipConn(raw, c.proto, logger);
        ASSERT_TRUE(r);
        if (c.gzip) {
            auto* g = dynamic_cast<gzip::gzipConn*>(r->get());
            ASSERT_NE(g, nullptr) << c.proto;
            EXPECT_EQ(&g->inner(), raw.get());
            ASSERT_EQ(cap.lines.size(), 1u);
            EXPECT_NE(cap.lines[0].find("msg=\"negotiated compressed connection\""), std::string::npos)
                << cap.lines[0];
            EXPECT_NE(cap.lines[0].find(std::string("proto=") + c.proto), std::string::npos) << cap.lines[0];
        } else {
            EXPECT_EQ(r->get(), raw.get()) << c.proto;
            EXPECT_TRUE(cap.lines.empty());
        }
    }
}
