/*
 * Exercises the in-memory store, the store that keeps nothing, and the size and duration of an
 * InspectEntry. Most tests build entries of chosen sizes, store them one at a time with putNow and
 * compare ids, byte totals and counts after each step. Tests with watchers or several putters run
 * a coroutine on the loop instead, because Put may have to wait for a watcher there. Ids come
 * mostly from idOf, whose padding keeps byte order equal to creation order, the order eviction and
 * Fetch depend on. The root log handler is shared by the whole program, so a test that replaces it
 * must put the discarding one back.
 */
#include "lib/base/testing.h"
#include "log/log.h"
#include "tavro/storage/inspect_entry.h"
#include "tavro/storage/memory.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace tavro;
using namespace tavro::storage;
using namespace std::chrono_literals;

namespace {

// The store logs every Put at Debug level; keep test output readable.
class QuietLogs : public ::testing::Environment {
    void SetUp() override { log::Root().SetHandler(log::DiscardHandler()); }
};
// Registered while globals are initialized, as it must be before the tests are run. GoogleTest
// owns the environment from here on, so nothing deletes it in this code.
const auto* quiet = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// An entry of a given size, as the proxy stores them: the request's captured
// bytes, and the response's once it has arrived.
std::shared_ptr<InspectEntry> entry(std::string id, std::int64_t reqBytes, std::int64_t respBytes = -1,
                                    std::string tunnel = "http-tunnel") {
    auto e = std::make_shared<InspectEntry>();
    e->ID = std::move(id);
    auto q = std::make_shared<inspect::Request>();
    q->Captured.assign(static_cast<std::size_t>(reqBytes), 'q');
    e->Request = q;
    // Zero still makes a response with nothing captured; a negative size leaves the response out.
    // The entry's size is the sum of both parts, so 60 and 10 count as 70.
    if (respBytes >= 0) {
        auto s = std::make_shared<inspect::Response>();
        s->Captured.assign(static_cast<std::size_t>(respBytes), 's');
        e->Response = s;
    }
    e->TunnelName = std::move(tunnel);
    e->Proto = "https";
    e->RemoteAddr = "127.0.0.1";
    return e;
}

// Not an InspectEntry, so besides pinning it shows that InspectFilter skips other kinds of
// entries.
struct PinnedEntry final : Entry {
    std::int64_t size;
    explicit PinnedEntry(std::int64_t s) : size(s) {}
    bool Pinned() const override { return true; }
    std::int64_t Size() const override { return size; }
};

// Pads to ten digits because the store compares ids as bytes: unpadded, "10" would sort before
// "9".
std::string idOf(int i) {
    return fmt::format("{:010d}", i);
}

// A field left empty puts no condition on the entry, so three empty strings match every
// InspectEntry.
InspectFilter filter(std::string tunnel, std::string remote, std::string proto) {
    InspectFilter f;
    f.TunnelName = std::move(tunnel);
    f.RemoteAddr = std::move(remote);
    f.Proto = std::move(proto);
    return f;
}

// Puts without anything of value inside the co_await expression.
Task<void> put(memory* m, std::string id, EntryPtr e) {
    auto r = co_await m->Put(std::move(id), std::move(e));
    EXPECT_TRUE(r);
}

// Runs the Put on the loop from ordinary code, so the caller can check the store on the next line.
void putNow(asio::io_context& io, memory& m, std::string id, EntryPtr e) {
    runAwait(io, put(&m, std::move(id), std::move(e)));
}

// Ids of the stored InspectEntry objects, newest first. The limit is far above what the tests
// store, so nothing is cut off. The reference cast would throw for another type, which the filter
// keeps out.
std::vector<std::string> idsOf(memory& m) {
    std::vector<std::string> ids;
    auto all = m.Fetch(InspectFilter{}, 1 << 30);
    for (const auto& e : *all)
        ids.push_back(dynamic_cast<const InspectEntry&>(*e).ID);
    return ids;
}

TEST(Memory, BudgetEvictsOldestAndReplacementsCountOnce) {
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), 100);
    EXPECT_EQ(m->MaxSize(), 100);

    putNow(io, *m, "a", entry("a", 60));
    // 60 + 60 = 120 is over 100, so "a" goes and 60 bytes remain.
    putNow(io, *m, "b", entry("b", 60));
    EXPECT_EQ(idsOf(*m), std::vector<std::string>{"b"});
    EXPECT_EQ(m->size(), 60);

    // Its response arrives: the bigger version replaces it and is not evicted.
    putNow(io, *m, "b", entry("b", 60, 10));
    EXPECT_EQ(idsOf(*m), std::vector<std::string>{"b"});
    // The old 60 bytes are taken off when the 70 are added. Counted twice, the total would be 130
    // and over the budget.
    EXPECT_EQ(m->size(), 70);
    auto got = getInspectEntry(*m, "b");
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)->Response);

    auto gone = m->Get("a");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(EntryNotFound));
    EXPECT_EQ(gone.error().message(), "entry not found");

    // Bigger than the budget: everything else goes, it stays, and it goes
    // first at the next Put.
    putNow(io, *m, "c", entry("c", 30));
    // "b" and "c" fill the budget exactly, 70 + 30 = 100. With 150 more the total is 250, and
    // dropping both still leaves 150, but the entry being put is never evicted by its own Put.
    putNow(io, *m, "d", entry("d", 150));
    EXPECT_EQ(idsOf(*m), std::vector<std::string>{"d"});
    EXPECT_EQ(m->size(), 150);
    // 150 + 10 = 160, so "d" is now the oldest and goes, leaving 10.
    putNow(io, *m, "e", entry("e", 10));
    EXPECT_EQ(idsOf(*m), std::vector<std::string>{"e"});
    EXPECT_EQ(m->size(), 10);

    // An older entry that grows past the budget keeps its place and pushes
    // out a newer one; nothing is counted twice.
    putNow(io, *m, "f", entry("f", 40));
    // 10 + 40 = 50 becomes 70 + 40 = 110. The oldest entry is "e" itself, which is exempt during
    // its own Put, so "f" goes instead.
    putNow(io, *m, "e", entry("e", 10, 60));
    EXPECT_EQ(idsOf(*m), std::vector<std::string>{"e"});
    EXPECT_EQ(m->size(), 70);
    // 70 + 20 = 90 fits. "g" comes first because "e" kept its old place when it was replaced.
    putNow(io, *m, "g", entry("g", 20));
    EXPECT_EQ(idsOf(*m), (std::vector<std::string>{"g", "e"}));
    EXPECT_EQ(m->size(), 90);
}

// A large entry that pushes out a long run of small ones: the store is right
// at once, and the evicted entries' memory is all given back (a batch per
// turn of the loop) without anyone having to ask.
TEST(Memory, LongEvictionsLeaveTheStoreAtOnceAndAreAllFreed) {
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), 1000);
    // Runs what is ready (the store's broadcast always waits for more).
    auto settle = [&io] {
        // A stopped io_context returns from poll without running anything, so that state is
        // cleared first. The repeated polls then follow work that posts its next batch.
        io.restart();
        for (int i = 0; i < 100; i++)
            io.poll();
    };
    // Weak pointers see when an entry is freed without keeping it alive themselves.
    std::vector<std::weak_ptr<InspectEntry>> small;
    for (int i = 0; i < 1000; i++) {
        auto e = entry(idOf(i), 1);
        small.push_back(e);
        putNow(io, *m, idOf(i), e);
    }
    EXPECT_EQ(m->count(), 1000u);
    // The small entries fill the budget to the last byte, 1000 times 1, so an entry of 1000 bytes
    // leaves no room for even one of them.
    putNow(io, *m, idOf(1000), entry(idOf(1000), 1000));
    EXPECT_EQ(m->count(), 1u);
    EXPECT_EQ(m->size(), 1000);
    EXPECT_EQ(idsOf(*m), std::vector<std::string>{idOf(1000)});
    // Checked before settle runs: an evicted entry can no longer be found, even if its memory has
    // yet to be given back.
    EXPECT_FALSE(m->Get(idOf(999)));
    settle();
    for (const auto& w : small)
        EXPECT_TRUE(w.expired());
    // The next long eviction starts another release.
    for (int i = 1001; i < 1101; i++)
        putNow(io, *m, idOf(i), entry(idOf(i), 10));
    EXPECT_EQ(m->count(), 100u);
    // The 100 entries hold 1000 bytes. 995 + 10 = 1005 is already too much, so all 100 go, more
    // than the 32 that are freed at once.
    putNow(io, *m, idOf(2000), entry(idOf(2000), 995));
    EXPECT_EQ(m->count(), 1u);
    settle();
    EXPECT_EQ(m->size(), 995);
}

// Lookups look at the newest entries first and search the rest: old and
// out-of-order ids must be found, replaced and placed the same way.
TEST(Memory, OldAndOutOfOrderIdsAreFoundAndKeptInOrder) {
    asio::io_context io;
    // Large enough that nothing is evicted, so each missing id would be a lookup or ordering
    // error.
    auto m = *NewMemory(io.get_executor(), 1 << 20);
    for (int i = 0; i < 300; i += 2)
        putNow(io, *m, idOf(i), entry(idOf(i), 1));
    putNow(io, *m, idOf(7), entry(idOf(7), 1));     // among the oldest
    putNow(io, *m, idOf(291), entry(idOf(291), 1)); // among the newest
    putNow(io, *m, idOf(4), entry(idOf(4), 1, 5));  // an old one gets its response
    // 150 even ids from 0 to 298, plus 7 and 291. Id 4 was replaced, so it adds no entry, only its
    // 5 response bytes: 152 + 5 = 157.
    EXPECT_EQ(m->count(), 152u);
    EXPECT_EQ(m->size(), 157);

    auto ids = idsOf(*m);
    // Newest first, read backwards, must ascend. is_sorted accepts equal neighbours, so the next
    // check rules out duplicates.
    EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // Every position, from the newest back to the oldest, is found.
    for (int i = 0; i <= 300; i++) {
        const bool stored = i % 2 == 0 || i == 7 || i == 291;
        auto got = getInspectEntry(*m, idOf(i));
        // 300 passes the evenness test but was never put, hence the extra bound; it checks a
        // lookup past the newest id.
        ASSERT_EQ(bool(got), stored && i < 300) << i;
        if (got) {
            EXPECT_EQ((*got)->ID, idOf(i));
        }
    }
    EXPECT_TRUE((*getInspectEntry(*m, idOf(4)))->Response);
}

TEST(Memory, LogsEachAddAndPurgeWithSizes) {
    std::vector<std::string> lines;
    auto fmt = log::LogfmtFormat();
    log::Root().SetHandler(log::FuncHandler([&](const log::Record& r) -> Result<void> {
        auto line = fmt(r);
        // Keeps the line from "lvl=" on, so the comparison does not depend on what the format
        // writes before it.
        lines.push_back(line.substr(line.find(" lvl=") + 1));
        return {};
    }));
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), 100);
    putNow(io, *m, "a", entry("a", 60));
    putNow(io, *m, "b", entry("b", 70));
    // The handler refers to local variables, so it has to be replaced before they go out of scope.
    log::Root().SetHandler(log::DiscardHandler());
    // "add entry" gives the total before the entry is counted, 0 and then 60. "purge entry" gives
    // the total after the removal: 60 + 70 - 60 = 70.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "lvl=dbug msg=\"add entry\" obj=storage entrysz=60 sz=0\n",
                         "lvl=dbug msg=\"add entry\" obj=storage entrysz=70 sz=60\n",
                         "lvl=dbug msg=\"purge entry\" obj=storage sz=70\n",
                     }));
}

TEST(Memory, PinnedEntriesSurviveEvictionAndClear) {
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), 100);
    putNow(io, *m, "0", std::make_shared<PinnedEntry>(40));
    putNow(io, *m, "1", entry("1", 50));
    putNow(io, *m, "2", entry("2", 50)); // 140: "1" goes, the older pinned one stays
    EXPECT_EQ(m->count(), 2u);
    EXPECT_EQ(m->size(), 90);
    EXPECT_TRUE(m->Get("0"));

    // Clear drops "2" but keeps the pinned entry, whose 40 bytes stay in the total.
    EXPECT_TRUE(m->Clear());
    EXPECT_EQ(m->count(), 1u);
    EXPECT_EQ(m->size(), 40);
}

TEST(Memory, ClearEmptiesTheBudgetForNewEntries) {
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), 100);
    for (int i = 0; i < 5; i++)
        putNow(io, *m, idOf(i), entry(idOf(i), 20));
    // A total equal to the budget is allowed: 5 times 20 is 100 and nothing is evicted.
    EXPECT_EQ(m->size(), 100);
    EXPECT_TRUE(m->Clear());
    EXPECT_EQ(m->size(), 0);
    EXPECT_EQ(m->count(), 0u);
    for (int i = 5; i < 10; i++)
        putNow(io, *m, idOf(i), entry(idOf(i), 20));
    EXPECT_EQ(m->count(), 5u); // a full budget again before anything goes
    // The sixth entry since Clear makes 120, so the oldest, number 5, goes.
    putNow(io, *m, idOf(10), entry(idOf(10), 20));
    EXPECT_EQ(m->count(), 5u);
    EXPECT_FALSE(m->Get(idOf(5)));
}

TEST(Memory, FetchNewestFirstWithFilterAndLimit) {
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), 1 << 20);
    const std::vector<std::string> tunnels = {"command_line", "command_line (http)", "api-http", "tcp-one",
                                              "HTTP-upper"};
    for (int i = 0; i < 25; i++)
        putNow(io, *m, idOf(i), entry(idOf(i), 10, -1, tunnels[i % tunnels.size()]));
    // This id sorts after all the digits, so it is the newest entry. Were it matched, it would
    // come first and use up one place of the limit.
    putNow(io, *m, "zzz-not-inspect", std::make_shared<PinnedEntry>(1));

    auto newest = fetchInspectEntries(*m, InspectFilter{}, 20);
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 20u); // the empty filter matches every InspectEntry, nothing else
    for (int i = 0; i < 20; i++)
        EXPECT_EQ((*newest)[i]->ID, idOf(24 - i));

    struct Case {
        InspectFilter f;
        int limit;
        std::vector<int> want; // indices, newest first
    };
    // Tunnel names repeat every five ids. "http" is found in names 1 and 2 but not in
    // "HTTP-upper", giving 22, 21, 17 and so on. The protocol is matched as a substring too:
    // "http" accepts "https". A limit of zero or less gives an empty result, not an error.
    const std::vector<Case> cases = {
        {filter("http", "", ""), 100, {22, 21, 17, 16, 12, 11, 7, 6, 2, 1}}, // case-sensitive substring
        {filter("http", "", ""), 3, {22, 21, 17}},
        {filter("tcp", "", "https"), 2, {23, 18}},
        {filter("", "127.0.", ""), 1, {24}},
        {filter("HTTP", "", "http"), 100, {24, 19, 14, 9, 4}},
        {filter("", "::1", ""), 100, {}},
        {filter("", "", ""), 0, {}},
        {filter("", "", ""), -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f.TunnelName + "/" + c.f.RemoteAddr + "/" + c.f.Proto + " limit " +
                     std::to_string(c.limit));
        auto got = fetchInspectEntries(*m, c.f, c.limit);
        ASSERT_TRUE(got);
        std::vector<std::string> ids, want;
        for (const auto& e : *got)
            ids.push_back(e->ID);
        for (int i : c.want)
            want.push_back(idOf(i));
        EXPECT_EQ(ids, want);
    }
}

// Watchers receive every stored entry in order, replacements included, even
// when they are slower than the putter.
TEST(Memory, WatchersGetEveryEntryInOrder) {
    asio::io_context io;
    // At most two entries of 20 or 25 bytes fit, so most entries are evicted during the run, yet
    // the watchers must still receive them.
    auto m = *NewMemory(io.get_executor(), 50);
    runAwait(io, [](memory* m) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // The fast queue has room for all 200 entries and is read only at the end. The slow one
        // has no buffer, so each delivery needs its reader to be there.
        auto fast = std::make_shared<Chan<EntryPtr>>(ex, 1000);
        auto slow = std::make_shared<Chan<EntryPtr>>(ex, 0);
        auto f = fast;
        co_await m->Watch(std::move(f));
        auto s = slow;
        co_await m->Watch(std::move(s));

        constexpr int n = 200;
        std::vector<std::string> slowIds;
        bool slowDone = false;
        // The state is passed as parameters, not captured: the lambda object is gone after this
        // statement, while a coroutine keeps its parameters in its own frame.
        spawn(ex, [](Chan<EntryPtr>* q, std::vector<std::string>* ids, bool* done) -> Task<void> {
            for (int i = 0; i < n; i++) {
                auto e = co_await recv(*q);
                if (!e) break;
                ids->push_back(dynamic_cast<const InspectEntry&>(**e).ID);
                if (i % 10 == 0) co_await sleepFor(1ms);
            }
            *done = true;
        }(slow.get(), &slowIds, &slowDone));

        for (int i = 0; i < n; i++) {
            // Every other Put replaces the previous entry with its response.
            int id = i / 2;
            auto e = entry(idOf(id), 20, i % 2 ? 5 : -1);
            auto sid = idOf(id);
            auto r = co_await m->Put(std::move(sid), std::move(e));
            EXPECT_TRUE(r);
        }
        // The wait is bounded, so a lost entry shows up as a difference below and does not hang
        // the test.
        for (int i = 0; i < 5000 && !slowDone; i++)
            co_await sleepFor(1ms);

        std::vector<std::string> want;
        for (int i = 0; i < n; i++)
            want.push_back(idOf(i / 2));
        EXPECT_EQ(slowIds, want);
        for (int i = 0; i < n; i++) {
            // Does not wait: a missing entry fails the check at once. The size tells the two
            // versions of an id apart, 20 without the response and 25 with it.
            auto e = fast->try_receive([&](error_code, EntryPtr v) {
                EXPECT_EQ(dynamic_cast<const InspectEntry&>(*v).ID, want[i]);
                EXPECT_EQ(v->Size(), i % 2 ? 25 : 20);
            });
            EXPECT_TRUE(e) << i;
        }

        // After Unwatch the queue is closed and gets nothing more.
        auto u = fast;
        co_await m->Unwatch(std::move(u));
        auto late = entry(idOf(1000), 1);
        auto lid = idOf(1000);
        auto r = co_await m->Put(std::move(lid), std::move(late));
        EXPECT_TRUE(r);
        // The queue was emptied above, so a value here could only be the late entry.
        auto closed = co_await recv(*fast);
        EXPECT_FALSE(closed);
        auto u2 = slow;
        // Unwatch has to return although nobody read the late entry from this queue.
        co_await m->Unwatch(std::move(u2));
    }(m.get()));
}

// Many putters on the loop, slowed by a watcher, while other threads read:
// after every Put the total is within the budget and equals the sum of the
// stored entries, and what is kept is the newest run that fits.
constexpr std::int64_t budget = 10000;
constexpr int putters = 4, perPutter = 500;

TEST(Memory, BudgetHoldsUnderConcurrentPutsAndReads) {
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), budget);

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto got = m->Fetch(InspectFilter{}, 1000);
                std::int64_t sum = 0;
                std::string prev;
                for (const auto& e : *got) {
                    auto& ie = dynamic_cast<const InspectEntry&>(*e);
                    // The comparison is strict, so an id fetched twice fails as well as one out of
                    // order.
                    if (!prev.empty() && !(ie.ID < prev)) ADD_FAILURE() << "not newest first";
                    prev = ie.ID;
                    sum += e->Size();
                    auto again = m->Get(ie.ID); // may have been evicted meanwhile
                    if (!again && !again.error().is(EntryNotFound)) ADD_FAILURE() << again.error().message();
                }
                // Holds for each single Fetch only if no reader can see a new entry before the
                // evictions it causes.
                if (sum > budget) ADD_FAILURE() << "fetched " << sum << " bytes";
                reads++;
            }
        });
    }

    std::vector<std::int64_t> sizes(putters * perPutter);
    // A fixed seed gives the same sizes on every run. They range from 1 to 700, so no entry
    // exceeds the budget alone and the total must always fit.
    std::mt19937 rng(42);
    for (auto& s : sizes)
        s = 1 + rng() % 700;
    runAwait(io, [](memory* m, const std::vector<std::int64_t>* sizes) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto watcher = std::make_shared<Chan<EntryPtr>>(ex, 0);
        auto w = watcher;
        co_await m->Watch(std::move(w));
        spawn(ex, [](Chan<EntryPtr>* q) -> Task<void> {
            while (true) {
                auto e = co_await recv(*q);
                if (!e) co_return;
                co_await asio::post(asio::use_awaitable); // let the putters interleave
            }
        }(watcher.get()));

        WaitGroup wg(ex);
        for (int p = 0; p < putters; p++) {
            // Counted before the spawn, so the wait below cannot end before a putter has started.
            wg.add();
            spawn(ex,
                  [](memory* m, const std::vector<std::int64_t>* sizes, int p, WaitGroup* wg) -> Task<void> {
                      // Putter 0 takes ids 0, 4, 8 and so on, putter 1 takes 1, 5, 9. Depending on
                      // how they interleave, an id may arrive after a higher one.
                      for (int i = p; i < int(sizes->size()); i += putters) {
                          auto e = entry(idOf(i), (*sizes)[i]);
                          auto id = idOf(i);
                          auto r = co_await m->Put(std::move(id), std::move(e));
                          EXPECT_TRUE(r);
                          EXPECT_LE(m->size(), budget);
                      }
                      wg->done();
                  }(m, sizes, p, &wg));
        }
        co_await wg.wait();
        auto w2 = watcher;
        // Closes the queue, which ends the reader's endless loop.
        co_await m->Unwatch(std::move(w2));
    }(m.get(), &sizes));
    // The readers use the store and these locals by reference, so they are joined before anything
    // is destroyed.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0);

    auto kept = fetchInspectEntries(*m, InspectFilter{}, 1 << 30);
    ASSERT_TRUE(kept);
    std::int64_t sum = 0;
    for (const auto& e : *kept)
        sum += e->Size();
    EXPECT_EQ(sum, m->size());
    EXPECT_LE(sum, budget);
    ASSERT_FALSE(kept->empty());
    // Eviction starts at the lowest id, so 1999 stays even if another putter finished later.
    EXPECT_EQ(kept->front()->ID, idOf(int(sizes.size()) - 1));
}

// One putter, random sizes: after every Put the store holds exactly the
// newest run of entries that fits the budget.
TEST(Memory, BudgetKeepsTheNewestRunThatFits) {
    constexpr std::int64_t runBudget = 5000;
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), runBudget);
    std::mt19937 rng(7);
    std::vector<std::int64_t> sizes;
    for (int i = 0; i < 2000; i++) {
        sizes.push_back(1 + rng() % 900);
        putNow(io, *m, idOf(i), entry(idOf(i), sizes.back()));
        std::int64_t run = 0;
        int first = i;
        // Works out the expected content independently, from the newest entry back. If the run
        // holds 4800 bytes and the next older entry has 300, 5100 is too much and first stays on
        // that evicted entry. The count is then i - first, and first + 1 is the oldest one kept.
        // While everything fits, first ends at -1 and the count is i + 1.
        while (first >= 0 && run + sizes[first] <= runBudget)
            run += sizes[first--];
        ASSERT_EQ(m->size(), run) << i;
        ASSERT_EQ(m->count(), std::size_t(i - first)) << i;
        ASSERT_TRUE(m->Get(idOf(first + 1))) << i;
    }
}

TEST(Memory, RunsUntilStoppedAndStopsAtAnyTime) {
    asio::io_context io;
    auto m = *NewMemory(io.get_executor(), 10);
    EXPECT_EQ(m->Name(), "memory storage");
    runAwait(io, [](memory* m) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        bool ended = false;
        spawn(ex, [](memory* m, bool* ended) -> Task<void> {
            auto r = co_await m->Run();
            EXPECT_TRUE(r);
            *ended = true;
        }(m, &ended));
        co_await sleepFor(5ms);
        EXPECT_FALSE(ended);
        m->Stop();
        // A second Stop must do no harm.
        m->Stop();
        co_await sleepFor(5ms);
        EXPECT_TRUE(ended);
        // Stopped before it runs: Run returns at once.
        auto again = co_await m->Run();
        EXPECT_TRUE(again);
    }(m.get()));
}

TEST(Discard, AcceptsEverythingAndFindsNothing) {
    asio::io_context io;
    Discard d;
    runAwait(io, [](Discard* d) -> Task<void> {
        auto e = entry("x", 10);
        std::string id = "x";
        auto r = co_await d->Put(std::move(id), std::move(e));
        EXPECT_TRUE(r);
        auto ex = co_await asio::this_coro::executor;
        auto q = std::make_shared<Chan<EntryPtr>>(ex, 1);
        auto q1 = q, q2 = q;
        co_await d->Watch(std::move(q1));
        // Unlike the memory store, Discard does not touch the queue, neither delivering to it nor
        // closing it.
        co_await d->Unwatch(std::move(q2));
    }(&d));
    auto got = d.Get("x");
    ASSERT_FALSE(got);
    // Get fails with a different kind than the memory store's "entry not found", while Fetch
    // succeeds with an empty list.
    EXPECT_EQ(got.error().message(), "not implemented");
    auto all = d.Fetch(InspectFilter{}, 10);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_TRUE(d.Clear());
    EXPECT_EQ(d.MaxSize(), 0);
}

TEST(InspectEntry, SizeAndDurationCoverWhatIsPresent) {
    auto e = entry("x", 100);
    EXPECT_EQ(e->Size(), 100);
    // Neither body has an end time yet, so the duration is zero.
    EXPECT_EQ(e->Duration(), std::chrono::system_clock::duration::zero());
    EXPECT_FALSE(e->Pinned());

    auto q = std::make_shared<inspect::Request>(*e->Request);
    q->BodyDone = std::chrono::system_clock::time_point{} + 10s;
    auto interim = std::make_shared<inspect::Response>();
    interim->Captured = "HTTP/1.1 100 Continue\r\n\r\n";
    auto final = std::make_shared<inspect::Response>();
    final->Captured.assign(40, 'r');
    final->BodyDone = q->BodyDone + 1500ms;
    e->Request = q;
    e->Provisional = interim;
    e->Response = final;
    // The interim response counts too: its status line and blank line make 25 bytes.
    EXPECT_EQ(e->Size(), 100 + 25 + 40);
    // From the end of the request body, at 10 s, to the end of the final response body, at 11.5 s.
    EXPECT_EQ(e->Duration(), 1500ms);
}

} // namespace
