/*
 * Tests the base library: errors, address splitting, TCP connections, coroutine helpers and the
 * text encoders. Tests that wait on something build their own io_context and run a single
 * coroutine on it through runAwait, so no loop or connection is shared between tests. Inside those
 * coroutines the checks are EXPECT only, because a failing ASSERT executes a plain return, which a
 * coroutine may not contain. The table tests print the input or the wanted text of a failing case.
 */
#include "lib/base/async.h"
#include "lib/base/base64.h"
#include "lib/base/json_number.h"
#include "lib/base/json_string.h"
#include "lib/base/strings.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/base/version.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace tavro;
using namespace std::chrono_literals;

TEST(Error, SentinelsCompareByIdentityNotText) {
    // Has the same text as the end-of-stream sentinel on purpose: only the identity of the kind
    // may decide the match.
    static constexpr ErrorKind other{"EOF"};
    Error e = ErrEOF;
    EXPECT_TRUE(e.is(ErrEOF));
    EXPECT_FALSE(e.is(other));
    EXPECT_FALSE(Error("EOF").is(ErrEOF));
    // Wrapping puts context in front of the message but must keep the kind, so callers can still
    // test for the sentinel.
    auto w = e.wrap("reading");
    EXPECT_EQ(w.message(), "reading: EOF");
    EXPECT_TRUE(w.is(ErrEOF));
}

// An IPv6 address needs brackets, since "::1:80" does not show where the port begins. A missing
// port gives an empty one, and an empty host before a port is accepted.
TEST(SplitHostPort, Cases) {
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"127.0.0.1:80", true, "127.0.0.1", "80"},
        {"[::1]:443", true, "::1", "443"},
        {"localhost", true, "localhost", ""},
        {"[::1]", true, "::1", ""},
        {"::1:80", false, "", ""},
        {"[::1", false, "", ""},
        {":8080", true, "", "8080"},
    };
    for (const auto& c : cases) {
        auto r = splitHostPort(c.in);
        // ASSERT rather than EXPECT: the lines below dereference r, which must not happen when it
        // holds an error.
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        if (!c.ok) continue;
        EXPECT_EQ(r->host, c.host) << c.in;
        EXPECT_EQ(r->port, c.port) << c.in;
    }
}

TEST(TcpConn, CopiesHalfClosesAndTimesOut) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto [a, b] = co_await tcpPair();
        EXPECT_EQ(a->RemoteAddr(), b->LocalAddr());
        // Two buffers of 6 and 5 bytes, so the gathered write has to report 11 and the reader must
        // see them joined in order.
        std::array<asio::const_buffer, 2> parts{asio::buffer("hello ", 6), asio::buffer("world", 5)};
        auto w = co_await a->Writev(parts);
        EXPECT_EQ(w.value(), 11u);
        // Ends only the direction from a to b; b meets the end of stream after the 11 bytes, and a
        // can still read.
        auto cw = co_await a->CloseWrite();
        EXPECT_TRUE(cw);

        std::string got(11, '\0');
        auto full = co_await ReadFull(*b, asio::buffer(got));
        EXPECT_TRUE(full);
        EXPECT_EQ(got, "hello world");
        char c;
        auto eof = co_await b->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!eof && eof.error().is(ErrEOF));

        // The other direction still works after the half close.
        auto wx = co_await b->Write(asio::buffer("x", 1));
        EXPECT_TRUE(wx);
        auto n = co_await a->Read(asio::buffer(&c, 1));
        EXPECT_EQ(n.value(), 1u);

        // Nothing more is sent to a, so only the deadline can end this read.
        a->SetReadDeadline(Clock::now() + 20ms);
        auto t = co_await a->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!t && t.error().is(ErrTimeout));

        EXPECT_TRUE(a->Close());
        EXPECT_FALSE(a->Close());
        // The deadline set above has passed by now, yet the read has to report the close and not a
        // time-out.
        auto closed = co_await a->Read(asio::buffer(&c, 1));
        EXPECT_TRUE(!closed && closed.error().is(ErrClosed));
    }());
}

// Reads that emptied the socket, followed by bytes, an end of stream or a
// reset in every order with the next read. The event loop reports readiness
// by edges: a read that waits for a report which already came never ends, so
// any shortcut around the attempt before a wait must keep all of these.
TEST(TcpConn, ReadsAfterShortReadsMissNothing) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [a, b] = co_await tcpPair();
        // Larger than any text sent here, so each successful read comes up short and empties the
        // socket.
        char buf[16];
        // Returns a failure as text, so that a comparison with the expected bytes shows the error
        // itself.
        auto readText = [&]() -> Task<std::string> {
            auto n = co_await b->Read(asio::buffer(buf));
            co_return n ? std::string(buf, *n) : "error: " + n.error().message();
        };

        (void)co_await a->Write(asio::buffer("abc", 3));
        auto s1 = co_await readText();
        EXPECT_EQ(s1, "abc");
        // Bytes written before the next read starts.
        (void)co_await a->Write(asio::buffer("de", 2));
        auto s2 = co_await readText();
        EXPECT_EQ(s2, "de");
        // Bytes written while the read waits.
        spawn(ex, [](ConnPtr a) -> Task<void> {
            // Gives the read below time to find the socket empty and start waiting.
            co_await sleepFor(5ms);
            (void)co_await a->Write(asio::buffer("fgh", 3));
        }(a));
        auto s3 = co_await readText();
        EXPECT_EQ(s3, "fgh");

        // A waiting read given up at its deadline; the next read still gets
        // what comes later.
        b->SetReadDeadline(Clock::now() + 10ms);
        auto t = co_await b->Read(asio::buffer(buf));
        EXPECT_TRUE(!t && t.error().is(ErrTimeout));
        // Without this the deadline that has already passed would still apply to the next read.
        b->SetReadDeadline(noDeadline);
        (void)co_await a->Write(asio::buffer("ij", 2));
        auto s4 = co_await readText();
        EXPECT_EQ(s4, "ij");

        // End of stream after a short read, and end of stream already
        // there when a read takes the last bytes: no later report comes.
        (void)co_await a->Write(asio::buffer("k", 1));
        auto s5 = co_await readText();
        EXPECT_EQ(s5, "k");
        (void)co_await a->Write(asio::buffer("lm", 2));
        (void)co_await a->CloseWrite();
        // Lets both the bytes and the end of stream arrive before the read, which then takes "lm"
        // with the end already behind it.
        co_await sleepFor(5ms);
        auto s6 = co_await readText();
        EXPECT_EQ(s6, "lm");
        // The limit turns a missed wake-up into a failed check. The outer result belongs to the
        // time limit, the inner one to the read, so the check wants success outside and ErrEOF
        // inside.
        auto eof = co_await withTimeout(b->Read(asio::buffer(buf)), 5s);
        EXPECT_TRUE(eof && !*eof && eof->error().is(ErrEOF));

        // A reset already there when a read takes the last bytes: the next
        // read reports it (no later report comes for it either).
        auto [e, f] = co_await tcpPair();
        (void)co_await f->Write(asio::buffer("?", 1));
        // The "?" must have reached e before e closes, since unread input is what makes the close
        // a reset.
        co_await sleepFor(5ms);
        (void)co_await e->Write(asio::buffer("xyz", 3));
        (void)e->Close(); // with "?" unread: a reset, not a FIN
        co_await sleepFor(5ms);
        auto xyz = co_await f->Read(asio::buffer(buf));
        EXPECT_EQ(xyz.value_or(0), 3u);
        auto reset = co_await withTimeout(f->Read(asio::buffer(buf)), 5s);
        // Asks for some error within the limit, without fixing which kind a reset gives.
        EXPECT_TRUE(reset && !*reset);

        // Closing the connection ends a read that waits.
        auto [c, d] = co_await tcpPair();
        (void)co_await c->Write(asio::buffer("x", 1));
        auto x = co_await d->Read(asio::buffer(buf));
        EXPECT_EQ(x.value(), 1u);
        // The connection is a parameter, not a capture: parameters are kept in the coroutine's
        // frame, while the lambda object is gone once this statement ends.
        spawn(ex, [](ConnPtr d) -> Task<void> {
            co_await sleepFor(5ms);
            (void)d->Close();
        }(d));
        auto closed = co_await d->Read(asio::buffer(buf));
        EXPECT_TRUE(!closed && closed.error().is(ErrClosed));
    }());
}

// Both directions at once, in pieces of many sizes read into buffers of many
// sizes, so that reads are full, short and waiting in every mix; a missed
// wake-up shows as a time-out here instead of a hang.
TEST(TcpConn, MixedSizesBothWaysArriveWhole) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [a, b] = co_await tcpPair();
        // 3 << 20 is 3145728 bytes in each direction. Being static, it can be used by the lambdas
        // below without a capture.
        static constexpr std::size_t total = 3 << 20;
        // Sends total bytes in pieces of 1 to 70000. The sizes come from a fixed number sequence,
        // so a run repeats the same ones: seed 1 starts with a piece of 40655 bytes. The byte at
        // stream position p is p * 7 + seed modulo 256, so it depends on the position and not on
        // the piece.
        auto send = [](ConnPtr c, std::uint32_t seed) -> Task<void> {
            std::vector<std::uint8_t> chunk(70000);
            std::size_t sent = 0;
            std::uint32_t x = seed;
            while (sent < total) {
                x = x * 1103515245u + 12345u;
                std::size_t k = std::min<std::size_t>(1 + (x >> 8) % chunk.size(), total - sent);
                for (std::size_t i = 0; i < k; i++)
                    chunk[i] = static_cast<std::uint8_t>((sent + i) * 7 + seed);
                // The count below advances by k, which relies on a successful write having taken
                // the whole piece.
                auto w = co_await c->Write(asio::buffer(chunk.data(), k));
                if (!w) co_return;
                sent += k;
                // A sleep of zero gives the loop a turn after some of the pieces, which varies how
                // writes and reads interleave.
                if ((x >> 4) % 5 == 0) co_await sleepFor(0ms);
            }
        };
        auto receive = [](ConnPtr c, std::uint32_t seed) -> Task<std::size_t> {
            std::vector<std::uint8_t> buf(100000);
            std::size_t got = 0, bad = 0;
            // Starts from another value than the sender, so the read sizes do not follow the piece
            // sizes.
            std::uint32_t x = seed * 31 + 1;
            while (got < total) {
                x = x * 1103515245u + 12345u;
                std::size_t want = 1 + (x >> 8) % buf.size();
                auto n = co_await c->Read(asio::buffer(buf.data(), want));
                if (!n) break;
                for (std::size_t i = 0; i < *n; i++)
                    bad += buf[i] != static_cast<std::uint8_t>((got + i) * 7 + seed);
                got += *n;
            }
            // A single wrong byte turns the result into 0, so comparing with total checks content
            // and length at once.
            co_return bad == 0 ? got : 0;
        };
        spawn(ex, send(a, 1));
        spawn(ex, send(b, 2));
        // Each receiver takes the seed of the sender at the other end: b reads what a sent with 1.
        // Both run together, and one that times out counts as 0.
        auto [there, back] = co_await (withTimeout(receive(b, 1), 20s) && withTimeout(receive(a, 2), 20s));
        EXPECT_EQ(there.value_or(0), total);
        EXPECT_EQ(back.value_or(0), total);
    }());
}

TEST(Async, TimeoutSignalsAndWaitGroup) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto slow = withTimeout(sleepFor(1h), 10ms);
        auto r = co_await std::move(slow);
        EXPECT_TRUE(!r && r.error().is(ErrTimeout));
        // A point in time works as the limit, and an operation that finishes
        // first keeps its own result.
        auto late = withTimeout(sleepFor(1h), Clock::now() + 10ms);
        auto r2 = co_await std::move(late);
        EXPECT_TRUE(!r2 && r2.error().is(ErrTimeout));
        auto quick = withTimeout(sleepFor(1ms), Clock::now() + 1h);
        auto r3 = co_await std::move(quick);
        // The outer result says that the limit was not reached, the inner true that the sleep ran
        // to its end uncancelled.
        EXPECT_TRUE(r3 && *r3);

        auto ex = co_await asio::this_coro::executor;
        Signal s(ex, 1);
        EXPECT_TRUE(trySend(s));
        EXPECT_FALSE(trySend(s)); // capacity 1: notices collapse
        bool got1 = co_await recv(s);
        EXPECT_TRUE(got1);

        WaitGroup wg(ex);
        int finished = 0;
        for (int i = 0; i < 3; i++) {
            // Counted before the task starts, so the wait below cannot find zero while tasks are
            // still to come.
            wg.add();
            // The pointers to locals stay valid because this coroutine waits for the group before
            // it leaves the scope.
            spawn(ex, [](WaitGroup* wg, int* finished, int i) -> Task<void> {
                co_await sleepFor(std::chrono::milliseconds(i));
                // Must come before done(), which may release the waiting test that reads this
                // count.
                ++*finished;
                wg->done();
            }(&wg, &finished, i));
        }
        co_await wg.wait();
        EXPECT_EQ(finished, 3);
    }());
}

TEST(QuotedText, EscapesLikeTheQuotedFormat) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"assets/credits.txt", "\"assets/credits.txt\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r\x01\x7f", "\"\\n\\t\\r\\x01\\x7f\""},
        {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
        {"\xff\xc3", "\"\\xff\\xc3\""},
        {"\xc2\x85", "\"\\u0085\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quotedText(c.in), c.out) << c.in;
}

TEST(QueryEscape, KeepsUnreservedBytesAndEscapesTheRest) {
    EXPECT_EQ(queryEscape("a-b_c.d~e"), "a-b_c.d~e");
    // A space becomes a plus sign, and the last letter is escaped as its two UTF-8 bytes, C3 and
    // A9.
    EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

// The plain form reaches down to 1e-6 and ends below 1e21. The 32-bit flag matters for 0.1: the
// nearest float, written as a double, would need many more digits.
TEST(JsonFloat, ShortestFormWithExponentOutsideThePlainRange) {
    struct {
        double in;
        bool is32;
        const char* out;
    } cases[] = {
        {0.5, false, "0.5"},           {-0.0, false, "-0"},    {1e-6, false, "0.000001"},
        {1e-7, false, "1e-7"},         {1e21, false, "1e+21"}, {123456789e15, false, "1.23456789e+23"},
        {2.5e-300, false, "2.5e-300"}, {0.1, true, "0.1"},     {1e-7, true, "1e-7"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(appendJsonFloat(c.in, c.is32, out));
        EXPECT_EQ(out, c.out) << c.in;
    }
    // JSON has no form for NaN or infinity; both calls share this string to show that a refusal
    // appends nothing.
    std::string out;
    EXPECT_FALSE(appendJsonFloat(std::nan(""), false, out));
    EXPECT_FALSE(appendJsonFloat(-INFINITY, true, out));
    EXPECT_EQ(out, "");
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
    // Lengths 1, 2, 3 and 10 cover both kinds of padding and none; the 0xff byte shows that the
    // input need not be text.
    for (std::string_view bytes : {"a", "ab", "abc", "user:pass\xff"}) {
        std::string b(bytes);
        auto back = decodeBase64(encodeBase64(b), 64);
        ASSERT_TRUE(back) << b;
        EXPECT_EQ(*back, b);
    }
    EXPECT_EQ(encodeBase64("user:password"), "dXOdmcazLCVlf29zKA==");
    EXPECT_EQ(encodeBase64(""), "");
    EXPECT_EQ(encodeBase64("f"), "Zg==");
    EXPECT_EQ(encodeBase64("fo"), "Zm8=");
    EXPECT_EQ(encodeBase64("foo"), "Zm9v");
    EXPECT_EQ(encodeBase64("hello"), "aGVsbG8=");
    // Existing text must survive the append, and four bytes exercise a full group followed by a
    // padded tail.
    std::string out = "x";
    appendBase64(out, "foob");
    EXPECT_EQ(out, "xZm9vYg==");
    // In turn: empty, three characters long, a character outside the alphabet, and 18 characters
    // with the padding left off.
    for (std::string_view bad : {"", "abc", "ab!=", "dXNlcjpwYXNzd29yZA"})
        EXPECT_FALSE(decodeBase64(bad, 64)) << bad;
    // Well-formed text of 20 characters, refused only for exceeding the limit of 16.
    EXPECT_FALSE(decodeBase64("dXOdmcazLCVlf29zKA==", 16));
}

TEST(Version, TextIsTheProjectVersion) {
    // This literal has to change together with the project version.
    EXPECT_EQ(versionText, "2.2.8");
    EXPECT_EQ(versionText, TAVRO_PROJECT_VERSION);
    EXPECT_EQ(versionMajor, "2");
    // Joined by one dot the two parts give the whole text, so versionMinor holds everything after
    // the first dot, here "2.8".
    EXPECT_EQ(std::string(versionMajor) + "." + std::string(versionMinor), versionText);
}

TEST(JsonString, EscapesForHtmlAndScriptsAndReplacesInvalidUtf8) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"<b>", R"("\u003cb\u003e")"},
        {"a&b", R"("a\u0026b")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""}, // valid UTF-8 kept as is
        {"a\xffz", R"("a\ufffdz")"},                                  // stray byte
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                            // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                  // surrogate
        {"\xe2\x82", R"("\ufffd\ufffd")"},                            // cut short
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.want) << c.want;
    }
}
