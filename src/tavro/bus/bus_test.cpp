#include "lib/base/testing.h"
#include "tavro/bus/bus.h"

#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::bus;
using namespace std::chrono_literals;

TEST(Bitcast, NoticesCollapseAndLateSubscribersMissEarlierOnes) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto b = Bitcast::NewBitcast(ex);
        auto early = co_await b->Sub();
        for (int i = 0; i < 3; i++)
            co_await b->Notify();
        auto late = co_await b->Sub();

        EXPECT_TRUE(early->try_receive([](error_code) {}));
        EXPECT_FALSE(early->try_receive([](error_code) {})); // three notices, one wake-up
        EXPECT_FALSE(late->try_receive([](error_code) {}));

        co_await b->Notify();
        EXPECT_TRUE(late->try_receive([](error_code) {}));

        co_await b->Unsub(early);
        bool got = co_await recv(*early);
        EXPECT_FALSE(got); // closed
    }());
}

TEST(Broadcast, EveryValueInOrderAndBackPressureAfter65) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto b = Broadcast<int>::NewBroadcast(ex);

        // An unbuffered subscriber that does not receive: the dispatcher holds
        // one value, 64 wait in the input queue, the 66th publisher waits.
        auto stuck = std::make_shared<Chan<int>>(ex, 0);
        co_await b->Sub(stuck);
        int published = 0;
        for (int i = 0; i < 66; i++) {
            auto r = co_await withTimeout(b->Pub(i), 50ms);
            if (!r) break;
            published++;
        }
        EXPECT_EQ(published, 65);

        // Unsub drains while it waits for the dispatcher, then the queue is closed.
        co_await b->Unsub(stuck);
        auto closed = co_await recv(*stuck);
        EXPECT_FALSE(closed.has_value());

        auto a = std::make_shared<Chan<int>>(ex, 100);
        auto c = std::make_shared<Chan<int>>(ex, 100);
        co_await b->Sub(a);
        co_await b->Sub(c);
        for (int i = 100; i < 110; i++)
            co_await b->Pub(i);
        for (auto q : {a, c}) {
            for (int i = 100; i < 110; i++) {
                auto v = co_await recv(*q);
                EXPECT_EQ(v, i);
            }
        }

        // With everyone gone, values reach no one; a later subscriber gets
        // only what comes after it.
        co_await b->Unsub(a);
        co_await b->Unsub(c);
        for (int i = 0; i < 200; i++)
            co_await b->Pub(i);
        auto d = std::make_shared<Chan<int>>(ex, 10);
        co_await b->Sub(d);
        co_await b->Pub(7);
        auto v = co_await recv(*d);
        EXPECT_EQ(v, 7);
        EXPECT_FALSE(d->try_receive([](error_code, int) {}));
    }());
}
