/*
 * Checks ids built from a time and a counter, random bytes from the secure source, and the seeded
 * generator. What NewMonoHex returns depends on the clock and on earlier calls, so its ids are
 * compared with each other, while monoAt takes both parts as arguments and is checked against
 * fixed text. secureFrom takes its byte source as a parameter, which lets short and failing reads
 * be played out on purpose.
 */
#include "lib/id/id.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace tavro;

namespace {

// Whole seconds since the epoch, the fraction cut off, to compare with the time part of an id.
std::uint64_t nowSeconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

} // namespace

TEST(NewMono, TimeThenCounterBigEndian) {
    EXPECT_EQ(id::hex(id::monoAt(0x5f5e1000, 1)), "5f5e100000000001");
    // Time truncated to 32 bits; the counter's full range.
    EXPECT_EQ(id::hex(id::monoAt(0x1'0000'0005ULL, 0xffffffffu)), "00000005ffffffff");
}

TEST(NewMono, SameSecondDiffersByOneAndCarriesTheTime) {
    // Retry when a second boundary falls between the two calls.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto before = nowSeconds();
        auto a = id::NewMonoHex();
        auto b = id::NewMonoHex();
        auto after = nowSeconds();
        // Equal prefixes show that the ids share a second; an unchanged clock reading around them
        // shows which second it is, so the exact comparison below holds.
        if (a.substr(0, 8) != b.substr(0, 8) || before != after) continue;
        ASSERT_EQ(a.size(), 16u);
        EXPECT_EQ(a.substr(0, 8), fmt::format("{:08x}", static_cast<std::uint32_t>(before)));
        auto ca = std::stoul(a.substr(8), nullptr, 16);
        auto cb = std::stoul(b.substr(8), nullptr, 16);
        EXPECT_EQ(cb, ca + 1) << a << " " << b;
        return;
    }
    FAIL() << "no two ids within one second";
}

TEST(NewMono, TextSortsInCreationOrderAcrossThreads) {
    // Each thread's own ids must come out sorted, and no two ids are equal.
    constexpr int perThread = 2000;
    // Sized before the threads start: each one keeps a reference to its own element, so no element
    // may move and no lock is needed.
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> ts;
    for (auto& v : got)
        ts.emplace_back([&v] {
            for (int i = 0; i < perThread; ++i)
                v.push_back(id::NewMonoHex());
        });
    for (auto& t : ts)
        t.join();
    // is_sorted accepts equal neighbours, so repeats show up only here: the set drops them and
    // would end below 4 * 2000 = 8000.
    std::set<std::string> all;
    for (const auto& v : got) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), 4u * perThread);
}

TEST(NewSecure, DeliversRequestedBytes) {
    // Asking for zero bytes must succeed with an empty result, not fail.
    for (std::size_t n : {0u, 8u, 300u, 1u << 20}) {
        auto b = id::NewSecure(n);
        ASSERT_TRUE(b) << n;
        EXPECT_EQ(b->size(), n);
    }
    auto a = id::NewSecure(16), b = id::NewSecure(16);
    EXPECT_NE(*a, *b);
}

TEST(NewSecure, ShortAndInterruptedSources) {
    // Delivers in pieces of at most 3 bytes, with an interruption in between,
    // then stops after `limit` bytes.
    auto source = [](std::size_t limit) {
        // The counts live in the closure, so each source(...) starts afresh.
        return [limit, given = std::size_t{0}, calls = 0](std::uint8_t* p, std::size_t n) mutable -> long {
            if (++calls == 2) {
                errno = EINTR;
                return -1;
            }
            // With limit 5 the calls give 3 bytes, the interruption, 2 bytes, then 0, which stands
            // for the end of the source.
            std::size_t k = std::min({n, std::size_t{3}, limit - given});
            std::fill_n(p, k, std::uint8_t{0xab});
            given += k;
            return static_cast<long>(k);
        };
    };
    auto full = id::secureFrom(source(100), 8);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, std::vector<std::uint8_t>(8, 0xab));

    auto shortRead = id::secureFrom(source(5), 8);
    ASSERT_FALSE(shortRead);
    EXPECT_EQ(shortRead.error().message(), "Only generated 5 random bytes, 8 requested");

    // Unlike EINTR this error is final: the source repeats it on every call, so retrying would
    // never end.
    auto failing = id::secureFrom(
        [](std::uint8_t*, std::size_t) -> long {
            errno = ENOSYS;
            return -1;
        },
        4);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "Only generated 0 random bytes, 4 requested");
}

TEST(Rand, SeededSequencesAndRanges) {
    id::Rand a(42), b(42);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(a.Uint64(), b.Uint64());
    for (int i = 0; i < 10000; ++i) {
        double f = a.Float64();
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
        auto k = a.Int63n(7);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 7);
        ASSERT_GE(a.Int63(), 0);
    }
    // Fresh generators are seeded from the secure source, so they differ.
    auto x = id::NewRand();
    auto y = id::NewRand();
    EXPECT_NE(x.Uint64(), y.Uint64());
    // Compares addresses: both calls must return the same object, not merely equal generators.
    EXPECT_EQ(&id::sharedRand(), &id::sharedRand());
}
