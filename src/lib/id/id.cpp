/*
 * Builds ids from the clock and a process-wide counter, and random values from the operating
 * system or a seeded generator. NewMono passes the time and the next count to monoAt, which packs
 * them into bytes. NewSecure runs the secureFrom loop over getrandom, and NewRand turns eight of
 * its bytes into the seed of the generator that sharedRand keeps.
 */
#include "lib/id/id.h"

#include "lib/base/hex.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/random.h>

namespace tavro::id {

namespace {

std::atomic<std::uint32_t> monoCounter{0};

void putBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

// Time 1 and counter 2 give the bytes 00 00 00 01 00 00 00 02.
Mono monoAt(std::uint64_t unixSeconds, std::uint32_t counter) {
    Mono m;
    putBE32(m.data(), static_cast<std::uint32_t>(unixSeconds));
    putBE32(m.data() + 4, counter);
    return m;
}

Mono NewMono() {
    // Unsigned arithmetic wraps at 2^32, as the counter should.
    std::uint32_t n = monoCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return monoAt(static_cast<std::uint64_t>(secs), n);
}

std::string NewMonoHex() {
    auto m = NewMono();
    return hex(m);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return hexText(bytes);
}

Result<std::vector<std::uint8_t>> secureFrom(const ByteSource& src, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        long r = src(out.data() + got, n - got);
        // A signal can interrupt the call before it delivers anything, so EINTR is tried again;
        // another error or a 0 ends the loop short of n.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got < n) return fail(fmt::format("Only generated {} random bytes, {} requested", got, n));
    return out;
}

Result<std::vector<std::uint8_t>> NewSecure(std::size_t n) {
    return secureFrom([](std::uint8_t* p, std::size_t len) -> long { return ::getrandom(p, len, 0); }, n);
}

std::uint64_t Rand::Uint64() {
    std::lock_guard lock(mu_);
    return src_();
}

std::int64_t Rand::Int63() {
    // The shift clears the top bit, so the cast cannot give a negative number.
    return static_cast<std::int64_t>(Uint64() >> 1);
}

std::int64_t Rand::Int63n(std::int64_t n) {
    if (n <= 0) std::abort(); // a caller's bug, never input
    std::lock_guard lock(mu_);
    std::uniform_int_distribution<std::int64_t> d(0, n - 1);
    return d(src_);
}

double Rand::Float64() {
    // 53 random bits scaled into [0, 1): every value exactly representable,
    // and 1.0 never produced.
    return static_cast<double>(Uint64() >> 11) * 0x1.0p-53;
}

Rand NewRand() {
    auto b = NewSecure(8);
    if (!b) {
        std::fprintf(stderr, "fatal: seeding random numbers: %s\n", b.error().message().c_str());
        std::abort();
    }
    std::uint64_t v = 0;
    // Going from byte 7 down to byte 0 leaves byte 0 lowest: 01 followed by seven zero bytes gives
    // 1.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
    return Rand(static_cast<std::int64_t>(v));
}

Rand& sharedRand() {
    static Rand r = NewRand();
    return r;
}

} // namespace tavro::id
