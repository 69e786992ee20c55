// Identifiers and random sources: time-ordered ids for inspection entries,
// bytes from the operating system's secure source, and seeded pseudo-random
// generators that several tasks may share.
#pragma once

#include "lib/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tavro::id {

// 8 bytes: the Unix time in seconds (truncated to 32 bits) then a process-wide
// counter, both big-endian. As hexadecimal text these sort by creation time
// and, within one second, by creation order.
using Mono = std::array<std::uint8_t, 8>;

Mono NewMono();
// The 16 lower-case hexadecimal digits of NewMono().
std::string NewMonoHex();
// The id for a given time and counter value; NewMono() is this with the
// current time and the next counter value.
Mono monoAt(std::uint64_t unixSeconds, std::uint32_t counter);

// Lower-case hexadecimal text of bytes.
std::string hex(std::span<const std::uint8_t> bytes);

// n bytes from the operating system's secure random source. Fails with "Only
// generated %d random bytes, %d requested" when the source delivers fewer.
Result<std::vector<std::uint8_t>> NewSecure(std::size_t n);

// n bytes from a source that may deliver fewer bytes than asked per call (it
// returns the count, 0 when it has no more, or -1 with errno set); retries
// interrupted and short reads, and fails as NewSecure does when the source
// gives up early. NewSecure is this over getrandom(2).
using ByteSource = std::function<long(std::uint8_t* buf, std::size_t n)>;
Result<std::vector<std::uint8_t>> secureFrom(const ByteSource& src, std::size_t n);

// A pseudo-random generator safe for use from several threads: a mutex
// guards the source.
class Rand {
public:
    explicit Rand(std::int64_t seed) : src_(static_cast<std::uint64_t>(seed)) {}
    Rand(const Rand&) = delete;
    Rand& operator=(const Rand&) = delete;

    std::uint64_t Uint64();
    // A non-negative 63-bit number.
    std::int64_t Int63();
    // Uniform in [0, n); n must be positive.
    std::int64_t Int63n(std::int64_t n);
    // Uniform in [0, 1).
    double Float64();

private:
    std::mutex mu_;
    std::mt19937_64 src_;
};

// A generator seeded with the first 8 bytes of NewSecure(8) read as a
// little-endian signed 64-bit number. Without a secure source the agent
// cannot run safely, so its failure ends the process.
Rand NewRand();

// The process-wide generator, created by NewRand() on first use.
Rand& sharedRand();

} // namespace tavro::id
