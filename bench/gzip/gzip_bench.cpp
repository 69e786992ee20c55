// Throughput of one stream through the gzip connection over loopback TCP, as
// a ratio against the same transfer over the bare TCP connection, for traffic
// that compresses well (HTTP text) and traffic that does not (random bytes,
// like TLS or media behind a tunnel), and for text against the floor of any
// gzip connection: the same compression and decompression done in memory
// with plain zlib, no connection at all. Random bytes are also set against
// that floor run on them (what storing them saves over compressing them) and
// against a connection that stores everything (what judging them costs).
// Last, the bytes on the wire for text that follows random bytes on the same
// connection, against the same text alone: a tunnel carries both at once.
// Writes are 64 KiB, the size of a batched multiplexer write; reads use 64 KiB
// buffers. Each timed case runs several times in turn and its best run
// counts, since the machine is shared.
#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/gzip/gzip_conn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int runs = 5;
constexpr std::size_t writeSize = 64 * 1024;

struct Segment {
    const std::string* block; // sent over and over
    std::size_t total;
};

Task<Result<void>> sender(ConnPtr c, std::vector<Segment> segments) {
    for (const auto& seg : segments) {
        std::size_t sent = 0;
        while (sent < seg.total) {
            std::size_t off = sent % seg.block->size();
            std::size_t n = std::min({writeSize, seg.total - sent, seg.block->size() - off});
            auto w = co_await c->Write(asio::buffer(seg.block->data() + off, n));
            if (!w) co_return fail(w.error());
            sent += n;
        }
    }
    co_return co_await c->CloseWrite();
}

Task<Result<std::size_t>> receiver(ConnPtr c) {
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    for (;;) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) {
            if (n.error().is(ErrEOF)) co_return got;
            co_return fail(n.error());
        }
        got += *n;
    }
}

// Seconds for one transfer of total bytes; level < 0 means bare TCP.
Task<double> transfer(const std::string* block, std::size_t total, int level) {
    auto [a, b] = co_await tcpPair();
    if (level >= 0) {
        a = std::make_shared<gzip::gzipConn>(a, level);
        b = std::make_shared<gzip::gzipConn>(b, level);
    }
    auto t0 = Clock::now();
    auto s = sender(a, {{block, total}});
    auto r = receiver(b);
    auto both = std::move(s) && std::move(r);
    auto [sr, rr] = co_await std::move(both);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!sr || !rr || *rr != total) {
        std::fprintf(stderr, "transfer failed\n");
        std::exit(1);
    }
    a->Close();
    b->Close();
    co_return secs;
}

// Bytes on the wire for the segments sent through a gzip connection at level.
Task<std::size_t> wireBytes(std::vector<Segment> segments, int level) {
    auto [a, b] = co_await tcpPair();
    a = std::make_shared<gzip::gzipConn>(a, level);
    std::size_t plain = 0;
    for (const auto& seg : segments)
        plain += seg.total;
    auto s = sender(a, std::move(segments));
    auto r = receiver(b);
    auto both = std::move(s) && std::move(r);
    auto [sr, rr] = co_await std::move(both);
    if (!sr || !rr || *rr == 0 || plain == 0) {
        std::fprintf(stderr, "transfer failed\n");
        std::exit(1);
    }
    a->Close();
    b->Close();
    co_return *rr;
}

// Seconds to compress total bytes of block in writeSize pieces, each flushed,
// and to decompress them again into a 64 KiB buffer, all in memory.
double zlibFloor(const std::string& block, std::size_t total, int level) {
    z_stream d{}, i{};
    deflateInit2(&d, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&i, 31);
    std::vector<unsigned char> comp(deflateBound(&d, writeSize) + 64), plain(64 * 1024);
    auto t0 = Clock::now();
    for (std::size_t sent = 0; sent < total;) {
        std::size_t off = sent % block.size();
        std::size_t n = std::min({writeSize, total - sent, block.size() - off});
        d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data() + off));
        d.avail_in = static_cast<uInt>(n);
        d.next_out = comp.data();
        d.avail_out = static_cast<uInt>(comp.size());
        deflate(&d, Z_SYNC_FLUSH);
        i.next_in = comp.data();
        i.avail_in = static_cast<uInt>(comp.size() - d.avail_out);
        while (i.avail_in > 0) {
            i.next_out = plain.data();
            i.avail_out = static_cast<uInt>(plain.size());
            inflate(&i, Z_NO_FLUSH);
        }
        sent += n;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    deflateEnd(&d);
    inflateEnd(&i);
    return secs;
}

std::string httpText(std::size_t n) {
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) {
        s += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Mon, 14 Dec 2026 09:05:";
        s += std::to_string(rng() % 60) + " GMT\r\n\r\n{\"id\":" + std::to_string(rng()) +
             ",\"name\":\"tunnel\",\"public_url\":\"https://" + std::to_string(rng() % 100000) +
             ".example.test\"}\n";
    }
    s.resize(n);
    return s;
}

std::string randomBytes(std::size_t n) {
    std::mt19937_64 rng(9);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    if (mib == 0) mib = 1;
    const std::size_t total = mib << 20;
    const std::string text = httpText(8 << 20), noise = randomBytes(8 << 20);

    struct Case {
        const char* name;
        const std::string* data;
        int level;
        double best = 1e9;
    } cases[] = {
        {"tcp text", &text, -1},     {"gzip1 text", &text, 1},    {"gzip6 text", &text, 6},
        {"tcp random", &noise, -1},  {"gzip1 random", &noise, 1}, {"gzip6 random", &noise, 6},
        {"gzip0 random", &noise, 0},
    };
    asio::io_context io;
    double floorBest = 1e9, noiseFloorBest = 1e9;
    for (int run = 0; run < runs; ++run) {
        for (auto& c : cases)
            c.best = std::min(c.best, runAwait(io, transfer(c.data, total, c.level)));
        floorBest = std::min(floorBest, zlibFloor(text, total, 1));
        noiseFloorBest = std::min(noiseFloorBest, zlibFloor(noise, total, 1));
    }

    // Text after random bytes: what the text adds to the wire over the random
    // bytes alone, as a share of the text, next to the share for text alone.
    constexpr std::size_t part = 1 << 20;
    const std::size_t noiseWire = runAwait(io, wireBytes({{&noise, part}}, 1));
    const std::size_t bothWire = runAwait(io, wireBytes({{&noise, part}, {&text, part}}, 1));
    const std::size_t textWire = runAwait(io, wireBytes({{&text, part}}, 1));
    const std::size_t afterWire = bothWire - std::min(bothWire, noiseWire);
    const double afterRatio = static_cast<double>(afterWire) / part;
    const double aloneRatio = static_cast<double>(textWire) / part;

    auto mibs = [&](const Case& c) { return static_cast<double>(mib) / c.best; };
    const double floorMibs = static_cast<double>(mib) / floorBest;
    const double noiseFloorMibs = static_cast<double>(mib) / noiseFloorBest;
    for (const auto& c : cases)
        std::printf("%-14s %8.1f MiB/s\n", c.name, mibs(c));
    std::printf("%-14s %8.1f MiB/s\n", "zlib1 in memory", floorMibs);
    std::printf("%-14s %8.1f MiB/s\n", "zlib1 in memory, random", noiseFloorMibs);
    std::printf("1 MiB text after 1 MiB random: %zu wire bytes; alone: %zu\n", bothWire - noiseWire,
                textWire);
    std::printf("text_vs_zlib_floor=%.3f text_vs_tcp=%.3f random_vs_tcp=%.3f level6_text_vs_level1=%.3f "
                "level6_random_vs_level1=%.3f\n",
                mibs(cases[1]) / floorMibs, mibs(cases[1]) / mibs(cases[0]), mibs(cases[4]) / mibs(cases[3]),
                mibs(cases[2]) / mibs(cases[1]), mibs(cases[5]) / mibs(cases[4]));
    std::printf("random_vs_zlib1_random=%.3f random_vs_stored=%.3f text_after_random_wire_ratio=%.3f "
                "text_alone_wire_ratio=%.3f\n",
                mibs(cases[4]) / noiseFloorMibs, mibs(cases[4]) / mibs(cases[6]), afterRatio, aloneRatio);
}
